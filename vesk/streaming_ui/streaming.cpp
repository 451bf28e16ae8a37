// Output of the line-mode display: on a terminal with colours and a spinner (raw mode may be on,
// so line breaks are "\r\n"), elsewhere plain lines.
#include "vesk/streaming_ui/streaming.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>

namespace vesk::streaming_ui {
namespace {

// Turns the progress of one turn into text on standard output. Two process-wide flags decide
// whether escape sequences and "\r\n" are written, and the helpers read them at each call, so a
// new style applies from the next piece of text. StreamingState prints spinner, calls, results and
// completion as they happen and records results in its items; TurnDisplay reprints such records,
// collapsed or in full. A group summary reads the names that show_tool_call stored, so the calls
// must be shown first.
constexpr std::string_view kYellow = "\x1b[33m", kCyan = "\x1b[36m", kGreen = "\x1b[32m",
                           kRed = "\x1b[31m", kBold = "\x1b[1m", kDim = "\x1b[2m",
                           kReset = "\x1b[0m";

// Both flags start as true, so code that never sets a style gets the terminal form with colours
// and "\r\n".
std::atomic<bool> g_decorated{true};
std::atomic<bool> g_crlf{true};

// The sequence when the display is decorated, else nothing.
std::string_view esc(std::string_view code) { return g_decorated.load() ? code : ""; }

// Flushes after each write because spinner frames and call lines end without a line break and
// could otherwise sit in the buffer unseen.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// At most `max` bytes, never ending inside a character.
std::string_view cut_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx), the cut
  // moves back to that character's start: with 59 "a", a two-byte "é" and max 60, s[60] is the
  // second byte of "é", so n becomes 59.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The first `max` characters.
std::string_view cut_chars(std::string_view s, std::size_t max) {
  std::size_t i = 0, chars = 0;
  // Each round passes one lead byte and its continuation bytes, so i stops on a character
  // boundary. A character here is one code point; a combining accent counts as another.
  while (i < s.size() && chars < max) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return s.substr(0, i);
}

std::string_view result_colour(bool is_error) { return is_error ? kRed : kGreen; }
std::string_view result_glyph(bool is_error) { return is_error ? "✗" : "⎿"; }

// Carries no line break at either end; callers put it before or after as their layout needs.
std::string hidden_hint(std::size_t hidden) {
  return fmt::format("     {}… +{} lines (ctrl+o to expand){}", esc(kDim), hidden, esc(kReset));
}

}  // namespace

OutputStyle output_style() { return {g_decorated.load(), g_crlf.load()}; }

void set_output_style(OutputStyle style) {
  g_decorated.store(style.decorated);
  g_crlf.store(style.crlf);
}

OutputStyle detect_output_style(bool stdout_is_terminal, const char* no_color) {
  // An empty NO_COLOR counts as unset. A refusal takes away the decoration but not "\r\n", since
  // raw mode needs that whatever the colours: a terminal with "1" gives {false, true}.
  const bool colour_refused = no_color != nullptr && *no_color != '\0';
  return {stdout_is_terminal && !colour_refused, stdout_is_terminal};
}

OutputStyle detect_output_style() {
  return detect_output_style(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"));
}

std::string styled(std::string_view sgr, std::string_view text) {
  return fmt::format("{}{}{}", esc(sgr), text, esc(kReset));
}

std::string_view line_break() { return g_crlf.load() ? "\r\n" : "\n"; }

std::vector<std::string> output_lines(std::string_view output) {
  std::vector<std::string> lines;
  // A final "\n" leaves nothing to read and ends the loop, so "a\r\nb\n" gives "a" and "b" with no
  // empty third line, while "a\n\n" gives "a" and "".
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The "\r" goes only as part of a "\r\n" pair; one at the very end of the output, with no "\n"
    // after it, stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return lines;
}

// Minutes are the largest unit and zero seconds are left out: 61 gives "1m 1s", 3600 gives "60m".
std::string format_duration(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  const std::uint64_t m = s / 60, r = s % 60;
  return r > 0 ? fmt::format("{}m {}s", m, r) : fmt::format("{}m", m);
}

std::string rnl(std::string_view text) { return std::string(text) + std::string(line_break()); }

std::string abbreviate_path(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (home != nullptr && path.starts_with(home))
    return fmt::format("~{}", path.substr(std::string_view(home).size()));
  return std::string(path);
}

std::optional<std::string> first_kv(const nlohmann::json& input) {
  // Arrays, numbers, null and {} have no named value to show; tool_call_summary turns the missing
  // result into an empty string.
  if (!input.is_object() || input.empty()) return std::nullopt;
  // nlohmann's default object keeps its keys in ascending byte order.
  const auto it = input.begin();
  std::string value;
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // The limit of 40 bytes is for the value alone; quotes and dots come on top. The text is not
    // escaped, so quotes or line breaks inside it appear as they are.
    value = s.size() <= 40 ? fmt::format("\"{}\"", s) : fmt::format("\"{}...\"", cut_bytes(s, 40));
  } else {
    // An indent of -1 keeps the dump on one line. The replace handler puts a substitute character
    // for invalid UTF-8, where the default handler would throw.
    const std::string dumped = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    value = dumped.size() <= 40 ? dumped : std::string(cut_bytes(dumped, 40)) + "...";
  }
  return it.key() + ": " + value;
}

std::string tool_call_summary(std::string_view name, const nlohmann::json& input) {
  // Points into input instead of copying, so the pointer is good as long as input lives. A missing
  // key and a value that is not a string both give null.
  auto str = [&](const char* key) -> const std::string* {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (name == "write" || name == "read" || name == "edit" || name == "list") {
    if (const auto* p = str("path")) return abbreviate_path(*p);
  } else if (name == "bash") {
    // A cut command says so: what is left out may be what matters.
    if (const auto* c = str("command")) {
      // Comparing sizes tells whether anything was cut: 100 bytes become 60 and the mark, while a
      // command of exactly 60 bytes stays whole and unmarked.
      const std::string_view kept = cut_bytes(*c, 60);
      return kept.size() < c->size() ? std::string(kept) + "…" : *c;
    }
  } else if (name == "grep") {
    if (const auto* p = str("pattern")) {
      const auto* path = str("path");
      return "\"" + *p + "\" in " + abbreviate_path(path ? *path : ".");
    }
  } else if (name == "glob") {
    if (const auto* p = str("pattern")) return "\"" + *p + "\"";
  }
  // Known tools land here too when their expected field is missing or has another type: "write"
  // with a numeric path of 3 gives "path: 3".
  return first_kv(input).value_or("");
}

std::string call_summary(std::string_view name, const nlohmann::json& input) {
  return fmt::format("{}({})", name, tool_call_summary(name, input));
}

std::string make_result_summary(std::string_view name, const std::vector<std::string>& lines) {
  if (name == "read") return fmt::format("Read {} lines", lines.size());
  // The shell summaries begin with a space because reprint puts them straight after "bash(...)".
  if (name == "bash") {
    if (lines.empty()) return " (no output)";
    const std::string& first = lines.front();
    // The test counts bytes but the cut counts characters, so a line of 40 two-byte characters
    // passes the test at 80 bytes and still comes back whole.
    return fmt::format(" {}", first.size() > 70 ? cut_chars(first, 70) : std::string_view(first));
  }
  if (name == "grep") return lines.empty() ? "No matches" : fmt::format("{} matches", lines.size());
  if (name == "glob") return fmt::format("{} files", lines.size());
  if (lines.empty()) return "(empty)";
  return std::string(cut_bytes(lines.front(), 70));
}

std::string group_tool_calls(const std::vector<std::string>& names) {
  if (names.empty()) return "Running tools…";
  std::size_t grep = 0, glob = 0, read = 0, bash = 0, other = 0;
  for (const auto& n : names) {
    if (n == "grep")
      ++grep;
    else if (n == "glob")
      ++glob;
    else if (n == "read")
      ++read;
    else if (n == "bash")
      ++bash;
    else
      ++other;
  }
  auto s = [](std::size_t n) { return n == 1 ? "" : "s"; };
  // The parts follow this fixed order and not the order of the calls: bash, read, read gives "Read
  // 2 files, ran 1 command". The words for read and bash take a capital only when they open the
  // list.
  std::vector<std::string> parts;
  if (grep > 0) parts.push_back(fmt::format("Searched for {} pattern{}", grep, s(grep)));
  if (glob > 0) parts.push_back(fmt::format("globbed {} pattern{}", glob, s(glob)));
  if (read > 0)
    parts.push_back(fmt::format("{} {} file{}", parts.empty() ? "Read" : "read", read, s(read)));
  if (bash > 0)
    parts.push_back(fmt::format("{} {} command{}", parts.empty() ? "Ran" : "ran", bash, s(bash)));
  if (other > 0) parts.push_back(fmt::format("{} other tool{}", other, s(other)));
  return fmt::format("{}", fmt::join(parts, ", "));
}

ToolCallDisplay ToolCallDisplay::from_output(std::string_view name, std::string_view output,
                                             bool is_error) {
  // Keeps the full output beside its summary, since the expanded view and the hidden line count
  // are both worked out from it later.
  return ToolCallDisplay{std::string(name), make_result_summary(name, output_lines(output)),
                         std::string(output), is_error};
}

std::size_t ToolCallDisplay::hidden_line_count() const {
  const std::size_t n = output ? output_lines(*output).size() : 0;
  // One line is taken as shown, so five lines hide four. Zero is handled apart because the
  // unsigned subtraction would wrap to a huge count.
  return n == 0 ? 0 : n - 1;
}

ToolCallSummaryLine ToolCallSummaryLine::make(std::string_view name, const nlohmann::json& input) {
  return ToolCallSummaryLine{std::string(name), tool_call_summary(name, input)};
}

void ToolCallSummaryLine::render() const {
  // Starts with a line break and ends without one, like the result and group lines, so whatever
  // prints next must open its own line.
  out(fmt::format("{}{}⏺{} {}{}({}{}{}){}", line_break(), esc(kCyan), esc(kReset), esc(kBold),
                  name, esc(kReset), summary, esc(kBold), esc(kReset)));
}

// Construction starts the clock from which the spinner's seconds, the time to first text and the
// total are measured.
StreamingState::StreamingState() : started(std::chrono::steady_clock::now()) {}

void StreamingState::show_thinking_spinner() {
  // Frames redrawn in place are for a terminal; a file or pipe would keep every one of them.
  if (ui_attached || text_started || !output_style().decorated) return;
  static constexpr std::array<std::string_view, 6> kFrames = {"⏺", "✶", "✻", "✽", "✳", "∴"};
  const auto e = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
  const std::string_view glyph = kFrames[frame_];
  // Moves on once per drawn frame and not by time, so the caller's rate of calls sets the speed;
  // the seventh call shows the first glyph again.
  frame_ = (frame_ + 1) % kFrames.size();
  // The order matters: signs of output win over input tokens, so a state with both reads
  // "Decoding…" and not "Prefill…".
  const char* label = reasoning_bytes > 0 || last_output_tokens > 0 ? "Decoding…"
                      : last_input_tokens > 0                       ? "Prefill…"
                                                                    : "Waiting…";
  std::string text;
  if (reasoning_bytes == 0) {
    text = fmt::format("{}{} {}{}", kYellow, glyph, label, kReset);
  } else {
    std::vector<std::string> detail;
    // Under one second the time is left out, so 12 reasoning bytes right after the start give
    // "(thought 12 tokens)".
    if (e >= 1) detail.push_back(format_duration(e));
    if (last_input_tokens > 0) detail.push_back(fmt::format("↓ {} tokens", last_input_tokens));
    detail.push_back(fmt::format("thought {} tokens", reasoning_bytes));
    text = fmt::format("{}{} {} ({}){}", kYellow, glyph, label, fmt::join(detail, " · "), kReset);
  }
  // The first frame erases nothing, as the cursor's line may hold other text. Later frames go back
  // to the first column and clear the line, which holds the previous frame.
  out((spinner_visible ? "\r\x1b[2K" : "") + text);
  spinner_visible = true;
}

void StreamingState::clear_spinner() {
  if (!ui_attached && spinner_visible && output_style().decorated) out("\r\x1b[2K");
  // Reset even when nothing was printed, so a repeated call writes no second erase sequence and
  // the next spinner frame counts as a first one.
  spinner_visible = false;
}

void StreamingState::finish_thinking() {
  if (ui_attached) return;
  // Must come before the completion line, which opens with a line break and would leave the last
  // spinner frame standing above it.
  clear_spinner();
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> parts;
  if (first_text_at) {
    const auto ttft = std::chrono::duration_cast<std::chrono::seconds>(*first_text_at - started);
    parts.push_back("TTFT " + format_duration(static_cast<std::uint64_t>(ttft.count())));
  }
  if (last_input_tokens > 0 || last_output_tokens > 0)
    parts.push_back(fmt::format("{} in / {} out", last_input_tokens, last_output_tokens));
  if (reasoning_bytes > 0) parts.push_back(fmt::format("{} reasoning", reasoning_bytes));
  if (first_text_at) {
    // The rate runs from the first text and not from the start, and its sum includes the reasoning
    // bytes: 100 output tokens and no reasoning over 10 seconds give 10.0. The guard below keeps a
    // zero interval from being divided by.
    const double secs = std::chrono::duration<double>(now - *first_text_at).count();
    const std::uint64_t sum = last_output_tokens + reasoning_bytes;
    if (sum > 0 && secs > 0) parts.push_back(fmt::format("{:.1f} tok/s", sum / secs));
  }
  const std::string stats = parts.empty() ? "" : " · " + fmt::format("{}", fmt::join(parts, " · "));
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(now - started);
  // Plain output is text for files and pipes: its last line ends like any other.
  const OutputStyle style = output_style();
  out(fmt::format("{}{}✻ Completed in {}{}{}{}", line_break(), esc(kDim),
                  format_duration(static_cast<std::uint64_t>(total.count())), stats, esc(kReset),
                  style.decorated ? "" : line_break()));
}

void StreamingState::show_tool_call(std::string_view name, const nlohmann::json& input) {
  clear_spinner();
  // Stored before the silent check, so names of calls made while an interface is attached are kept
  // as well.
  call_names_.emplace_back(name);
  if (ui_attached) return;
  ToolCallSummaryLine::make(name, input).render();
}

void StreamingState::show_tool_result(std::string_view name, std::string_view output, bool is_error,
                                      std::string_view command) {
  // Built even in silence because items must hold the result for later reprints.
  ToolCallDisplay d = ToolCallDisplay::from_output(name, output, is_error);
  d.command = std::string(command);
  if (!ui_attached) {
    std::string text = fmt::format("{}  {} {} {}{}", line_break(), esc(result_colour(is_error)),
                                   result_glyph(is_error), d.summary, esc(kReset));
    if (const std::size_t hidden = d.hidden_line_count(); hidden > 0)
      text += std::string(line_break()) + hidden_hint(hidden);
    out(text);
  }
  // The move comes last, since the printing above still reads d.
  items.push_back(std::move(d));
}

void StreamingState::show_tool_group_summary(std::size_t calls) {
  clear_spinner();
  // Limits the request to the names on record, so that the range below cannot start before the
  // first one. After glob, read, read, a request for 2 takes the two reads.
  const std::size_t n = std::min(calls, call_names_.size());
  const std::vector<std::string> names(call_names_.end() - static_cast<std::ptrdiff_t>(n),
                                       call_names_.end());
  if (ui_attached) return;
  out(fmt::format("{}  {}{} (ctrl+o to expand){}", line_break(), esc(kDim), group_tool_calls(names),
                  esc(kReset)));
}

// Prints anew from the records and erases nothing already on the screen. The footer follows in
// both forms.
void TurnDisplay::reprint() const {
  if (expanded) {
    render_expanded(*this);
  } else {
    const std::string_view nl = line_break();
    std::string text =
        fmt::format("{}  Collapsed transcript · ctrl+o to expand{}{}", esc(kDim), esc(kReset), nl);
    for (const auto& d : items) {
      // Only a result with a stored command gets a call text. Passing it through tool_call_summary
      // applies the same 60-byte cut as the live call line.
      const std::string call =
          d.command.empty() ? std::string()
                            : tool_call_summary("bash", nlohmann::json{{"command", d.command}});
      text += fmt::format(
          "  {} {} {}{}{}{}", esc(result_colour(d.is_error)), result_glyph(d.is_error),
          call.empty() ? std::string() : "bash(" + call + ")", d.summary, esc(kReset), nl);
      if (const std::size_t hidden = d.hidden_line_count(); hidden > 0)
        text += hidden_hint(hidden) + std::string(nl);
    }
    out(text);
  }
  if (!footer.empty()) out(rnl(footer));
}

void TurnDisplay::toggle_expand() {
  // Flipped before printing, so the reprint shows the new state.
  expanded = !expanded;
  reprint();
}

void render_expanded(const TurnDisplay& display) {
  const std::string nl(line_break());
  std::string text = fmt::format("{}  Showing detailed transcript · ctrl+o to toggle{}{}{}",
                                 esc(kDim), esc(kReset), nl, nl);
  for (const auto& d : display.items) {
    // The command appears here at full length, unlike in the collapsed form; a result without one
    // shows its bare tool name.
    text +=
        fmt::format("{}⏺{} {}{}{}{}", esc(d.is_error ? kRed : kCyan), esc(kReset), esc(kBold),
                    d.command.empty() ? d.name : d.name + "(" + d.command + ")", esc(kReset), nl);
    // output_lines has removed the "\r" of each "\r\n", so adding nl does not double it. A record
    // without output prints its heading and a blank line.
    for (const auto& line : output_lines(d.output.value_or(""))) text += "  " + line + nl;
    text += nl;
  }
  out(text);
}

}  // namespace vesk::streaming_ui
