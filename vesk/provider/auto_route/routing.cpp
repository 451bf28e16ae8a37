// Reading the routing rules and matching a prompt against them.
#include "vesk/provider/auto_route/routing.h"

#include <toml++/toml.h>

#include "vesk/util/platform.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::auto_route::routing {
namespace {

// Full Unicode lower-casing ("İ" becomes two characters), not per-byte ASCII.
std::string lower(std::string_view s) { return util::lower_full(s); }

// Accepts only real TOML strings, so a number or boolean counts as a wrong type and is not
// converted.
std::optional<std::string> as_string(const toml::node* n) {
  if (n == nullptr) return std::nullopt;
  if (auto v = n->value<std::string>(); v && n->is_string()) return *v;
  return std::nullopt;
}

// A single element that is not a string fails the whole list. An empty array is fine and gives an
// empty list.
std::optional<std::vector<std::string>> as_strings(const toml::node* n) {
  if (n == nullptr || !n->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *n->as_array()) {
    auto s = as_string(&e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// A rule as a table, or as an array of its values in declaration order.
std::optional<Rule> read_rule(const toml::node& n) {
  Rule r;
  if (const auto* t = n.as_table()) {
    // A missing match_any is accepted and leaves the list empty, so the rule is valid but never
    // matches; one of the wrong type invalidates the rule.
    if (const auto* m = t->get("match_any")) {
      auto v = as_strings(m);
      if (!v) return std::nullopt;
      r.match_any = std::move(*v);
    }
    // Pairs each key with the field it fills. Only provider and model must be present, but an
    // optional key of the wrong type still fails the rule.
    for (auto [key, field, required] :
         {std::tuple{"complexity", &r.complexity, false}, std::tuple{"provider", &r.provider, true},
          std::tuple{"model", &r.model, true}, std::tuple{"reason", &r.reason, false}}) {
      const auto* node = t->get(key);
      if (node == nullptr) {
        if (required) return std::nullopt;
        continue;
      }
      auto s = as_string(node);
      if (!s) return std::nullopt;
      *field = std::move(*s);
    }
    return r;
  }
  if (const auto* a = n.as_array()) {
    // Only the trailing reason may be left out. Complexity is required here, unlike in the table
    // form, since later values are found by position.
    if (a->size() < 4 || a->size() > 5) return std::nullopt;
    auto m = as_strings(a->get(0));
    auto c = as_string(a->get(1));
    auto p = as_string(a->get(2));
    auto mo = as_string(a->get(3));
    if (!m || !c || !p || !mo) return std::nullopt;
    r.match_any = std::move(*m);
    r.complexity = std::move(*c);
    r.provider = std::move(*p);
    r.model = std::move(*mo);
    if (a->size() == 5) {
      auto re = as_string(a->get(4));
      if (!re) return std::nullopt;
      r.reason = std::move(*re);
    }
    return r;
  }
  return std::nullopt;
}

// Counts the bytes that start a UTF-8 character and cuts where character n+1 would begin. For
// "a€b" and n = 2, the count reaches 2 at the euro sign, its two continuation bytes are skipped,
// and the cut falls at byte 4, before "b". Shorter text is returned whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;  // inside a character
    if (count == n) return std::string(s.substr(0, i));
    ++count;
  }
  return std::string(s);
}

}  // namespace

std::vector<Rule> parse_rules(std::string_view text) {
  toml::table doc;
  try {
    // A repeated key is a parse error in TOML, so it ends here too and discards the whole file.
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return {};
  }
  const auto* rules = doc.get("rules");
  if (rules == nullptr) return {};
  const auto* arr = rules->as_array();
  if (arr == nullptr) return {};
  std::vector<Rule> out;
  for (const auto& n : *arr) {
    auto r = read_rule(n);
    // Skipping only the bad rule would let a later one take prompts it was placed ahead of.
    if (!r) return {};
    out.push_back(std::move(*r));
  }
  return out;
}

std::vector<Rule> load_rules() {
  const auto home = platform::home_dir();
  const std::filesystem::path path =
      (home ? *home : std::filesystem::path(".")) / ".vesk" / "routing.toml";
  const auto text = vesk::util::read_utf8_file(path);
  if (!text) return {};
  return parse_rules(*text);
}

// Rules are tried in file order and phrases in list order. An empty phrase is found in every
// prompt, so such a rule hides the ones after it. The result points into rules and is valid only
// while that vector lives unchanged.
const Rule* classify(std::string_view prompt, const std::vector<Rule>& rules) {
  const std::string p = lower(prompt);
  for (const Rule& r : rules)
    for (const std::string& phrase : r.match_any)
      if (p.find(lower(phrase)) != std::string::npos) return &r;
  return nullptr;
}

std::optional<Decision> decide(std::string_view prompt, const std::vector<Rule>& rules) {
  const Rule* r = classify(prompt, rules);
  if (r == nullptr) return std::nullopt;
  // Copies everything out of the rule, so callers may pass a temporary list such as load_rules().
  // The excerpt comes from the original prompt, not the lower-cased copy used for matching.
  return Decision{r->provider, r->model, r->reason, r->complexity,
                  first_chars(prompt, kMatchedOnChars)};
}

// One slot for the whole process, created on first use; C++ makes that initialization thread-safe.
// Take the mutex before touching last.
Slot& slot() {
  static Slot s;
  return s;
}

void record(Decision decision) {
  std::lock_guard lock(slot().mutex);
  slot().last = std::move(decision);
}

// Returns a copy made under the lock, so a later record cannot change it in the caller's hands.
// Before the first record it is nullopt.
std::optional<Decision> last() {
  std::lock_guard lock(slot().mutex);
  return slot().last;
}

}  // namespace vesk::provider::auto_route::routing
