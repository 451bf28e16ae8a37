// Hard blocks and approval tiers of computer-use actions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "vesk/computer/approval.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <set>

#include "vesk/computer/util.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::computer::approval {

namespace {

// Decides from the action name, its input and the session whether a computer-use action may go
// ahead. check_blocked sends key text through blocked_combo, which compares normalised key names
// with the table here, and typed text through blocked_type, which asks one shared PatternSet;
// check_tier separately weighs approvals and may write the session file. Table order matters, as
// the first matching entry is the one named in the refusal. Combinations must be spelt in the
// names normalise returns, or they never match.
const std::array<std::vector<std::string_view>, 8> kCombos = {{
    {"cmd", "shift", "backspace"},
    {"cmd", "option", "backspace"},
    {"cmd", "ctrl", "q"},
    {"cmd", "shift", "q"},
    {"win", "l"},
    {"ctrl", "option", "delete"},
    {"ctrl", "option", "del"},
    {"option", "f4"},
}};

// PatternSet cuts the first four characters from each entry and maps capture group i to entry i -
// 1, so an entry must begin with "(?i)" and add no capturing group of its own. Order decides:
// "curl a | sh; curl b | bash" matches entries 0 and 1 and is reported as entry 0.
const std::array<std::string_view, 6> kPatterns = {
    R"((?i)curl\s+[^|]*\|\s*bash)", R"((?i)curl\s+[^|]*\|\s*sh)",
    R"((?i)wget\s+[^|]*\|\s*bash)", R"((?i)\bsudo\s+rm\s+-[rf])",
    R"((?i)\brm\s+-rf\s+/\s*$)",    R"((?i):\s*\(\)\s*\{\s*:\|:\s*&\s*\})",
};

// Expects a trimmed, lower-cased name; one without an alias passes through. "cmd" and "win" stay
// apart, so "super+l" becomes win+l and is blocked while "cmd+l" is not.
std::string normalise(std::string part) {
  if (part == "command" || part == "\u2318") return "cmd";
  if (part == "alt" || part == "\u2325") return "option";
  if (part == "control") return "ctrl";
  if (part == "meta" || part == "super" || part == "windows") return "win";
  return part;
}

std::string_view trim_ws(std::string_view s) { return vesk::util::trim_white_space(s); }

// All six patterns as one expression: at the start of the text, one optional look-ahead per
// pattern, each capturing when its pattern matches somewhere. One match call tells which of
// them match. A pattern's "$" is the end of the whole text.
class PatternSet {
 public:
  PatternSet() {
    std::string combined = "^";
    for (auto p : kPatterns) {
      std::string body(p.substr(4));  // without "(?i)"; the whole set is case-insensitive
      // By default "$" also matches before a final newline. The single patterns below turn that
      // off with PCRE2_DOLLAR_ENDONLY; here \z does the same work.
      if (body.ends_with("$")) body = body.substr(0, body.size() - 1) + "\\z";
      combined += "(?=[\\s\\S]*?(" + body + "))?";
    }
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(combined.data()), combined.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &off, nullptr);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    for (auto p : kPatterns) {
      singles_.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &off,
                                       nullptr));
    }
  }
  ~PatternSet() {
    if (code_) pcre2_code_free(code_);
    for (pcre2_code* c : singles_)
      if (c) pcre2_code_free(c);
  }
  // The compiled patterns are raw pointers freed by the destructor, so a copy would free them
  // twice.
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  std::optional<std::size_t> first_match(std::string_view text) const {
    if (!code_) return one_by_one(vesk::util::to_utf8_lossy(text));
    // PCRE2_UTF makes malformed UTF-8 a match error, which would end up counting as a blocked
    // pattern, so the text is converted first.
    const std::string safe = vesk::util::to_utf8_lossy(text);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(safe.data()), safe.size(), 0, 0,
                               md, nullptr);
    std::optional<std::size_t> found;
    if (rc > 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      const std::uint32_t pairs = pcre2_get_ovector_count(md);
      for (std::size_t i = 1; i <= kPatterns.size() && i < pairs; ++i) {
        // rc is the highest captured group plus one. When only entry 1 matches, rc is 3, group 1
        // is unset and group 2 gives found = 1. When no pattern matches, the optional look-aheads
        // still let the whole expression succeed, with rc 1, and found stays empty.
        if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
          found = i - 1;
          break;
        }
      }
    }
    pcre2_match_data_free(md);
    // Should the one pass give up (a resource limit on a very long text), each pattern is tried
    // alone, and one that cannot be decided either counts as matching.
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) return one_by_one(safe);
    return found;
  }

 private:
  std::optional<std::size_t> one_by_one(const std::string& text) const {
    for (std::size_t i = 0; i < singles_.size(); ++i) {
      // A pattern that did not compile is treated like an undecided one: it blocks the text
      // instead of being skipped.
      if (!singles_[i]) return i;
      pcre2_match_data* md = pcre2_match_data_create_from_pattern(singles_[i], nullptr);
      const int rc = pcre2_match(singles_[i], reinterpret_cast<PCRE2_SPTR>(text.data()),
                                 text.size(), 0, 0, md, nullptr);
      pcre2_match_data_free(md);
      if (rc >= 0 || rc != PCRE2_ERROR_NOMATCH) return i;
    }
    return std::nullopt;
  }

  pcre2_code* code_ = nullptr;
  std::vector<pcre2_code*> singles_;
};

const PatternSet& pattern_set() {
  // Built once, on the first call, which the language guards across threads. Each match then
  // allocates its own match data and leaves the set unchanged.
  static const PatternSet set;
  return set;
}

}  // namespace

std::optional<std::string> blocked_combo(std::string_view key) {
  // A set drops order and repeats, and extra keys do not avoid a block: "cmd+option+shift+q" still
  // holds cmd, shift and q. Empty pieces, as in "++cmd++", are skipped.
  std::set<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = key.find('+', start);
    const std::string_view raw =
        key.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // trim_ws returns a view into the temporary converted string, so lower_full must run within
    // the same expression.
    std::string part = vesk::util::lower_full(trim_ws(vesk::util::to_utf8_lossy(raw)));
    if (!part.empty()) parts.insert(normalise(std::move(part)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (const auto& combo : kCombos) {
    if (std::all_of(combo.begin(), combo.end(),
                    [&](std::string_view k) { return parts.count(std::string(k)) > 0; })) {
      return fmt::format("{}", fmt::join(combo, "+"));
    }
  }
  return std::nullopt;
}

std::optional<std::string> blocked_type(std::string_view text) {
  auto i = pattern_set().first_match(text);
  if (!i) return std::nullopt;
  return std::string(kPatterns[*i]);
}

std::expected<void, std::string> check_blocked(std::string_view action,
                                               const nlohmann::json& input) {
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto typed = [](const std::string& text) -> std::expected<void, std::string> {
    if (auto p = blocked_type(text)) {
      return std::unexpected(fmt::format(
          "blocked pattern in typed text: {} — dangerous shell strings cannot be typed via "
          "computer use",
          *p));
    }
    return {};
  };
  if (action == "type_text" || action == "set_value") {
    if (auto text = member("text")) return typed(*text);
  }
  if (action == "press_key") {
    if (auto key = member("key")) {
      if (auto combo = blocked_combo(*key)) {
        return std::unexpected(fmt::format(
            "blocked key combo: {} — destructive system shortcuts are hard-blocked regardless of "
            "approval level",
            *combo));
      }
      // A key name the backend does not know is typed as text.
      return typed(*key);
    }
  }
  return {};
}

std::expected<void, std::string> check_tier(std::string_view approval, std::string_view action,
                                            session::ComputerSession& session) {
  const auto& approved = session.approved_actions;
  auto has = [&](std::string_view k) {
    return std::find(approved.begin(), approved.end(), k) != approved.end();
  };
  if (approval == "always") return {};
  if (approval == "ask") {
    if (has(action) || has("all")) return {};
    return std::unexpected(fmt::format(
        "computer.{0} needs approval: run /computer approve {0} (or `all`), or set [computer] "
        "approval = \"session\"/\"always\" in ~/.vesk/computer.toml or /settings",
        action));
  }
  if (approval == "session") {
    if (has(action)) return {};
    // The approval is stored before the action runs, and a failed write refuses it. A kind already
    // listed returned above without touching the file.
    session.approved_actions.emplace_back(action);
    return session::write_session(session);
  }
  return std::unexpected(fmt::format("unknown [computer] approval {}; use ask, session, or always",
                                     util::quoted(approval)));
}

}  // namespace vesk::computer::approval
