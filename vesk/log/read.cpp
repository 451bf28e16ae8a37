// Event-log readers and the trace bundle.
#include "vesk/log/read.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "vesk/log/event_sink.h"
#include "vesk/log/zip_lib.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::log {

namespace read {

// Only builds the path; whether the file exists is left to the caller. It has to name the same
// place the event sink writes to.
std::optional<std::filesystem::path> session_log_path(std::string_view session_id) {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "logs" / (std::string(session_id) + ".jsonl");
}

// Gathers bytes into `line` until a line feed, then hands the line to `take`, which parses,
// filters and stores it.
Result<std::vector<nlohmann::json>> read_events(const std::filesystem::path& path,
                                                const std::optional<std::string>& kind) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(Error::io(errno));
  std::vector<nlohmann::json> out;
  std::string line;
  char buf[8192];
  // Once set, this stays set: the remaining lines are still read but no longer parsed, and the
  // error is returned after the file is closed.
  bool bad_text = false;
  auto take = [&] {
    // A line that is not UTF-8 fails the read as a whole, like any other read error.
    if (!util::is_valid_utf8(line)) bad_text = true;
    if (bad_text) return;
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) return;
    // Parsing with exceptions off yields a discarded value for malformed text, so one broken line
    // costs only itself.
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded()) return;
    if (kind) {
      // The type is checked before `get`, which would throw on a `kind` such as 5. Bare strings
      // and numbers pass without a filter but are dropped with one.
      if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string() ||
          v["kind"].get<std::string>() != *kind)
        return;
    }
    out.push_back(std::move(v));
  };
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        take();
        line.clear();
      } else {
        line.push_back(buf[i]);
      }
    }
    // A short read means either the end or an error, and `ferror` tells them apart. A file of
    // exactly 8192 bytes takes one more read, which returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        // `errno` is saved first because `fclose` may change it.
        const int e = errno;
        std::fclose(f);
        return fail(Error::io(e ? e : EIO));
      }
      break;
    }
  }
  // Takes a last line that has no line feed. If the file ended with one, `line` is empty here and
  // is skipped as blank.
  take();
  std::fclose(f);
  if (bad_text) return fail(Error::io_message("stream did not contain valid UTF-8"));
  return out;
}

}  // namespace read

namespace bundle {
namespace {
// The writer turns a time into the date fields through the local zone; the fields are to read
// as UTC, so the zone's offset is taken off first.
time_t dos_utc(time_t t) {
  // `tm_gmtoff` is seconds east of UTC. In a zone two hours ahead, 12:00 UTC would be stored as
  // 14:00; taking off 7200 first makes the local fields read 12:00.
  struct tm local {};
  if (!::localtime_r(&t, &local)) return t;
  return t - local.tm_gmtoff;
}
}  // namespace

Result<std::filesystem::path> export_trace_bundle(std::string_view session_id) {
  namespace fs = std::filesystem;
  const auto log = read::session_log_path(session_id);
  if (!log) return fail(Error::cli("no home directory"));
  std::error_code ec;
  (void)fs::status(*log, ec);
  // Tested before `private_dir`, so asking for an unknown session does not leave an exports
  // directory behind.
  if (ec) return fail(Error::cli("no log file for session " + std::string(session_id)));
  // The bundle carries whole tool outputs, like the log it copies.
  auto dir = private_dir("exports");
  if (!dir) return fail(dir.error());
  const auto now = std::chrono::system_clock::now();
  // A clock set before the epoch counts as 0. The same number names the file and stamps the entry.
  const auto secs = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const fs::path out = *dir / ("trace-bundle-" + std::to_string(secs) + ".zip");
  std::ifstream in(*log, std::ios::binary);
  if (!in) return fail(Error::io(errno ? errno : EIO));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error::io(EIO));
  std::string why;
  const zip::Api* lib = zip::api(&why);
  if (lib == nullptr)
    return fail(Error::io_message(
        fmt::format("cannot load the archive library ({}): {}", zip::kLibraryName, why)));
  int zerr = 0;
  // `ZIP_TRUNCATE` drops the contents of an archive already at this path, so the result holds just
  // the one entry.
  zip_t* z = lib->open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!z) {
    // A failed open gives no archive to ask, so the message is built from the code. It is copied
    // into `msg` before `error_fini` releases it.
    zip_error_t e;
    lib->error_init_with_code(&e, zerr);
    std::string msg = lib->error_strerror(&e);
    lib->error_fini(&e);
    return fail(Error::io_message(msg));
  }
  // For failures once the archive is open. The message belongs to the archive, so it is copied
  // before `discard`, which frees the handle and writes nothing.
  const auto zip_failed = [&] {
    std::string msg = lib->strerror(z);
    lib->discard(z);
    return fail(Error::io_message(msg));
  };
  // The archive reads from `data` when it is closed, so it must live until then.
  zip_source_t* src = lib->source_buffer(z, data.data(), data.size(), 0);
  if (!src) return zip_failed();
  const zip_int64_t idx = lib->file_add(z, (std::string(session_id) + ".jsonl").c_str(), src,
                                        ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // The archive takes over the source only when `file_add` succeeds; after a failure it is still
    // ours to free.
    lib->source_free(src);
    return zip_failed();
  }
  const auto entry = static_cast<zip_uint64_t>(idx);
  // The mode goes in the upper 16 bits of the attributes, as Unix archives keep it: 0100644 is
  // 0x81A4, stored as 0x81A40000.
  constexpr zip_uint32_t kRegular0644 = 0100644;
  if (lib->set_file_compression(z, entry, ZIP_CM_DEFLATE, 6) < 0 ||
      lib->file_set_mtime(z, entry, dos_utc(static_cast<time_t>(secs)), 0) < 0 ||
      lib->file_set_external_attributes(z, entry, 0, ZIP_OPSYS_UNIX, kRegular0644 << 16) < 0) {
    return zip_failed();
  }
  // The compressing and writing happen here. A failed close leaves the handle valid, so
  // `zip_failed` may still discard it.
  if (lib->close(z) < 0) return zip_failed();
  // The archive file itself is private to its owner; the 0644 above is the mode of the entry once
  // unpacked.
  if (::chmod(out.c_str(), 0600) != 0) return fail(Error::io(errno));
  return out;
}

}  // namespace bundle

}  // namespace vesk::log
