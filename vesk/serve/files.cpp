// The files API: confined reads, lists and writes, and their HTTP routes.
#include "vesk/serve/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "vesk/serve/body.h"
#include "vesk/serve/transport.h"
#include "vesk/util/error.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::serve::files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errno_text(int e) { return Error::io(e).message(); }

constexpr const char* kEscapes = "Path escapes workdir";
// The kernel reads a path up to its first NUL, so a client path holding one would name one
// file and open another.
constexpr const char* kHoldsNul = "path holds a NUL character";

// Whether the kernel lacked openat2 once: it is not asked again.
std::atomic<bool> no_openat2{false};

// `rel` opened from `dir` one component at a time, no link followed: the fallback where the
// kernel has no openat2. `rel` comes from a canonical path, so a link met here was swapped in
// after the check and is refused rather than followed.
int open_each(int dir, const fs::path& rel, int flags) {
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    if (c.empty() || c == ".") continue;
    if (c == ".." || c.has_root_directory()) {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(c.string());
  }
  if (parts.empty()) return ::openat(dir, ".", flags | O_CLOEXEC);
  rt::Fd cur(::dup(dir));
  if (cur.get() < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    rt::Fd next(
        ::openat(cur.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    cur = std::move(next);
  }
  return ::openat(cur.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// `rel` opened beneath the directory `dir`: every component is resolved from `dir` by the
// kernel and none may leave it, so a directory swapped for a link mid-path cannot carry the
// open outside. Fails with errno set (EXDEV or ELOOP for a way out).
int open_beneath(int dir, const fs::path& rel, int flags) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    const std::string path = rel.empty() ? std::string(".") : rel.string();
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_each(dir, rel, flags);
}

std::string open_error_text(int e) {
  return e == EXDEV || e == ELOOP ? std::string(kEscapes) : errno_text(e);
}

// The serve root opened, and `target` (canonical, checked to lie inside it) as a path
// relative to it: the two halves every open beneath the root needs.
struct Beneath {
  rt::Fd root;
  fs::path rel;
};

std::expected<Beneath, std::string> beneath(const tool::RemoteFs& remote, const fs::path& target) {
  std::error_code ec;
  const fs::path base = fs::canonical(remote.root, ec);
  if (ec) return std::unexpected("cwd: " + Error::io(ec).message());
  rt::Fd root(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected("cwd: " + errno_text(errno));
  fs::path rel = target.lexically_relative(base);
  if (rel.empty() && target != base) return std::unexpected(kEscapes);
  if (rel == ".") rel.clear();
  if (!rel.empty() && *rel.begin() == "..") return std::unexpected(kEscapes);
  return Beneath{std::move(root), std::move(rel)};
}

// The client path resolved inside the serve root and opened beneath it with `flags`.
std::expected<rt::Fd, std::string> open_client_path(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(kHoldsNul);
  const tool::RemoteFs remote = remote_fs();
  auto resolved = remote.resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto at = beneath(remote, *resolved);
  if (!at) return std::unexpected(std::move(at.error()));
  rt::Fd f(open_beneath(at->root.get(), at->rel, flags));
  if (f.get() < 0) return std::unexpected(open_error_text(errno));
  return f;
}

}  // namespace

namespace detail {
void use_component_walk(bool on) { no_openat2.store(on); }
}  // namespace detail

tool::RemoteFs remote_fs() {
  if (const char* v = std::getenv("VESK_SERVE_ROOT"); v != nullptr && util::is_valid_utf8(v))
    return tool::RemoteFs(fs::path(v));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return tool::RemoteFs(ec ? fs::path() : cwd);
}

std::expected<std::string, std::string> read_text(std::string_view path) {
  // Non-blocking, so that opening a FIFO returns at once; no final link is followed.
  auto opened = open_client_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::unexpected(std::move(opened.error()));
  rt::Fd f = std::move(*opened);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kReadLimit)
    return std::unexpected(fmt::format("file too large: {} bytes (limit {} bytes)",
                                       static_cast<std::uint64_t>(st.st_size), kReadLimit));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is still held to the limit.
    if (text.size() > kReadLimit)
      return std::unexpected(fmt::format("file too large (limit {} bytes)", kReadLimit));
  }
  if (!util::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

std::expected<std::vector<Entry>, std::string> list_dir(std::string_view path, bool skip_bad) {
  auto opened = open_client_path(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->release();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0 && !skip_bad) {
        const int e = errno;
        ::closedir(dir);
        return std::unexpected(errno_text(e));
      }
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (skip_bad) continue;
        const int e = errno;
        ::closedir(dir);
        return std::unexpected(errno_text(e));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(dir);
  return out;
}

namespace {

// Moves `tmp` to `name` in `dir` unless `name` exists (EEXIST then), where the file system has
// no exclusive rename by a hard link and the removal of the temporary name.
std::expected<void, int> place_new(int dir, const std::string& tmp, const std::string& name) {
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) return std::unexpected(errno);
  ::unlinkat(dir, tmp.c_str(), 0);
  return {};
}

}  // namespace

std::expected<void, std::string> write_text(std::string_view path, const std::string& content,
                                            bool overwrite) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(kHoldsNul);
  const tool::RemoteFs remote = remote_fs();
  auto target = remote.resolve_for_create(path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto at = beneath(remote, target->parent_path());
  if (!at) return std::unexpected(std::move(at.error()));
  // Everything below goes through the directory the walk ended on, never through the path.
  rt::Fd dir(open_beneath(at->root.get(), at->rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (dir.get() < 0) return std::unexpected(open_error_text(errno));
  const std::string name = target->filename().string();
  struct stat present {};
  if (!overwrite && ::fstatat(dir.get(), name.c_str(), &present, 0) == 0)
    return std::unexpected("File exists");
  // A name of this write alone, created anew in the resolved parent: two writes never share
  // it, and nothing planted under it beforehand is written through.
  static std::atomic<std::uint64_t> seq{0};
  const std::string tmp = fmt::format("{}.{}.{}.tmp", name, ::getpid(), seq.fetch_add(1));
  {
    rt::Fd out(::openat(dir.get(), tmp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return std::unexpected(errno_text(errno));
    std::string_view rest = content;
    while (!rest.empty()) {
      const ssize_t n = ::write(out.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (overwrite) {
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0)
      return std::unexpected(errno_text(errno));
    return {};
  }
  // The check above only answers early: two writers can both pass it, so the file is put in
  // place by a call the kernel refuses when the name exists, and only one writer wins.
  if (auto placed = place_new(dir.get(), tmp, name); !placed) {
    if (placed.error() != EEXIST) return std::unexpected(errno_text(placed.error()));
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return std::unexpected("File exists");
  }
  return {};
}

namespace {

struct WriteRequest {
  std::string path;
  std::string content;
  std::optional<bool> overwrite;
  static void describe(record::Fields<WriteRequest>& f) {
    f.name("WriteRequest");
    f.field("path", &WriteRequest::path);
    f.field("content", &WriteRequest::content);
    f.field("overwrite", &WriteRequest::overwrite);
  }
};

void refuse(web::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void reply(web::Response& res, const std::string& json_text) {
  res.status = 200;
  res.set_content(json_text, "application/json");
}

// The required `path` query member, or a 400 naming it.
std::optional<std::string> path_query(const web::Request& req, web::Response& res) {
  if (!req.has_param("path")) {
    refuse(res, 400, "Failed to deserialize query string: missing field `path`");
    return std::nullopt;
  }
  return req.param("path");
}

// {"path":..,<key>:..} in that order: a declared layout, not a sorted object.
std::string path_then(const std::string& path, const char* key, const std::string& value_json) {
  return "{\"path\":" + body::compact(json(path)) + ",\"" + key + "\":" + value_json + "}";
}

}  // namespace

void mount(web::Routes& routes) {
  routes.get("/files/list", [](const web::Request& req, web::Response& res) {
    auto path = path_query(req, res);
    if (!path) return;
    auto entries = list_dir(*path, false);
    if (!entries) return refuse(res, 400, entries.error());
    std::string arr = "[";
    for (const Entry& e : *entries) {
      if (!util::is_valid_utf8(e.name)) return refuse(res, 400, "UTF-8 fail");
      if (arr.size() > 1) arr += ',';
      arr += "{\"name\":" + body::compact(json(e.name)) +
             ",\"is_dir\":" + (e.is_dir ? "true" : "false") + "}";
    }
    arr += ']';
    reply(res, path_then(*path, "entries", arr));
  });
  routes.get("/files/read", [](const web::Request& req, web::Response& res) {
    auto path = path_query(req, res);
    if (!path) return;
    auto text = read_text(*path);
    if (!text) return refuse(res, 400, text.error());
    reply(res, path_then(*path, "content", body::compact(json(*text))));
  });
  routes.post("/files/write", [](const web::Request& req, web::Response& res) {
    auto w = body::read_request<WriteRequest>(req, res);
    if (!w) return;
    if (auto r = write_text(w->path, w->content, w->overwrite.value_or(false)); !r)
      return refuse(res, 400, r.error());
    reply(res, "{\"path\":" + body::compact(json(w->path)) + "}");
  });
}

}  // namespace vesk::serve::files
