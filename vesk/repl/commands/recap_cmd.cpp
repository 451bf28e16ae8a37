// /recap: a short summary of where the conversation stands, kept as a numbered file under the
// memory root and appended to the conversation as a marked message; a resumed session gets its
// newest recap back the same way.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "vesk/repl/commands/commands.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands::recap_cmd {

namespace fs = std::filesystem;

// Opens each injected recap. Those messages have the user role, so this prefix is the only thing
// that tells them from what the user typed.
constexpr std::string_view kMarker = "<vesk-recap>";
constexpr std::string_view kInstruction =
    "The user stepped away and is coming back. Write exactly 1-3 short sentences summarizing "
    "where the conversation left off and what they should focus on next. Be concise and "
    "actionable.";

namespace storage {

// Falls back to the default root when none is configured. It only builds the path; run() creates
// the directory.
fs::path recaps_dir(const config::MemoryConfig& memory) {
  const fs::path root = memory.paths.root.empty() ? config::MemoryConfig::default_value().paths.root
                                                  : memory.paths.root;
  return root / "recaps";
}

// Finds the highest number among this session's files, or nothing when the directory cannot be
// opened or no name fits.
std::optional<std::uint64_t> latest_recap_index(std::string_view id, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::uint64_t> best;
  const std::string prefix = std::string(id) + "-";
  for (const auto& e : it) {
    const std::string name = util::to_utf8_lossy(e.path().filename().native());
    // The prefix ends in "-" and ".md" contains none, so the two cannot overlap and the length
    // computed below cannot go under zero. For id "ab" and "ab-12.md" it is 8 - 3 - 3 = 2, which
    // gives "12".
    if (!name.starts_with(prefix) || !name.ends_with(".md")) continue;
    auto n = util::parse_unsigned_decimal(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 3));
    // Compared as numbers, since as text "9" would beat "10".
    if (n && (!best || *n > *best)) best = n;
  }
  return best;
}

// Counts on from the highest number, not from the number of files: with 1 and 3 present the next
// is 4, so a deleted recap never leads to overwriting a later one. The first is 1.
std::uint64_t next_recap_index(std::string_view id, const fs::path& dir) {
  return latest_recap_index(id, dir).value_or(0) + 1;
}

// Rebuilds the name from the number, so the pattern here must match the one run() writes with.
std::optional<fs::path> latest_recap_path(std::string_view id, const fs::path& dir) {
  auto n = latest_recap_index(id, dir);
  if (!n) return std::nullopt;
  return dir / fmt::format("{}-{}.md", id, *n);
}

Result<void> write_recap_file(const fs::path& path, const session::Session& s,
                              std::string_view body, std::size_t turns) {
  // A clock set before 1970 gives a negative count, which is stored as 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // parse_body() takes this layout apart again: the two "---" lines and the heading must stay in
  // step with it.
  const std::string text = fmt::format(
      "---\nkind = \"recap\"\nsession = \"{}\"\ncreated_at = {}\ntrigger = \"manual\"\n"
      "turns_summarized = {}\n---\n\n# Recap\n\n{}\n",
      s.id(), secs < 0 ? 0 : secs, turns, body);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::io(errno));
  out << text;
  // Closed before the check because buffered text may reach the disk only now; a full disk would
  // otherwise go unnoticed. EIO stands in when errno was not set.
  out.close();
  if (!out) return fail(Error::io(errno ? errno : EIO));
  return {};
}

// Returns the text below the header and the "# Recap" heading, or nothing when the opening or
// closing "---" line is absent. "---\nkind\n---\n\n# Recap\n\nDone.\n" gives "Done.".
std::optional<std::string> parse_body(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = text.find('\n', pos);
    // The piece after the last newline is kept even if empty, so there is at least one line for
    // any input.
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.empty() || lines[0] != "---") return std::nullopt;
  std::size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close == lines.size()) return std::nullopt;
  std::string rest;
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) rest += '\n';
    rest += lines[i];
  }
  std::string_view r = rest;
  while (!r.empty() && std::isspace(static_cast<unsigned char>(r.front()))) r.remove_prefix(1);
  // The counts 8 and 9 are the heading's seven characters plus its line ending, "\n" or "\r\n".
  if (r.starts_with("# Recap\n")) {
    r.remove_prefix(8);
  } else if (r.starts_with("# Recap\r\n")) {
    r.remove_prefix(9);
  }
  // `r` only points into the local `rest`, so the result has to be a copy.
  return std::string(util::trim_space(r));
}

}  // namespace storage

namespace meta {

// Gives the first text block; a message made only of other blocks has none.
std::optional<std::string> message_text(const provider::ApiMessage& m) {
  for (const auto& b : m.content)
    if (const auto* t = b.get_if<provider::ContentBlock::Text>()) return t->text;
  return std::nullopt;
}
bool is_recap_meta(const provider::ApiMessage& m) {
  auto t = message_text(m);
  return t && t->starts_with(kMarker);
}
// The role alone is not enough: recaps are pushed as user messages too, and a user message without
// text does not count as typed.
bool is_real_user_message(const provider::ApiMessage& m) {
  auto t = message_text(m);
  return m.role == "user" && t && !t->starts_with(kMarker);
}
// Walks back from the newest message, and the first typed message or recap decides. User, recap,
// assistant gives true; recap, user gives false. Other messages are passed over, and an empty
// session gives false.
bool has_recap_since_last_user(const session::Session& s) {
  const auto& msgs = s.messages();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (is_real_user_message(*it)) return false;
    if (is_recap_meta(*it)) return true;
  }
  return false;
}

}  // namespace meta

std::string build_recap_prompt(const std::optional<std::string>& memory_context) {
  if (!memory_context) return std::string(kInstruction);
  return fmt::format("Session memory (broader context):\n{}\n\n{}", *memory_context, kInstruction);
}

// Reads the saved file back, so the conversation receives what is on disk.
Result<void> inject_recap(session::Session& s, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::io(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(Error::io(EIO));
  const std::string whole = text.str();
  // A file without a readable header is injected whole rather than dropped.
  s.push_user(std::string(kMarker) + "\n" + storage::parse_body(whole).value_or(whole));
  return {};
}

// The first check keeps repeated resumes from stacking the same recap. A failed read is ignored on
// purpose: the session then resumes without a recap.
void inject_on_resume(session::Session& s, const config::MemoryConfig& memory) {
  if (meta::has_recap_since_last_user(s)) return;
  if (auto p = storage::latest_recap_path(s.id(), storage::recaps_dir(memory)))
    (void)inject_recap(s, *p);
}

std::optional<std::string> generate_recap(engine::Engine& engine, const session::Session& s) {
  const auto& msgs = s.messages();
  // Takes at most the last 30 messages; the minimum keeps the start from falling before the
  // beginning in a shorter session. This is a copy, so the instruction added next never enters the
  // session.
  std::vector<provider::ApiMessage> sent(msgs.end() - std::min<std::ptrdiff_t>(30, msgs.size()),
                                         msgs.end());
  sent.push_back(provider::ApiMessage::user_text(build_recap_prompt(std::nullopt)));
  auto answer = engine.query_model(sent);
  // Two layers are checked: the query may fail, or succeed without an answer.
  if (!answer || !*answer) return std::nullopt;
  std::string body(util::trim_space(**answer));
  if (body.empty()) return std::nullopt;
  return body;
}

// The model is asked before the disk is touched, so without a recap no directory or file is made.
// Then the file is written and injected from there.
void run(CommandCtx& ctx) {
  auto red = [](std::string_view t) {
    std::cout << fmt::format("\x1b[31m{}\x1b[0m\n", t) << std::flush;
  };
  std::optional<std::string> body;
  if (!ctx.session.messages().empty()) body = generate_recap(ctx.engine, ctx.session);
  if (!body) {
    std::cout << "\x1b[33mNo recap generated (empty session or model unavailable).\x1b[0m\n"
              << std::flush;
    return;
  }
  const fs::path dir = storage::recaps_dir(ctx.config.config.memory);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return red("Recap failed: " + Error::io(ec).display());
  // The number is picked after the directory exists, and another recap in the same session gets a
  // new file.
  const fs::path path = dir / fmt::format("{}-{}.md", ctx.session.id(),
                                          storage::next_recap_index(ctx.session.id(), dir));
  if (auto w = storage::write_recap_file(path, ctx.session, *body, ctx.session.turns()); !w)
    return red("Recap failed: " + w.error().display());
  // The file stays in place if this step fails, which is why the message differs from the ones
  // above.
  if (auto r = inject_recap(ctx.session, path); !r)
    return red("Recap saved but inject failed: " + r.error().display());
  std::cout << fmt::format("\x1b[32mRecap saved: {}\x1b[0m\n", path.string()) << std::flush;
}

}  // namespace vesk::repl::commands::recap_cmd

namespace vesk::repl::commands::builtin {
Result<bool> recap(CommandCtx ctx) {
  recap_cmd::run(ctx);
  return false;
}
}  // namespace vesk::repl::commands::builtin
