// Recall backends.
#include "vesk/memory/backends.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "vesk/session/files.h"
#include "vesk/session/text.h"
#include "vesk/util/atomic.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/shared_lib.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::memory::backends {
namespace {

namespace fs = std::filesystem;
namespace rd = record::detail;
using rd::Node;

// Gives nothing for a path that is not a regular file, cannot be opened or holds invalid UTF-8,
// and load then skips that entry. An empty file gives an empty string, which later fails in parse
// for want of an id.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = std::move(ss).str();
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Highest score first. The sort is stable, so hits with equal scores keep the order in which
// recall gathered them: by backend id, then by the backend's own order.
bool in_order(std::vector<MemoryHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const MemoryHit& a, const MemoryHit& b) { return a.score > b.score; });
  return true;
}

}  // namespace

// All or nothing: a known key with a value of the wrong kind rejects the whole manifest, while
// unknown keys are passed over. The type's value is not checked here; an unknown one loads, yields
// no hits in recall and is reported by health_of.
std::optional<BackendManifest> BackendManifest::parse(std::string_view text) {
  Node root;
  record::ReadError err;
  if (!rd::parse_toml(text, root, err) || root.kind != Node::Kind::map) return std::nullopt;
  BackendManifest m;
  // Presence is tracked apart from the values, so an id given as an empty string still counts as
  // given.
  bool has_id = false, has_type = false;
  for (const auto& e : root.entries) {
    const Node& v = e.value;
    if (e.key == "id" || e.key == "type") {
      if (v.kind != Node::Kind::string) return std::nullopt;
      (e.key == "id" ? m.id : m.type) = v.text;
      (e.key == "id" ? has_id : has_type) = true;
    } else if (e.key == "enabled") {
      if (v.kind != Node::Kind::boolean) return std::nullopt;
      m.enabled = v.boolean;
    } else if (e.key == "command") {
      if (v.kind != Node::Kind::string) return std::nullopt;
      m.command = v.text;
    } else if (e.key == "args") {
      if (v.kind != Node::Kind::sequence) return std::nullopt;
      for (const Node& a : v.items) {
        if (a.kind != Node::Kind::string) return std::nullopt;
        m.args.push_back(a.text);
      }
    } else if (e.key == "paths" || e.key == "scope_weights") {
      if (v.kind != Node::Kind::map) return std::nullopt;
      for (const auto& p : v.entries) {
        if (e.key == "paths") {
          if (p.value.kind != Node::Kind::string) return std::nullopt;
          m.paths[p.key] = p.value.text;
        } else {
          // The range is checked before the narrowing cast, which would otherwise wrap: 4294967296
          // would turn into a weight of 0.
          if (p.value.kind != Node::Kind::integer || p.value.integer < 0 ||
              p.value.integer > 0xffffffffLL) {
            return std::nullopt;
          }
          m.scope_weights[p.key] = static_cast<std::uint32_t>(p.value.integer);
        }
      }
    }
  }
  if (!has_id || !has_type) return std::nullopt;
  return m;
}

BackendHealth BackendHealth::up(const BackendManifest& m, std::string detail) {
  return {m.id, m.type, std::move(detail), true};
}
BackendHealth BackendHealth::down(const BackendManifest& m, std::string detail) {
  return {m.id, m.type, std::move(detail), false};
}

std::expected<void, std::error_code> ensure_default_manifests(const fs::path& root) {
  const fs::path dir = paths::backends_dir(root);
  std::error_code ec;
  if (auto made = util::make_private_dirs(dir); !made) return made;
  const fs::path file = dir / "local.toml";
  const auto st = fs::status(file, ec);
  // Whatever an existing local.toml contains is kept, so an edit such as enabled = false survives
  // later loads.
  if (!ec && fs::exists(st)) return {};
  return session::files::replace(file, kDefaultManifest);
}

// Failing to write the default manifest does not stop the load; whatever can be listed is still
// read. Disabled manifests are returned too, and callers filter them.
std::vector<BackendManifest> load(const fs::path& root, const config::MemoryConfig& config) {
  (void)ensure_default_manifests(root);
  bool ok = false;
  const auto entries = list_entries(paths::backends_dir(root), ok);
  std::vector<BackendManifest> out;
  for (const fs::path& p : entries) {
    auto text = read_text(p);
    // A file that cannot be read or parsed drops out alone, so one broken manifest does not hide
    // the others.
    if (!text) continue;
    auto m = BackendManifest::parse(*text);
    if (!m) continue;
    // The configuration has the last word in both directions: it can switch off an enabled
    // manifest or switch on a disabled one.
    if (auto it = config.backends.find(m->id); it != config.backends.end()) {
      m->enabled = it->second.enabled;
    }
    out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BackendManifest& a, const BackendManifest& b) { return a.id < b.id; });
  return out;
}

// The limit is applied to the merged list, since one backend may hold all the best hits. With a
// limit of 5, a database and a command may each give 5; the 10 are sorted together and cut to 5.
std::vector<MemoryHit> recall(const fs::path& root, const config::MemoryConfig& config,
                              std::string_view query, std::size_t limit) {
  std::vector<MemoryHit> all;
  for (const BackendManifest& m : load(root, config)) {
    if (!m.enabled) continue;
    std::vector<MemoryHit> got;
    if (m.type == "fts") {
      got = fts::recall(m, query, limit);
    } else if (m.type == "local") {
      got = memory::recall::rank_for_query(memory::recall::recall(root), query);
    } else if (m.type == "command") {
      got = command::recall(m, query, limit);
    }
    for (auto& h : got) all.push_back(std::move(h));
  }
  in_order(all);
  if (all.size() > limit) all.resize(limit);
  return all;
}

// Only the "local" branch reads the root, which is why fts::recall can pass an empty one. For a
// command, healthy means just that one is named; the program is not looked up or started.
BackendHealth health_of(const fs::path& root, const BackendManifest& m) {
  std::error_code ec;
  if (m.type == "fts") {
    const auto db = m.paths.find("db");
    if (db == m.paths.end()) return BackendHealth::down(m, "missing paths.db");
    if (!fs::exists(db->second, ec))
      return BackendHealth::down(m, fmt::format("missing {}", db->second));
    return BackendHealth::up(m, fmt::format("db: {}", db->second));
  }
  if (m.type == "command") {
    if (!m.command) return BackendHealth::down(m, "missing command");
    return BackendHealth::up(m, fmt::format("command: {}", *m.command));
  }
  if (m.type == "local") {
    const fs::path notes = paths::notes_dir(root);
    if (fs::is_directory(notes, ec))
      return BackendHealth::up(m, fmt::format("notes: {}", notes.string()));
    return BackendHealth::down(m, fmt::format("missing {}", notes.string()));
  }
  return BackendHealth::down(m, "unsupported backend type");
}

std::vector<BackendHealth> health(const fs::path& root, const config::MemoryConfig& config) {
  std::vector<BackendHealth> out;
  // Covers disabled backends as well, unlike recall.
  for (const BackendManifest& m : load(root, config)) out.push_back(health_of(root, m));
  return out;
}

namespace fts {

// The quotes make full-text search take each word as a plain string, so a word such as OR is not
// read as an operator. For example, foo-bar OR -- becomes "foobar" "OR": the hyphen goes, and the
// last word has nothing left.
std::string match_expr(std::string_view query) {
  std::vector<std::string> words;
  for (std::string_view w : session::text::split_ws(query)) {
    std::string kept;
    // Ill-formed bytes become U+FFFD, which is neither a letter nor a number: they are dropped.
    const std::string valid = util::to_utf8_lossy(w);
    for (std::size_t i = 0; i < valid.size();) {
      const std::size_t start = i;
      // The call moves i past one code point, so start to i spans all its bytes and a multi-byte
      // letter is copied whole.
      const char32_t c = util::next_code_point(valid, i);
      if (util::is_number(c) || util::is_alphabetic(c)) kept.append(valid, start, i - start);
    }
    if (!kept.empty()) words.push_back('"' + kept + '"');
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

// Unescaped, "?" would begin the URI's parameters, "#" its fragment, and "%" an escape. The path
// /a b/50%.db gives file:/a%20b/50%25.db?immutable=1. The immutable flag makes SQLite skip locking
// and change detection, so the file must not change while it is being read.
std::string immutable_uri(const fs::path& db) {
  std::string out = "file:";
  for (char c : util::to_utf8_lossy(db.native())) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '#':
        out += "%23";
        break;
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3f";
        break;
      default:
        out += c;
    }
  }
  out += "?immutable=1";
  return out;
}

// SQLite, opened the first time a database backend is queried rather than linked: linked, it
// is over a megabyte of every copy of the program, and only recall from such a backend uses it.
struct SqliteApi {
  // The types come from the SQLite header through decltype, so signatures stay in step with it
  // without creating a link-time reference to the functions.
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close) close;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_column_type) column_type;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_finalize) finalize;
};

// The static runs the load once per process, on the first call, even when several threads arrive
// together. The chain of && makes a single missing symbol fail the whole table, so callers need
// only test for null.
const SqliteApi* sqlite_api() {
  static const auto loaded = util::shared_lib::load<SqliteApi>(
      "libsqlite3.so.0", [](const util::shared_lib::Resolver& r, SqliteApi& a) {
        return r("sqlite3_open_v2", a.open_v2) && r("sqlite3_close", a.close) &&
               r("sqlite3_prepare_v2", a.prepare_v2) && r("sqlite3_bind_text", a.bind_text) &&
               r("sqlite3_bind_int64", a.bind_int64) && r("sqlite3_step", a.step) &&
               r("sqlite3_column_type", a.column_type) && r("sqlite3_column_text", a.column_text) &&
               r("sqlite3_column_bytes", a.column_bytes) && r("sqlite3_finalize", a.finalize);
      });
  return loaded.get(nullptr);
}

std::vector<Row> run_query(const fs::path& db, std::string_view expr, std::int64_t limit) {
  // Without the library there is nothing to query: no rows, as from a database that does not open.
  const SqliteApi* sql = sqlite_api();
  if (sql == nullptr) return {};
  sqlite3* handle = nullptr;
  const std::string uri = immutable_uri(db);
  std::vector<Row> rows;
  if (sql->open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must still be closed; closing
    // a null one does nothing.
    sql->close(handle);
    return {};
  }
  sqlite3_stmt* stmt = nullptr;
  // Each step runs only if the one before succeeded, so nothing is bound to a statement that
  // failed to prepare. SQLITE_TRANSIENT has SQLite take its own copy of the expression.
  bool ok = sql->prepare_v2(handle, kSql.data(), static_cast<int>(kSql.size()), &stmt, nullptr) ==
                SQLITE_OK &&
            sql->bind_text(stmt, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT) ==
                SQLITE_OK &&
            sql->bind_int64(stmt, 2, limit) == SQLITE_OK;
  while (ok) {
    const int step = sql->step(stmt);
    if (step == SQLITE_DONE) break;
    // Any result other than a row or the end is a failure, and rows already collected are then
    // discarded rather than returned as a partial answer.
    if (step != SQLITE_ROW) {
      ok = false;
      break;
    }
    // Rows whose id or body is not text do not read as rows at all: the whole result goes.
    if (sql->column_type(stmt, 0) != SQLITE_TEXT || sql->column_type(stmt, 1) != SQLITE_TEXT) {
      ok = false;
      break;
    }
    auto col = [&](int i) {
      // The text is fetched before its byte count, so the count refers to the UTF-8 form. Using
      // the count rather than a terminator keeps embedded zero bytes.
      const auto* p = reinterpret_cast<const char*>(sql->column_text(stmt, i));
      return util::to_utf8_lossy(
          std::string_view(p, static_cast<std::size_t>(sql->column_bytes(stmt, i))));
    };
    rows.push_back({col(0), col(1)});
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one open. After a failed prepare it is null, which finalize accepts.
  sql->finalize(stmt);
  sql->close(handle);
  if (!ok) return {};
  return rows;
}

std::vector<MemoryHit> recall(const BackendManifest& m, std::string_view query, std::size_t limit) {
  if (session::text::trim(query).empty()) return {};
  // Expects a manifest of type "fts": for that type, being healthy guarantees a "db" path, so the
  // at() below cannot throw.
  if (!health_of({}, m).ok) return {};
  const std::string db = m.paths.at("db");
  const std::string expr = match_expr(query);
  // A query of punctuation alone, such as "--", leaves no words, so the database is not opened.
  if (expr.empty()) return {};
  const auto w = m.scope_weights.find("fts_hit");
  const std::uint32_t base = w == m.scope_weights.end() ? 40 : w->second;
  std::vector<MemoryHit> hits;
  const auto rows =
      run_query(db, expr, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The score falls by one per rank: with the default base of 40, the first three rows get 40,
    // 39 and 38, and from index 40 on all get 0. The test keeps the unsigned subtraction from
    // wrapping.
    const std::uint32_t score = i >= base ? 0 : base - static_cast<std::uint32_t>(i);
    hits.push_back({rows[i].id, rows[i].body, "fts_hit", score});
  }
  return hits;
}

}  // namespace fts

namespace command {

std::vector<MemoryHit> recall(const BackendManifest& m, std::string_view query, std::size_t limit) {
  if (!m.command) return {};
  rt::Command cmd;
  cmd.argv.push_back(*m.command);
  for (const std::string& a : m.args) {
    std::string arg;
    std::size_t pos = 0;
    // The step of 7 is the length of "{query}". The search goes on in the template, not in the
    // inserted text, so a query that itself contains "{query}" is not expanded again. With the
    // query x y, the argument q={query}! becomes the single argument q=x y!.
    for (std::size_t at; (at = a.find("{query}", pos)) != std::string::npos; pos = at + 7) {
      arg.append(a, pos, at - pos);
      arg += query;
    }
    arg.append(a, pos);
    cmd.argv.push_back(std::move(arg));
  }
  auto r = rt::run(cmd);
  // A program that cannot be run or reports failure contributes nothing, even if it printed some
  // lines.
  if (!r || !r->status.success()) return {};
  const std::string out = util::to_utf8_lossy(r->out);
  std::vector<MemoryHit> hits;
  std::size_t pos = 0;
  while (pos < out.size() && hits.size() < limit) {
    std::size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The id uses the count before the push, so ids run from 0: ext-0, ext-1 for a manifest named
    // ext. All lines score 40, level with the first database row at its default base, and the
    // stable sort in recall keeps them in printed order.
    hits.push_back({fmt::format("{}-{}", m.id, hits.size()), std::move(line), "external", 40});
    if (end == std::string::npos) break;
    // When the output ends in a line feed, this reaches its size and the loop stops without an
    // extra empty hit: "a\r\nb\n" gives just a and b.
    pos = end + 1;
  }
  return hits;
}

}  // namespace command

}  // namespace vesk::memory::backends
