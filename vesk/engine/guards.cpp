// Guards, continuation rule, truth guard notices, output limit and session readers.
#include "vesk/engine/guards.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>

#include "vesk/provider/sampling.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::engine {

// Removes ASCII whitespace only. The result is a view into `s`, so the caller must keep that text
// alive; a blank text gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

namespace {

std::string lower(std::string_view text) { return util::lower_full(text); }

// The first `n` Unicode scalar values of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 110xxxxx is 6 after the shift by 5 and means two bytes. A
    // stray continuation byte counts as one character, so the loop always moves on.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    // A sequence cut off at the end of the text would otherwise move `i` past the end.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return s.substr(0, i);
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

namespace same_result {

// Returns true when the turn should end. It also changes the session: the first time the count
// reaches 3 it adds the nudge as a user message and returns false.
bool check_and_nudge(const std::string& joined, TurnState& st, session::Session& session) {
  // Only the first 50 characters are compared, so long results that differ later count as the
  // same. An empty result gets a key of its own and is counted like any other.
  std::string key = joined.empty() ? std::string("[empty]") : std::string(first_chars(joined, 50));
  // A different result starts over with a count of one and also forgets the nudge, so a new series
  // gets its own warning first.
  if (!st.has_result_key || key != st.last_result_key) {
    st.last_result_key = std::move(key);
    st.has_result_key = true;
    st.same_result_repeats = 1;
    st.same_result_nudges = 0;
    return false;
  }
  ++st.same_result_repeats;
  // Acts on every third repeat: the 3rd nudges, the 4th and 5th pass, and the 6th returns true.
  if (st.same_result_repeats >= 3 && st.same_result_repeats % 3 == 0) {
    ++st.same_result_nudges;
    if (st.same_result_nudges == 1) {
      session.push_user(std::string(kSameResultNudge));
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace same_result

namespace failure_nudge {
// The number decides only whether a nudge is added, not how many: 3 adds one message, just as 1
// does.
void maybe_inject(std::uint64_t failed_tool_rounds, session::Session& session) {
  if (failed_tool_rounds != 0) session.push_user(std::string(kFailureNudge));
}
}  // namespace failure_nudge

namespace continuation {

// Joins the text blocks without a separator and ignores other blocks, so a message that holds only
// tool calls or results gives an empty string.
std::string block_text(const provider::ApiMessage& m) {
  std::string out;
  for (const auto& b : m.content) {
    if (const auto* t = b.get_if<provider::ContentBlock::Text>()) out += t->text;
  }
  return out;
}

// Looks at assistant messages only, so a user who quotes the error does not set it off. Once
// found, it holds for as long as that message stays in the session.
bool context_exceeded_seen(const session::Session& session) {
  for (const auto& m : session.messages()) {
    if (m.role != "assistant") continue;
    std::string t = block_text(m);
    if (contains(t, "[server error]") || contains(t, "exceeds admitted serving context")) {
      return true;
    }
  }
  return false;
}

std::uint64_t continuation_nudge_count(const session::Session& session) {
  // Comparing a prefix also counts a nudge with more text after it. If the opening of
  // kContinuationNudge changes, nudges already stored in a session are no longer counted.
  const std::string_view prefix = kContinuationNudge.substr(0, 37);
  std::uint64_t n = 0;
  for (const auto& m : session.messages()) {
    if (m.role == "user" && block_text(m).starts_with(prefix)) ++n;
  }
  return n;
}

// Decides whether an answer without a closing sign should be followed by a nudge. The tests run in
// order and the first that applies settles it; the session is only read, and adding the nudge is
// left to inject().
bool should_continue(std::uint64_t round, std::uint64_t max_rounds, bool tools_on,
                     std::string_view text, const session::Session& session) {
  if (!tools_on) return false;
  if (context_exceeded_seen(session)) return false;
  // Written as round + 2 because max_rounds - 2 would wrap around for a limit of 0 or 1. Five
  // nudges in the session are the most allowed.
  if (!(round + 2 < max_rounds) || continuation_nudge_count(session) > 4) return false;
  const std::string_view t = trim(text);
  // The answer in hand is checked as well, since the session need not contain it yet.
  if (t.empty() || contains(t, "[server error]") ||
      contains(t, "exceeds admitted serving context")) {
    return false;
  }
  // Lower-cased so that "In Summary" matches; the phrases count anywhere in the answer, not only
  // at its start.
  const std::string l = lower(t);
  for (std::string_view p :
       {"final answer", "in conclusion", "my answer is", "to summarize", "in summary"}) {
    if (contains(l, p)) return false;
  }
  // The last non-blank line: a question to the user ends the turn.
  std::string_view rest = t;
  std::string_view last;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!trim(line).empty()) last = line;
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  if (contains(last, "?")) return false;
  // Blank pieces are not counted: "a\n\n\n\nb" splits into three pieces but has two paragraphs.
  std::size_t paragraphs = 0;
  for (std::size_t pos = 0;;) {
    auto next = t.find("\n\n", pos);
    std::string_view piece = t.substr(pos, next == std::string_view::npos ? t.npos : next - pos);
    if (!trim(piece).empty()) ++paragraphs;
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  // A single paragraph is continued without looking at its fences.
  if (paragraphs < 2) return true;
  std::size_t fences = 0;
  for (std::size_t pos = t.find("```"); pos != std::string_view::npos;
       pos = t.find("```", pos + 3)) {
    ++fences;
  }
  return (fences + 1) % 2 == 0;  // an even number of pieces: a code block left open
}

void inject(session::Session& session) {
  // Repeats the two limits, so they hold even for a caller that did not ask should_continue()
  // first.
  if (context_exceeded_seen(session) || continuation_nudge_count(session) > 4) return;
  session.push_user(std::string(kContinuationNudge));
}

}  // namespace continuation

namespace null_round {
// Returns true when the round stands and false when it should be discarded and asked for again.
// Only a blank answer without calls and without an interrupt is discarded, and at most five of
// them: with empty_rounds at 5, the sixth stands.
bool check(std::string_view text, bool no_tool_calls, bool interrupted, TurnState& st) {
  if (!no_tool_calls || interrupted || !trim(text).empty() || st.empty_rounds >= 5) return true;
  ++st.empty_rounds;
  return false;
}
}  // namespace null_round

namespace truth_guard {
namespace {

// One flag for the whole process, atomic because it may be read from several threads. enable()
// sets it and nothing here clears it.
std::atomic<bool> g_autonomous{false};

// The policy that ships with the program; no user file overrides it.
constexpr std::string_view kPolicy = R"(# Requests that claim work only a tool can do.
message = "No tool call was executed, so no requested file change was made."
repeated_failure_message = "Stopped after repeated failed tool attempts; no requested file change was verified."
max_consecutive_tool_failures = 15

[[rules]]
terms = ["create", "file"]

[[rules]]
terms = ["empty", ".txt"]

[[rules]]
terms = ["write", "file"]

[[rules]]
terms = ["edit", "file"]

[[rules]]
terms = ["delete", "file"]
)";

}  // namespace

// Stops at the newest user message even when it has no text, as with a message of tool results,
// and then returns an empty string. helpers::last_user_text() goes on to older messages instead.
std::string last_user_text(const session::Session& session) {
  const auto& msgs = session.messages();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role != "user") continue;
    std::string out;
    bool first = true;
    for (const auto& b : it->content) {
      if (const auto* t = b.get_if<provider::ContentBlock::Text>()) {
        if (!first) out += '\n';
        out += t->text;
        first = false;
      }
    }
    return out;
  }
  return {};
}

namespace config {

Config fallback() {
  // Has no rules, so needs_tool() is false for every request under it.
  return {"No tool call was executed, so nothing changed.",
          "Stopped after repeated failed tool attempts.",
          3,
          {}};
}

// All or nothing: a syntax error, a missing key or a value of the wrong type gives nullopt, never
// a half-filled Config. Bad carries the errors of shape out of the nested helpers.
std::optional<Config> parse(std::string_view text) {
  struct Bad {};
  auto str = [](const toml::node* n) {
    if (!n || !n->is_string()) throw Bad{};
    return n->as_string()->get();
  };
  // A rule may be a table with "terms" or an array whose first element is the list of terms, such
  // as [["create", "file"]].
  auto read_rule = [](const toml::node& n) {
    Rule r;
    const toml::node* terms = nullptr;
    if (const toml::table* t = n.as_table()) {
      terms = t->get("terms");
    } else if (const toml::array* a = n.as_array(); a && !a->empty()) {
      terms = a->get(0);
    }
    const toml::array* arr = terms ? terms->as_array() : nullptr;
    if (!arr) throw Bad{};
    for (const auto& e : *arr) {
      if (!e.is_string()) throw Bad{};
      r.terms.push_back(e.as_string()->get());
    }
    return r;
  };
  try {
    toml::table doc = toml::parse(text);
    Config c;
    c.message = str(doc.get("message"));
    c.repeated_failure_message = str(doc.get("repeated_failure_message"));
    const toml::node* max = doc.get("max_consecutive_tool_failures");
    // A negative number is refused before the cast, which would turn it into a huge limit. Zero
    // passes here and is raised to one where the limit is read.
    if (!max || !max->is_integer() || max->as_integer()->get() < 0) throw Bad{};
    c.max_consecutive_tool_failures = static_cast<std::uint64_t>(max->as_integer()->get());
    const toml::node* rules = doc.get("rules");
    if (!rules || !rules->is_array()) throw Bad{};
    for (const auto& r : *rules->as_array()) c.rules.push_back(read_rule(r));
    return c;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  } catch (const Bad&) {
    return std::nullopt;
  }
}

Config load() { return parse(kPolicy).value_or(fallback()); }

}  // namespace config

namespace match_rule {
// One rule is enough, but all its terms must occur, in any order and also inside words: "create a
// profile" matches "create" and "file".
bool needs_tool(const Config& cfg, std::string_view request) {
  const std::string l = lower(request);
  for (const Rule& r : cfg.rules) {
    // Without this, a rule with no terms would match every request, because `all` starts as true.
    if (r.terms.empty()) continue;
    bool all = true;
    for (const auto& term : r.terms) all = all && contains(l, lower(term));
    if (all) return true;
  }
  return false;
}
}  // namespace match_rule

bool needs_tool(std::string_view request) {
  return match_rule::needs_tool(config::load(), request);
}

bool requires_tool(const session::Session& session) {
  // In autonomous mode every request calls for a tool, whatever its text.
  if (autonomous::is_on()) return true;
  return needs_tool(last_user_text(session));
}

std::string no_tool_message() { return config::load().message; }

std::string repeated_failure_message() { return config::load().repeated_failure_message; }

std::uint64_t max_consecutive_tool_failures() {
  if (const char* v = std::getenv("VESK_MAX_CONSECUTIVE_TOOL_FAILURES")) {
    std::string_view s(v);
    // from_chars() accepts no leading plus sign, so it is removed to let "+7" read as 7.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint64_t n = 0;
    if (!s.empty() && s.front() != '-') {
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The whole value must be a number: "3x" or one too large for 64 bits is ignored and the
      // policy's limit is used. Zero becomes one.
      if (ec == std::errc() && p == s.data() + s.size()) return n == 0 ? 1 : n;
    }
  }
  const std::uint64_t n = config::load().max_consecutive_tool_failures;
  return n == 0 ? 1 : n;
}

void emit_warning(std::string_view text) {
  provider::route_log::route_log(fmt::format("truth guard: {}", text));
}

namespace autonomous {
void enable() { g_autonomous.store(true); }
bool is_on() { return g_autonomous.load(); }
}  // namespace autonomous

}  // namespace truth_guard

namespace output_limit {
std::string truncate_output(std::string content) {
  if (content.size() <= kMaxBytes) return content;
  const std::size_t total = content.size();
  // The cut falls on a character boundary, so the head may be a little shorter than kMaxBytes. The
  // notice is added on top of it and gives the size before the cut.
  std::string out(util::head_at_boundary(content, kMaxBytes));
  out += fmt::format("\n[truncated — {} bytes total]", total);
  return out;
}
}  // namespace output_limit

namespace finish {
// There is no unit above minutes: 45 gives "45s", 120 gives "2m" and 3725 gives "62m 5s".
std::string duration_text(std::chrono::seconds elapsed) {
  const auto secs = elapsed.count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs % 60 == 0) return fmt::format("{}m", secs / 60);
  return fmt::format("{}m {}s", secs / 60, secs % 60);
}
}  // namespace finish

namespace helpers {

// Prefers the recorded token count; zero means that there is none, and the size is then estimated
// as one token for every four bytes, so 4000 bytes give 1000.
std::uint64_t context_pressure(const session::Session& session) {
  if (session.last_input_tokens != 0) return session.last_input_tokens;
  std::uint64_t bytes = 0;
  for (const auto& m : session.messages()) {
    for (const auto& b : m.content) {
      if (const auto* t = b.get_if<provider::ContentBlock::Text>()) {
        bytes += t->text.size();
      } else if (const auto* u = b.get_if<provider::ContentBlock::ToolUse>()) {
        // The replace handler matters here: by default dump() throws on invalid UTF-8, and an
        // estimate should not fail because of a tool argument.
        bytes += u->name.size() +
                 u->input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
      } else if (const auto* r = b.get_if<provider::ContentBlock::ToolResult>()) {
        bytes += r->content.size();
      } else if (const auto* i = b.get_if<provider::ContentBlock::Image>()) {
        bytes += i->source.data.size();
      }
    }
  }
  return bytes / 4;
}

// Returns the first text block of the newest user message that has one, passing over messages that
// hold only tool results.
std::string last_user_text(const session::Session& session) {
  const auto& msgs = session.messages();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& b : it->content) {
      if (const auto* t = b.get_if<provider::ContentBlock::Text>()) return t->text;
    }
  }
  return {};
}

}  // namespace helpers

namespace emit {

std::string strip_internal_markers(std::string_view text) {
  std::string s(text);
  // Each pass works on the output of the one before, so a marker joined by an earlier removal can
  // still go: "<|to<turn|>ol>" becomes "<|tool>" and is then removed by its own pass.
  for (std::string_view m : {"<turn|>", "<|turn>user", "<|turn>model", "<|tool>", "<|/tool>",
                             "<|tool|>", "<|command|>", "<|result|>", "<|/result|>"}) {
    // One left-to-right pass per literal: a marker that the removal itself joins together
    // stays, as with a plain replace.
    std::string next;
    next.reserve(s.size());
    std::size_t from = 0;
    for (auto pos = s.find(m); pos != std::string::npos; pos = s.find(m, from)) {
      next.append(s, from, pos - from);
      from = pos + m.size();
    }
    next.append(s, from);
    s = std::move(next);
  }
  return s;
}

std::string raw_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // In a terminal in raw mode a bare newline moves down without returning to the first column,
    // so each one gets a carriage return before it. Text that already has "\r\n" ends up with two.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace emit

}  // namespace vesk::engine
