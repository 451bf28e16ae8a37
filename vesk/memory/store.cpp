// Notes, recall, captured turns and compactions.
#include "vesk/memory/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "vesk/session/files.h"
#include "vesk/session/text.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/utf8.h"

namespace vesk::memory {
namespace {

namespace fs = std::filesystem;
namespace rd = record::detail;
using rd::Node;

// Keeps memory as small TOML files in four directories below one root. Notes are read into Note,
// weighted by scope into hits and ranked against a query; finished turns are redacted and stored
// under a free number; compactions name the turn files they consumed, and distilled_filenames
// collects those names again. Failures to write come back as error values, while recall and
// distilled_filenames pass over files they cannot read. The directories must exist before anything
// is written, which is the work of paths::ensure_dirs.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

std::expected<std::string, std::error_code> read_utf8(const fs::path& path) {
  std::error_code ec;
  // Tested first because opening a directory as a stream can succeed on Linux and fail only at the
  // read.
  if (fs::is_directory(path, ec))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  // The stream need not set errno, and a zero would make an error code that means success, hence
  // the fallback.
  if (!in) return std::unexpected(errno ? errno_code() : std::make_error_code(std::errc::io_error));
  std::ostringstream ss;
  // An empty file sets the fail bit on `ss`, not on `in`, so it reads as empty text and not as an
  // error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::string text = std::move(ss).str();
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

// Returns a pointer into `n`, valid only while that node lives unchanged, or null when the key is
// absent.
const Node* member(const Node& n, std::string_view key) {
  for (const auto& e : n.entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// A TOML basic string with the escapes a multi-line one needs too.
std::string escape_basic(std::string_view s, bool multiline) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      // Escaped in multi-line strings too, so three quotes in the text cannot close the string.
      out += "\\\"";
    } else if (multiline &&
               (c == '\t' || c == '\n' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))) {
      out += static_cast<char>(c);
    } else if (!multiline && c == '\t') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// `ok` tells only whether the directory could be opened; a missing one gives an empty list. The
// order is that of the file system, so callers must not rely on it. Temporary files left by an
// interrupted write are filtered out here for all callers.
std::vector<fs::path> list_entries(const fs::path& dir, bool& ok) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  ok = !ec;
  for (; !ec && it != end; it.increment(ec)) {
    if (!session::files::is_leftover_temp(it->path())) out.push_back(it->path());
  }
  return out;
}

namespace paths {

fs::path notes_dir(const fs::path& root) { return root / "notes"; }
fs::path turns_dir(const fs::path& root) { return root / "turns"; }
fs::path compactions_dir(const fs::path& root) { return root / "compactions"; }
fs::path backends_dir(const fs::path& root) { return root / "backends"; }

// Stops at the first failure and leaves the directories made so far in place.
std::expected<void, std::error_code> ensure_dirs(const fs::path& root) {
  for (const fs::path& d :
       {notes_dir(root), turns_dir(root), compactions_dir(root), backends_dir(root)}) {
    std::error_code ec;
    if (auto made = util::make_private_dirs(d); !made) return made;
    // Success has to mean that a directory is there, so anything else under that name becomes an
    // error.
    if (!fs::is_directory(d, ec))
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace paths

// Has three outcomes: an error when the file cannot be read or is not UTF-8, an empty Note when
// the text is no valid note, and otherwise the note. recall skips the first but turns the second
// into an empty hit of weight 40.
std::expected<Note, std::error_code> Note::read(const fs::path& path) {
  auto text = read_utf8(path);
  if (!text) return std::unexpected(text.error());
  Node root;
  record::ReadError err;
  if (!rd::parse_toml(*text, root, err) || root.kind != Node::Kind::map) return Note{};
  Note n;
  // False means missing though required, or not a string. An optional key that is absent leaves
  // `out` empty and passes.
  auto str = [&](const char* key, std::string& out, bool required) {
    const Node* v = member(root, key);
    if (v == nullptr) return !required;
    if (v->kind != Node::Kind::string) return false;
    out = v->text;
    return true;
  };
  if (!str("id", n.id, true) || !str("scope", n.scope, true) || !str("created", n.created, true) ||
      !str("body", n.body, false)) {
    return Note{};
  }
  if (const Node* tags = member(root, "tags")) {
    if (tags->kind != Node::Kind::sequence) return Note{};
    for (const Node& t : tags->items) {
      // One tag that is not a string discards the whole note, including the fields already read.
      if (t.kind != Node::Kind::string) return Note{};
      n.tags.push_back(t.text);
    }
  }
  return n;
}

std::expected<std::string, std::string> Note::to_toml() const {
  std::string err, id_t, scope_t, tags_t, created_t, body_t;
  if (!rd::toml_string(id, id_t, err) || !rd::toml_string(scope, scope_t, err) ||
      !rd::toml_string_list(tags, tags_t, err) || !rd::toml_string(created, created_t, err) ||
      !rd::toml_string(body, body_t, err)) {
    return std::unexpected(err);
  }
  return fmt::format("id = {}\nscope = {}\ntags = {}\ncreated = {}\nbody = {}\n", id_t, scope_t,
                     tags_t, created_t, body_t);
}

// The id is the file name, so writing a second note with the same id replaces the first. The
// message from to_toml is dropped for a general error code.
std::expected<void, std::error_code> Note::write(const fs::path& dir) const {
  auto text = to_toml();
  if (!text) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return session::files::replace(dir / (id + ".toml"), *text);
}

namespace recall {

// Compared exactly and with case; any other scope, the empty one included, weighs 40.
std::uint32_t scope_weight(std::string_view scope) {
  if (scope == "explicit_note") return 100;
  if (scope == "manifest_route") return 90;
  if (scope == "project") return 80;
  if (scope == "global") return 50;
  return 40;
}

std::vector<MemoryHit> recall(const fs::path& root) {
  std::vector<MemoryHit> hits;
  bool ok = false;
  for (const fs::path& p : list_entries(paths::notes_dir(root), ok)) {
    auto note = Note::read(p);
    if (!note) continue;
    hits.push_back({note->id, note->body, note->scope, scope_weight(note->scope)});
  }
  // Notes of equal weight stay in directory order, which is not fixed.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const MemoryHit& a, const MemoryHit& b) { return a.score > b.score; });
  return hits;
}

// Takes the hits by value, so the caller's cached list keeps its scores however often it is
// ranked.
std::vector<MemoryHit> rank_for_query(std::vector<MemoryHit> hits, std::string_view query) {
  std::vector<std::string> words;
  for (std::string_view w : session::text::split_ws(query))
    words.push_back(session::text::lower(w));
  // A blank query returns the input as it came, without sorting or filtering.
  if (words.empty()) return hits;
  std::vector<MemoryHit> kept;
  for (auto& h : hits) {
    // Query words contain no white space, so joining with spaces keeps a word from matching across
    // two fields.
    const std::string hay = session::text::lower(h.id + " " + h.scope + " " + h.body);
    const std::string body = session::text::lower(h.body);
    std::uint32_t matched = 0;
    bool in_body = false;
    for (const auto& w : words) {
      // Counts query words, not occurrences: a word typed twice counts twice, one found twice in
      // the note counts once.
      if (hay.find(w) != std::string::npos) ++matched;
      if (body.find(w) != std::string::npos) in_body = true;
    }
    h.score += 10 * matched;
    // A hit that starts at its scope weight passes with any match, since 10 points lift it above.
    // The body test matters for hits that start lower: a score of 3 in a scope of weight 40
    // reaches only 13 with one match, and stays only if the word is in the body.
    if (h.score > scope_weight(h.scope) || in_body) kept.push_back(std::move(h));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const MemoryHit& a, const MemoryHit& b) { return a.score > b.score; });
  return kept;
}

}  // namespace recall

namespace privacy {

std::string redact(std::string_view text) {
  std::string out(text);
  const auto home = platform::home_dir();
  if (!home) return out;
  const std::string h = home->native();
  // An empty home would be found at every position and the loop below would never advance.
  if (h.empty() || !util::is_valid_utf8(h)) return out;
  std::string result;
  std::size_t pos = 0;
  // Continues behind each match, so with home /home/u the text "/home/u/a /home/u/b" becomes "~/a
  // ~/b".
  for (std::size_t at; (at = out.find(h, pos)) != std::string::npos; pos = at + h.size()) {
    result.append(out, pos, at - pos);
    result += '~';
  }
  result.append(out, pos);
  return result;
}

}  // namespace privacy

namespace capture {

// TOML drops the line end right after the opening quotes, but the one before the closing quotes
// belongs to the value.
std::string turn_text(std::string_view session_id, std::uint64_t n, std::string_view body) {
  return fmt::format("session = \"{}\"\nn = {}\nbody = \"\"\"\n{}\n\"\"\"\n", session_id, n, body);
}

// Returns the number actually used, which is `n` or the next free one above it: with 0 and 1
// taken, asking for 0 gives 2. The directory must already exist.
std::expected<std::uint64_t, std::error_code> capture_turn(const fs::path& dir,
                                                           std::string_view session_id,
                                                           std::uint64_t n, std::string_view text) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const std::string body = privacy::redact(text);
  // Together with the process id this keeps temporary names apart between threads and between
  // processes.
  static std::atomic<unsigned> counter{0};
  for (std::uint64_t m = n;; ++m) {
    const fs::path target = dir / fmt::format("{}-{}.toml", session_id, m);
    // Looks at the name itself without following links, so a dangling link also counts as taken.
    // The type is tested before `ec` because a missing file may set `ec` too.
    const auto st = fs::symlink_status(target, ec);
    if (st.type() != fs::file_type::not_found) {
      if (ec) return std::unexpected(ec);
      continue;
    }
    // Written whole beside the target, then linked in: link(2) refuses a taken name, so a turn
    // that another writer took meanwhile moves on to the next number instead of replacing it.
    const fs::path temp =
        dir / fmt::format(".{}.tmp.{}.{}", target.filename().string(), ::getpid(), counter++);
    // O_EXCL refuses an existing file, and mode 0600 leaves the turn readable by its owner only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_code());
    // Built anew in each round because the text contains the number being tried.
    const std::string content = turn_text(session_id, m, body);
    std::string_view rest = content;
    std::error_code failure;
    while (!rest.empty()) {
      // write may take only part of the data, so the loop goes on with the rest; an interrupted
      // call is simply repeated.
      const ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = errno_code();
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    // A late write error can surface at close, so it counts as a failure, but it does not hide an
    // earlier one.
    if (::close(fd) != 0 && !failure) failure = errno_code();
    const bool linked = !failure && ::link(temp.c_str(), target.c_str()) == 0;
    // Saved at once, since the unlink below may change errno.
    const int link_errno = errno;
    // A taken name is no failure: nothing is returned in this round, and the loop tries the next
    // number.
    if (!failure && !linked && link_errno != EEXIST)
      failure = std::error_code(link_errno, std::generic_category());
    ::unlink(temp.c_str());
    if (failure) return std::unexpected(failure);
    if (linked) return m;
  }
}

}  // namespace capture

namespace compact {

// The consumed names are single-line strings, in which a line break must be escaped; the summary
// is a multi-line one and keeps its line breaks.
std::string compaction_text(std::uint64_t stamp, std::string_view summary,
                            const std::vector<std::string>& consumed) {
  std::string list;
  for (std::size_t i = 0; i < consumed.size(); ++i) {
    if (i > 0) list += ", ";
    list += '"' + escape_basic(consumed[i], false) + '"';
  }
  return fmt::format(
      "stamp = {}\nsource_turns = {}\nconsumed = [{}]\nsummary = \"\"\"\n{}\n\"\"\"\n", stamp,
      consumed.size(), list, escape_basic(summary, true));
}

// The stamp is the file name, so a second compaction with the same stamp replaces the first.
std::expected<fs::path, std::error_code> write_compaction(
    const fs::path& dir, std::uint64_t stamp, std::string_view summary,
    const std::vector<std::string>& consumed) {
  const fs::path path = dir / fmt::format("{}.toml", stamp);
  if (auto w = session::files::replace(path, compaction_text(stamp, summary, consumed)); !w) {
    return std::unexpected(w.error());
  }
  return path;
}

// Merges the consumed lists of all compactions into one set, so a turn named in several appears
// once. A missing directory gives an empty set.
std::set<std::string> distilled_filenames(const fs::path& dir) {
  std::set<std::string> names;
  bool ok = false;
  for (const fs::path& p : list_entries(dir, ok)) {
    auto text = read_utf8(p);
    if (!text) continue;
    Node root;
    record::ReadError err;
    // A file that is not valid TOML is passed over, so it does not hide the names held by the
    // others.
    if (!rd::parse_toml(*text, root, err) || root.kind != Node::Kind::map) continue;
    const Node* consumed = member(root, "consumed");
    if (consumed == nullptr || consumed->kind != Node::Kind::sequence) continue;
    for (const Node& n : consumed->items) {
      if (n.kind == Node::Kind::string) names.insert(n.text);
    }
  }
  return names;
}

}  // namespace compact

}  // namespace vesk::memory
