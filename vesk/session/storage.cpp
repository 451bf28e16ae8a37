// Session files on disk.
#include "vesk/session/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "vesk/session/files.h"
#include "vesk/session/session_file.h"
#include "vesk/session/text.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/trash.h"
#include "vesk/util/utf8.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;

// The common first step of loading and listing. A path that is not a regular file, text that
// cannot be read and text that does not parse all end as nullopt, so callers cannot tell them
// apart. is_regular_file follows links, so a link to a session file is accepted.
std::optional<SessionFile> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = util::read_utf8_file(path);
  if (!text) return std::nullopt;
  return storage::io::parse_session_raw(path, *text);
}

// Changes A to Z and nothing else. Bytes of multi-byte UTF-8 characters lie outside that range and
// pass through, so the text stays valid, but "É" and "é" remain different in a title search.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_trim(std::string_view s) {
  // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
  // return.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Returns the path along with the session, so that a caller can save into the folder the session
// came from. The two messages separate an id with no file from a file that does not load.
Result<std::pair<fs::path, Session>> resolve_and_load(std::string_view id) {
  auto path = resolve_session_path(id);
  if (!path) return fail(Error::config(fmt::format("session not found: {}", id)));
  auto s = load_from_file(*path);
  if (!s) return fail(Error::config(fmt::format("cannot load session: {}", id)));
  return std::pair{std::move(*path), std::move(*s)};
}

// The shared path of tag and rename: load, apply the change once, save into the same folder, so an
// archived session stays archived. The save writes a .toml file even if a .json or .yaml one was
// loaded; the old file remains, and session_path prefers the new one.
Result<void> change_and_save(std::string_view id, const std::function<void(Session&)>& change) {
  auto found = resolve_and_load(id);
  if (!found) return fail(found.error());
  auto& [path, s] = *found;
  if (!path.has_parent_path()) return fail(Error::config("invalid session path"));
  change(s);
  if (auto r = save_to_dir(s, path.parent_path()); !r) return fail(r.error().to_error());
  return {};
}

}  // namespace

std::optional<fs::path> sessions_dir() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "sessions";
}

std::optional<fs::path> archived_dir() {
  auto dir = sessions_dir();
  if (!dir) return std::nullopt;
  return *dir / "archived";
}

fs::path session_path(const fs::path& dir, std::string_view id) {
  // The order matters: once a .yaml or .json session has been saved again as .toml, the newer file
  // must be found first.
  for (const char* ext : {".toml", ".yaml", ".json"}) {
    fs::path p = dir / (std::string(id) + ext);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still claims its name here. An
    // entry whose status cannot be read is passed over.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) return p;
  }
  return dir / (std::string(id) + ".toml");
}

std::optional<fs::path> resolve_session_path(std::string_view id) {
  for (const auto& dir : {sessions_dir(), archived_dir()}) {
    // Both folders derive from the home directory, so if one is unknown the other is too.
    if (!dir) return std::nullopt;
    fs::path p = session_path(*dir, id);
    std::error_code ec;
    // session_path falls back to a .toml path that may not exist, so existence is tested again
    // before moving on to the archive. With the id in both folders, the sessions directory wins.
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

SaveResult save_to_dir(const Session& s, const fs::path& dir) {
  if (auto made = util::make_private_dirs(dir); !made)
    return std::unexpected(SaveError{made.error(), made.error().message(), false});
  auto text = to_toml(SessionFile::from_session(s));
  if (!text) {
    // The flag set to true marks a refusal by the writer, whose own message is shown; the other
    // two failures carry the system's error.
    return std::unexpected(
        SaveError{std::make_error_code(std::errc::invalid_argument), text.error(), true});
  }
  if (auto w = files::replace(dir / (s.id() + ".toml"), *text); !w) {
    return std::unexpected(SaveError{w.error(), w.error().message(), false});
  }
  return {};
}

std::optional<Session> load_from_file(const fs::path& path) {
  auto f = read_file(path);
  if (!f) return std::nullopt;
  return std::move(*f).to_session();
}

std::optional<SessionListing> read_listing(const fs::path& path) {
  auto f = read_file(path);
  if (!f) return std::nullopt;
  // Filled by position, in the order SessionListing declares its fields. title, tag and
  // forked_from share a type, so swapping them would still compile. The nullopt stands for the
  // modification time, which is set below if it can be read.
  SessionListing l{f->id, f->title, f->tag, f->workdir, f->forked_from, std::nullopt, f->archived};
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (!ec) l.modified = t;
  return l;
}

std::vector<std::pair<std::string, fs::path>> list_sessions(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A directory that cannot be opened sets ec and gives an empty list; an error part way ends the
  // walk and keeps what was found.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    // The match is case-sensitive, so "s-3.TOML" is skipped. The "archived" folder has no
    // extension and drops out here as well.
    if (ext != ".toml" && ext != ".yaml" && ext != ".json") continue;
    const std::string name = p.filename().string();
    // Temporary files left by an interrupted save must not show up as sessions.
    if (!util::is_valid_utf8(name) || files::is_leftover_temp(p)) continue;
    out.emplace_back(p.stem().string(), p);
  }
  // Byte order is not numeric order: "s-9" comes before "s-10" because '9' is greater than '1'.
  // For ids with the same number of digits the largest comes first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

std::vector<SessionListing> list_sessions_filtered(const SessionFilter& filter) {
  std::vector<SessionListing> rows;
  auto collect = [&](const std::optional<fs::path>& dir, bool archived) {
    if (!dir) return;
    for (const auto& [id, path] : list_sessions(*dir)) {
      if (auto l = read_listing(path)) {
        // The folder decides, not the flag stored in the file: a file in the sessions directory
        // that says archived = true is listed as not archived.
        l->archived = archived;
        rows.push_back(std::move(*l));
      }
    }
  };
  if (!platform::home_dir()) return rows;
  collect(sessions_dir(), false);
  if (filter.include_archived) collect(archived_dir(), true);
  // A row without a modification time is ranked as if last changed in 1970.
  const auto time_of = [](const SessionListing& l) {
    return l.modified.value_or(
        fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{}));
  };
  // Stable, so rows with equal times keep the order in which they were collected: ids descending,
  // the sessions directory ahead of the archive.
  std::stable_sort(rows.begin(), rows.end(), [&](const SessionListing& a, const SessionListing& b) {
    return time_of(a) > time_of(b);
  });
  const std::optional<std::string> q =
      filter.query ? std::optional(text::lower(*filter.query)) : std::nullopt;
  std::vector<SessionListing> out;
  for (auto& r : rows) {
    // The tag must match exactly, so "work" does not find "Work", while the query below ignores
    // case. An untagged session fails any tag filter.
    if (filter.tag && (!r.tag || *r.tag != *filter.tag)) continue;
    if (q) {
      // One field containing the query is enough. An empty query is found in any string and so
      // filters nothing.
      const bool hit = text::lower(r.id).find(*q) != std::string::npos ||
                       text::lower(r.title.value_or("")).find(*q) != std::string::npos ||
                       text::lower(r.tag.value_or("")).find(*q) != std::string::npos ||
                       text::lower(r.workdir).find(*q) != std::string::npos;
      if (!hit) continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<fs::path> resolve_by_title(std::string_view text) {
  const std::string needle = ascii_lower(ascii_trim(text));
  // An empty needle would be found in any title, so a blank text must stop here.
  if (needle.empty() || !platform::home_dir()) return std::nullopt;
  struct Hit {
    bool exact;
    fs::file_time_type modified;
    fs::path path;
  };
  std::vector<Hit> hits;
  const auto epoch = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
  for (const auto& dir : {sessions_dir(), archived_dir()}) {
    if (!dir) continue;
    for (const auto& [id, path] : list_sessions(*dir)) {
      auto l = read_listing(path);
      if (!l) continue;
      const std::string title = ascii_lower(l->title.value_or(""));
      if (title.find(needle) == std::string::npos) continue;
      hits.push_back({title == needle, l->modified.value_or(epoch), path});
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.modified > b.modified; });
  // The second sort decides first. Being stable, it moves exact titles to the front and keeps
  // newest first within each group. For "fix bug", a title "fix bug" changed 50 seconds ago beats
  // "Fix bug in parser" changed 10 seconds ago.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.exact && !b.exact; });
  if (hits.empty()) return std::nullopt;
  return hits.front().path;
}

Result<void> tag_session(std::string_view id, std::optional<std::string> tag) {
  // An empty optional removes the tag. Moving out of the capture relies on change_and_save calling
  // the function no more than once.
  return change_and_save(id, [&](Session& s) { s.tag = std::move(tag); });
}

Result<void> rename_session(std::string_view id, std::string title) {
  return change_and_save(id, [&](Session& s) { s.set_title(std::move(title)); });
}

Result<Session> fork_session(std::string_view id) {
  auto found = resolve_and_load(id);
  if (!found) return fail(found.error());
  Session& src = found->second;
  // The fork goes to the sessions directory even if its source is archived, and the archived flag
  // is not carried over.
  auto dir = sessions_dir();
  if (!dir) return fail(Error::config("cannot determine home directory"));
  Session fork = Session::create(src.workdir());
  // Takes the messages out of the loaded copy, which is not saved again, so the source file keeps
  // its own.
  fork.messages_mut() = std::move(src.messages_mut());
  fork.set_title(src.title());
  fork.tag = src.tag;
  fork.branch = src.branch;
  fork.provider = src.provider;
  fork.model = src.model;
  fork.forked_from = src.id();
  if (auto r = save_to_dir(fork, *dir); !r) return fail(r.error().to_error());
  return fork;
}

Result<void> delete_session(std::string_view id) {
  auto path = resolve_session_path(id);
  if (!path) return fail(Error::config(fmt::format("session not found: {}", id)));
  // Moves just the file that was resolved. If s-8.toml and s-8.json both exist, the .json one
  // remains and is what the id resolves to next.
  return util::move_to_trash(*path);
}

Result<void> archive_session(std::string_view id) {
  auto dir = sessions_dir();
  auto target_dir = archived_dir();
  if (!dir || !target_dir) return fail(Error::config("cannot determine home directory"));
  // Looks in the sessions directory alone, so an id that is already archived reports "session not
  // found".
  const fs::path source = session_path(*dir, id);
  std::error_code ec;
  if (!fs::exists(source, ec)) return fail(Error::config(fmt::format("session not found: {}", id)));
  if (auto made = util::make_private_dirs(*target_dir); !made) return fail(Error::io(made.error()));
  const fs::path target = session_path(*target_dir, id);
  auto s = load_from_file(source);
  if (!s) {
    // A file that does not load cannot have its flag set, so it is moved with its bytes unchanged.
    fs::rename(source, target, ec);
    if (ec) return fail(Error::io(ec));
    return {};
  }
  s->archived = true;
  // The archived copy is written before the source goes to the trash, so a failure between the two
  // steps leaves two files rather than none.
  if (auto r = save_to_dir(*s, *target_dir); !r) return fail(r.error().to_error());
  if (source != target && fs::exists(source, ec)) return util::move_to_trash(source);
  return {};
}

}  // namespace vesk::session
