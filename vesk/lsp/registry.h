// The diagnostics that language servers publish: each document's latest list, kept until the
// server publishes again.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::lsp::registry {

inline constexpr std::size_t kPerDocument = 10;
inline constexpr std::size_t kTotal = 30;

class DiagnosticRegistry {
 public:
  // Keeps the first 10; replaces what the document held; then drops whole documents until
  // at most 30 remain in all.
  void store(const std::string& uri, std::vector<nlohmann::json> diagnostics);
  // The document's list, which stays held; empty when none is held.
  std::vector<nlohmann::json> latest(const std::string& uri) const;
  bool holds(const std::string& uri) const { return by_uri_.contains(uri); }
  std::size_t total() const { return total_; }
  std::size_t documents() const { return by_uri_.size(); }

 private:
  std::unordered_map<std::string, std::vector<nlohmann::json>> by_uri_;
  std::size_t total_ = 0;
};

struct Locked {
  std::mutex mutex;
  DiagnosticRegistry value;
};
// The one registry of the process.
Locked& registry();
// Under the document's normal URI, so any spelling a server uses finds the same entry.
void register_diagnostics(std::string_view uri, std::vector<nlohmann::json> diagnostics);
std::vector<nlohmann::json> latest_diagnostics(std::string_view uri);
bool holds_diagnostics(std::string_view uri);

}  // namespace vesk::lsp::registry
