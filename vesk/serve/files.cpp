// The files API: confined reads, lists and writes, and their HTTP routes.
#include "vesk/serve/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "vesk/serve/body.h"
#include "vesk/util/error.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::serve::files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errno_text(int e) { return Error::io(e).message(); }

}  // namespace

tool::RemoteFs remote_fs() {
  if (const char* v = std::getenv("VESK_SERVE_ROOT"); v != nullptr && util::is_valid_utf8(v))
    return tool::RemoteFs(fs::path(v));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return tool::RemoteFs(ec ? fs::path() : cwd);
}

std::expected<std::string, std::string> read_text(std::string_view path) {
  auto resolved = remote_fs().resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Non-blocking, so that opening a FIFO returns at once; no final link is followed.
  rt::Fd f(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(errno_text(errno));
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
  auto resolved = remote_fs().resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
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

std::expected<void, std::string> write_text(std::string_view path, const std::string& content,
                                            bool overwrite) {
  auto target = remote_fs().resolve_for_create(path);
  if (!target) return std::unexpected(std::move(target.error()));
  std::error_code ec;
  if (!overwrite && fs::exists(*target, ec) && !ec) return std::unexpected("File exists");
  // A name of this write alone, created anew in the resolved parent: two writes never share
  // it, and nothing planted under it beforehand is written through.
  static std::atomic<std::uint64_t> seq{0};
  const std::string name = target->filename().string();
  const std::string tmp = fmt::format("{}.{}.{}.tmp", name, ::getpid(), seq.fetch_add(1));
  rt::Fd dir(
      ::open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno_text(errno));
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
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0)
    return std::unexpected(errno_text(errno));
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

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void reply(httplib::Response& res, const std::string& json_text) {
  res.status = 200;
  res.set_content(json_text, "application/json");
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The required `path` query member, or a 400 naming it.
std::optional<std::string> path_query(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("path")) {
    refuse(res, 400, "Failed to deserialize query string: missing field `path`");
    return std::nullopt;
  }
  return req.get_param_value("path");
}

// {"path":..,<key>:..} in that order: a declared layout, not a sorted object.
std::string path_then(const std::string& path, const char* key, const std::string& value_json) {
  return "{\"path\":" + dump(json(path)) + ",\"" + key + "\":" + value_json + "}";
}

}  // namespace

void mount(httplib::Server& server) {
  server.Get("/files/list", [](const httplib::Request& req, httplib::Response& res) {
    auto path = path_query(req, res);
    if (!path) return;
    auto entries = list_dir(*path, false);
    if (!entries) return refuse(res, 400, entries.error());
    std::string arr = "[";
    for (const Entry& e : *entries) {
      if (!util::is_valid_utf8(e.name)) return refuse(res, 400, "UTF-8 fail");
      if (arr.size() > 1) arr += ',';
      arr +=
          "{\"name\":" + dump(json(e.name)) + ",\"is_dir\":" + (e.is_dir ? "true" : "false") + "}";
    }
    arr += ']';
    reply(res, path_then(*path, "entries", arr));
  });
  server.Get("/files/read", [](const httplib::Request& req, httplib::Response& res) {
    auto path = path_query(req, res);
    if (!path) return;
    auto text = read_text(*path);
    if (!text) return refuse(res, 400, text.error());
    reply(res, path_then(*path, "content", dump(json(*text))));
  });
  server.Post("/files/write", [](const httplib::Request& req, httplib::Response& res) {
    auto w = body::read_request<WriteRequest>(req, res);
    if (!w) return;
    if (auto r = write_text(w->path, w->content, w->overwrite.value_or(false)); !r)
      return refuse(res, 400, r.error());
    reply(res, "{\"path\":" + dump(json(w->path)) + "}");
  });
}

}  // namespace vesk::serve::files
