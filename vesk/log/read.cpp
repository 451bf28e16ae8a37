// Event-log readers and the trace bundle.
#include "vesk/log/read.h"

#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "vesk/util/platform.h"

namespace vesk::log {

namespace read {

std::optional<std::filesystem::path> session_log_path(std::string_view session_id) {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "logs" / (std::string(session_id) + ".jsonl");
}

Result<std::vector<nlohmann::json>> read_events(const std::filesystem::path& path,
                                                const std::optional<std::string>& kind) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(Error::io(errno));
  std::vector<nlohmann::json> out;
  std::string line;
  char buf[8192];
  auto take = [&] {
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) return;
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded()) return;
    if (kind) {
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
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        const int e = errno;
        std::fclose(f);
        return fail(Error::io(e ? e : EIO));
      }
      break;
    }
  }
  take();
  std::fclose(f);
  return out;
}

}  // namespace read

namespace bundle {

Result<std::filesystem::path> export_trace_bundle(std::string_view session_id) {
  namespace fs = std::filesystem;
  auto home = platform::home_dir();
  if (!home) return fail(Error::cli("no home directory"));
  const fs::path log = *home / ".vesk" / "logs" / (std::string(session_id) + ".jsonl");
  std::error_code ec;
  if (!fs::exists(log, ec))
    return fail(Error::cli("no log file for session " + std::string(session_id)));
  const fs::path dir = *home / ".vesk" / "exports";
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const fs::path out = dir / ("trace-bundle-" + std::to_string(secs) + ".zip");
  std::ifstream in(log, std::ios::binary);
  if (!in) return fail(Error::io(errno ? errno : EIO));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int zerr = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(Error::io_message(msg));
  }
  // The archive reads from `data` when it is closed, so it must live until then.
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  if (!src || zip_file_add(z, (std::string(session_id) + ".jsonl").c_str(), src,
                           ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    if (src) zip_source_free(src);
    std::string msg = zip_strerror(z);
    zip_discard(z);
    return fail(Error::io_message(msg));
  }
  if (zip_close(z) < 0) {
    std::string msg = zip_strerror(z);
    zip_discard(z);
    return fail(Error::io_message(msg));
  }
  return out;
}

}  // namespace bundle

}  // namespace vesk::log
