// A background agent's queue of pending messages, the file inbox.jsonl in its directory: one
// compact JSON object per line, the first line taken next. Every queue operation reads the
// whole file and writes it back whole under the agent's files lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/util/error.h"
#include "vesk/util/record/record.h"

namespace vesk::agent::inbox {

enum class InboxKind { Followup, Interrupt };
// "followup", "interrupt".
const char* kind_name(InboxKind k);

struct InboxMessage {
  InboxKind kind = InboxKind::Followup;
  std::string text;
  bool operator==(const InboxMessage&) const = default;

  static void describe(::vesk::record::Fields<InboxMessage>& f);
};

// A missing file is an empty queue; CRLF line ends and blank lines are read.
Result<std::vector<InboxMessage>> read_all(const std::filesystem::path& path);
Result<void> write_all(const std::filesystem::path& path, const std::vector<InboxMessage>& msgs);

Result<void> append(const std::string& id, InboxKind kind, const std::string& text);
Result<void> push_front(const std::string& id, InboxKind kind, const std::string& text);
// The first message, removed from the file; none for an empty queue (the file is not written).
// When writing the rest fails, the message stays in the file and the error is returned.
Result<std::optional<InboxMessage>> pop(const std::string& id);
// An unreadable inbox counts as empty.
bool is_empty(const std::string& id);

}  // namespace vesk::agent::inbox
