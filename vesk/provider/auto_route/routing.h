// Per-prompt routing rules from ~/.vesk/routing.toml: the first rule whose phrase occurs in
// the prompt picks the model, and the last such decision is kept to be explained later.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::provider::auto_route::routing {

struct Rule {
  std::vector<std::string> match_any;
  std::string complexity;
  std::string provider;
  std::string model;
  std::string reason;
};

struct Decision {
  std::string provider;
  std::string model;
  std::string reason;
  std::string complexity;
  std::string matched_on;  // the prompt's first 60 characters
  bool operator==(const Decision&) const = default;
};

inline constexpr std::size_t kMatchedOnChars = 60;

// The file's rules, read afresh; any problem with the file gives none.
std::vector<Rule> load_rules();
// The rules of a TOML text; one bad rule discards them all.
std::vector<Rule> parse_rules(std::string_view text);

const Rule* classify(std::string_view prompt, const std::vector<Rule>& rules);
std::optional<Decision> decide(std::string_view prompt, const std::vector<Rule>& rules);

struct Slot {
  std::mutex mutex;
  std::optional<Decision> last;
};
Slot& slot();
void record(Decision decision);
std::optional<Decision> last();

}  // namespace vesk::provider::auto_route::routing
