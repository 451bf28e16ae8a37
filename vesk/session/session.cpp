// The conversation in memory: appending, cutting back, snapshots and metadata.
#include "vesk/session/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "vesk/session/text.h"
#include "vesk/util/git_discovery.h"
#include "vesk/util/platform.h"

namespace vesk::session {
namespace {

// Builds and edits the message list of a conversation in memory. The push functions append to it,
// the truncate functions cut it at prompt turns, and restore_snapshot swaps an earlier copy back
// in. Tool results also travel in user messages, so is_prompt_turn looks for a text block to tell
// a prompt from them. Text prompts are also logged to a file under the home directory, and a
// failure there leaves the session unaffected.
constexpr std::size_t kTitleChars = 200;

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string new_session_id() {
  // Two sessions of one process made in the same millisecond would otherwise share a file.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t prev = last.load();
  std::uint64_t next = 0;
  do {
    // If the last id was 1000 and the clock still says 1000, or has gone back, 1001 is taken. A
    // failed exchange reloads prev, so the retry starts from the id another thread has just
    // claimed.
    next = std::max(now_ms(), prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return "s-" + std::to_string(next);
}

Session Session::create(std::filesystem::path workdir) {
  return Session(new_session_id(), std::move(workdir));
}

bool is_prompt_turn(const provider::ApiMessage& m) {
  if (m.role != "user") return false;
  for (const auto& b : m.content) {
    if (b.is<provider::ContentBlock::Text>()) return true;
  }
  return false;
}

void Session::push_user(std::string text) {
  // The title and the log line both read the text, so they must come before it is moved into the
  // message.
  metadata::maybe_set_title_from_prompt(*this, text);
  log::append_user(id_, text);
  messages_.push_back(provider::ApiMessage::user_text(std::move(text)));
}

void Session::push_user_image(std::string text, provider::ImageSource image) {
  metadata::maybe_set_title_from_prompt(*this, text);
  provider::ApiMessage m;
  m.role = "user";
  m.content.emplace_back(provider::ContentBlock::Text{std::move(text)});
  m.content.emplace_back(provider::ContentBlock::Image{std::move(image)});
  messages_.push_back(std::move(m));
}

void Session::push_assistant(std::string text, std::span<const ToolCallRecord> calls,
                             std::span<const provider::ContentBlock::Thinking> thinking) {
  if (text.empty() && calls.empty()) return;
  provider::ApiMessage m;
  m.role = "assistant";
  for (const auto& t : thinking) m.content.emplace_back(t);
  if (!text.empty()) m.content.emplace_back(provider::ContentBlock::Text{std::move(text)});
  for (const auto& c : calls) {
    m.content.emplace_back(provider::ContentBlock::ToolUse{c.id, c.name, c.input});
  }
  messages_.push_back(std::move(m));
}

void Session::push_tool_results(std::span<const ToolResultRecord> results) {
  if (results.empty()) return;
  provider::ApiMessage m;
  m.role = "user";
  for (const auto& r : results) {
    // A success leaves is_error unset rather than false.
    provider::ContentBlock::ToolResult b{r.tool_use_id, r.content, std::nullopt};
    if (r.is_error) b.is_error = true;
    m.content.emplace_back(std::move(b));
  }
  messages_.push_back(std::move(m));
}

void Session::truncate_to_prompt_turns(std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (!is_prompt_turn(messages_[i])) continue;
    // Prompt turns count from 0, so this finds the first message to drop. With prompts at messages
    // 0, 4 and 6, n = 1 keeps 4 messages and n = 3 changes nothing.
    if (seen == n) {
      messages_.resize(i);
      return;
    }
    ++seen;
  }
}

void Session::truncate_oldest_distilled(std::size_t n, std::string summary) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (is_prompt_turn(messages_[i])) starts.push_back(i);
  }
  if (starts.empty()) return;
  // The newest prompt turn is kept whatever n is: with prompts at 0, 4 and 6 and n = 5, k is 2 and
  // messages 0 to 5 go. The check for an empty list above keeps the subtraction from wrapping.
  const std::size_t k = std::min(n, starts.size() - 1);
  if (k == 0) return;
  messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(starts[k]));
  auto& blocks = messages_.front().content;
  blocks.insert(blocks.begin(), provider::ContentBlock::Text{std::move(summary)});
}

bool Session::restore_snapshot() {
  if (!snapshot) return false;
  messages_ = std::move(*snapshot);
  // Moving from the vector leaves the optional engaged, so without the reset a second restore
  // would report success with a moved-from list.
  snapshot.reset();
  return true;
}

std::size_t Session::turns() const {
  std::size_t n = 0;
  for (const auto& m : messages_) n += m.role == "user" ? 1 : 0;
  return n;
}

std::string Session::last_user_text() const {
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!is_prompt_turn(*it)) continue;
    std::string out;
    bool first = true;
    for (const auto& b : it->content) {
      const auto* t = b.get_if<provider::ContentBlock::Text>();
      if (t == nullptr) continue;
      // The flag, not an empty out, decides on the space, so an empty first block still gets its
      // separator.
      if (!first) out += ' ';
      out += t->text;
      first = false;
    }
    return out;
  }
  return {};
}

bool Session::last_user_turn_has_native_image() const {
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    // The nearest user message decides, even one holding only tool results; the search does not go
    // on to the prompt before it.
    if (it->role != "user") continue;
    for (const auto& b : it->content) {
      if (b.is<provider::ContentBlock::Image>()) return true;
    }
    return false;
  }
  return false;
}

namespace metadata {

std::string title_from_text(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  std::string_view t = text::trim(flat);
  if (text::scalar_count(t) <= kTitleChars) return std::string(t);
  // substr needs a byte length, which prefix_bytes gives for the 200 scalar values. The second
  // trim drops a space left at the cut, and the ellipsis comes on top of the 200.
  std::string out(text::trim(t.substr(0, text::prefix_bytes(t, kTitleChars))));
  out += "\u2026";
  return out;
}

void maybe_set_title_from_prompt(Session& s, std::string_view text) {
  if (s.title()) return;
  std::string t = title_from_text(text);
  // A blank prompt trims to nothing and leaves the session untitled, so a later prompt can still
  // name it.
  if (!t.empty()) s.set_title(std::move(t));
}

void stamp_provider_model(Session& s, std::string provider, std::string model) {
  s.provider = std::move(provider);
  s.model = std::move(model);
}

void stamp_branch(Session& s, const std::filesystem::path& dir) {
  if (s.branch) return;
  if (auto root = util::git::find_git_root(dir)) s.branch = util::git::get_branch(*root);
}

}  // namespace metadata

namespace log {

std::string user_line(std::string_view text, std::uint64_t ts_ms) {
  std::string line = "{\"kind\":\"user\",\"seq\":0,\"text\":";
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default one would throw.
  line += nlohmann::json(std::string(text))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += ",\"ts\":";
  line += std::to_string(ts_ms);
  line += "}\n";
  return line;
}

void append_user(std::string_view session_id, std::string_view text) {
  const auto home = platform::home_dir();
  if (!home) return;
  const std::filesystem::path path =
      *home / ".vesk" / "logs" / (std::string(session_id) + ".jsonl");
  const std::string line = user_line(text, now_ms());
  // O_APPEND places each write at the current end of the file, whoever wrote last. The mode
  // matters only when this call creates the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write call, so the line does not interleave with the event writer's lines.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace log

}  // namespace vesk::session
