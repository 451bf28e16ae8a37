// The tool's list of saves.
#pragma once

#include <string>
#include <vector>

#include "vesk/dovk/types/report.h"

namespace vesk::dovk::types {

// One save, and the list record built from such saves; the list's text and JSON are made from each
// entry's own.
struct LogEntry {
  std::string hash;
  std::string author;
  std::string message;
  std::string timestamp;

  static void describe(record::Fields<LogEntry>& f);
  std::string text() const;
  Json to_json_value() const;
  bool operator==(const LogEntry&) const = default;
};

struct LogReport {
  // With no entries the text is "(no saves)" and the JSON holds an empty array.
  std::vector<LogEntry> entries;

  static void describe(record::Fields<LogReport>& f);
  std::string text() const;
  Result<std::string> render(bool toml) const { return render_report(*this, toml); }
  Json to_json_value() const;
  bool operator==(const LogReport&) const = default;
};

}  // namespace vesk::dovk::types
