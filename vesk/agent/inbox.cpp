/*
 * Keeps an agent's pending messages in a file that is parsed into a vector, changed and written
 * back whole. Adding at either end goes through one locked read-change-write helper; taking the
 * first message follows the same steps itself because it can stop early and has a value to return.
 * The plain read and write functions take no lock, so code that combines them must hold it.
 */
#include "vesk/agent/inbox.h"

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "vesk/agent/store.h"
#include "vesk/util/atomic.h"
#include "vesk/util/utf8.h"

namespace vesk::agent::inbox {
namespace fs = std::filesystem;

const char* kind_name(InboxKind k) { return k == InboxKind::Interrupt ? "interrupt" : "followup"; }

void InboxMessage::describe(::vesk::record::Fields<InboxMessage>& f) {
  f.name("InboxMessage");
  f.field("kind", &InboxMessage::kind,
          ::vesk::record::variants<InboxKind>(
              {{"followup", InboxKind::Followup}, {"interrupt", InboxKind::Interrupt}}));
  f.field("text", &InboxMessage::text);
}

namespace {

// One line that does not parse fails the whole read, so a queue operation stops before its write
// and the file stays as it was.
Result<std::vector<InboxMessage>> parse(std::string_view text) {
  std::vector<InboxMessage> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(pos, lf - pos);
    // Steps past the line feed. For "a\n" the next round sees an empty rest at 2 and skips it; for
    // "a" the position becomes 2, past the size of 1, and the loop ends.
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (util::trim_white_space(line).empty()) continue;
    auto msg = ::vesk::record::read_json<InboxMessage>(line);
    if (!msg) {
      const auto& e = msg.error();
      return fail(Error::cli("parse inbox line: " + (e.message.empty() ? e.text : e.message)));
    }
    out.push_back(std::move(*msg));
  }
  return out;
}

// Runs `change` on the queue under the agent's files lock and writes the result back.
template <class F>
Result<void> rewrite(const std::string& id, F change) {
  // Held until the function returns, so no other holder can change the file between the read and
  // the write.
  auto lock = store::FilesLock::acquire(id);
  if (!lock) return fail(std::move(lock.error()));
  const fs::path path = store::inbox_path(id);
  auto msgs = read_all(path);
  if (!msgs) return fail(std::move(msgs.error()));
  change(*msgs);
  return write_all(path, *msgs);
}

}  // namespace

Result<std::vector<InboxMessage>> read_all(const fs::path& path) {
  std::error_code ec;
  if (const auto st = fs::status(path, ec); ec || !fs::exists(st))
    return std::vector<InboxMessage>{};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file sets the fail bit on `text`, not on `in`, so it passes this check and parses to
  // no messages.
  if (!in || in.bad()) {
    const int err = errno != 0 ? errno : EIO;
    return fail(Error::cli("read " + path.string() + ": " + Error::io(err).message()));
  }
  return parse(text.str());
}

Result<void> write_all(const fs::path& path, const std::vector<InboxMessage>& msgs) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::cli("mkdir inbox: " + Error::io(ec).message()));
  std::string content;
  // Serializing throws on text that is not valid UTF-8. The content is built in full before the
  // write, so such a failure leaves the file untouched.
  try {
    for (const auto& m : msgs) {
      content += "{\"kind\":";
      content += nlohmann::json(kind_name(m.kind)).dump();
      content += ",\"text\":";
      // The dump escapes line feeds inside the text, which keeps each message on one line.
      content += nlohmann::json(m.text).dump();
      content += "}\n";
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::cli(std::string("encode inbox: ") + e.what()));
  }
  if (auto w = util::atomic_write(path, content); !w) {
    return fail(Error::cli("write " + path.string() + ": " + Error::io(w.error()).message()));
  }
  return {};
}

Result<void> append(const std::string& id, InboxKind kind, const std::string& text) {
  return rewrite(id, [&](std::vector<InboxMessage>& m) { m.push_back({kind, text}); });
}

Result<void> push_front(const std::string& id, InboxKind kind, const std::string& text) {
  return rewrite(id, [&](std::vector<InboxMessage>& m) { m.insert(m.begin(), {kind, text}); });
}

Result<std::optional<InboxMessage>> pop(const std::string& id) {
  // Nothing to take from a missing file; checking first keeps a poll from creating anything.
  std::error_code ec;
  if (!fs::exists(store::inbox_path(id), ec)) return std::optional<InboxMessage>();
  auto lock = store::FilesLock::acquire(id);
  if (!lock) return fail(std::move(lock.error()));
  const fs::path path = store::inbox_path(id);
  // Read only once the lock is held; another taker may have emptied the queue since the check
  // above.
  auto msgs = read_all(path);
  if (!msgs) return fail(std::move(msgs.error()));
  if (msgs->empty()) return std::optional<InboxMessage>();
  InboxMessage first = std::move(msgs->front());
  msgs->erase(msgs->begin());
  if (auto w = write_all(path, *msgs); !w) return fail(std::move(w.error()));
  return std::optional<InboxMessage>(std::move(first));
}

bool is_empty(const std::string& id) {
  // Takes no lock, so the answer can be out of date by the time the caller acts on it.
  auto msgs = read_all(store::inbox_path(id));
  return !msgs || msgs->empty();
}

}  // namespace vesk::agent::inbox
