// Sidecar location for multi-token-prediction weights.
#include "win-tarvo-server/model/mtp_sidecar.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "win-tarvo-server/foundation/os.h"

namespace quon {

namespace fs = std::filesystem;

// Derives a sidecar's location from the model directory's path and one environment variable,
// without creating anything. The normalised path supplies both halves of the key: its last
// component becomes the readable part and its full text the hash, so equal names in different
// directories stay apart.
fs::path mtp_sidecar_root() {
  const char* dir = std::getenv("QETA_MTP_SIDECAR_DIR");
  if (dir != nullptr && *dir != '\0') return fs::path(dir).lexically_normal();
  return os::beside_exe(fs::path("./mtp-sidecar").lexically_normal());
}

fs::path mtp_normalized_path(const std::string& path) {
  fs::path n = fs::path(path).lexically_normal();
  std::error_code ec;
  // weakly_canonical accepts a path whose tail does not exist; the error_code overloads make a
  // failure fall through to the next form instead of throwing.
  fs::path canon = fs::weakly_canonical(n, ec);
  if (!ec) return canon;
  ec.clear();
  fs::path abs = fs::absolute(n, ec);
  if (!ec) return abs.lexically_normal();
  return n;
}

std::string mtp_sanitize_key_part(std::string s) {
  for (char& c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) c = '-';
  }
  std::string folded;
  folded.reserve(s.size());
  // A multi-byte character turns into several dashes, which fold into one: "mod\xC3\xA8le" becomes
  // "mod--le", then "mod-le".
  for (char c : s) {
    if (c == '-' && !folded.empty() && folded.back() == '-') continue;
    folded += c;
  }
  size_t b = folded.find_first_not_of('-');
  if (b == std::string::npos) return "model";
  size_t e = folded.find_last_not_of('-');
  folded = folded.substr(b, e - b + 1);
  if (folded.size() > 120) folded.resize(120);
  return folded;
}

uint64_t mtp_fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The bytes must be unsigned: a sign-extended one would change the upper hash bits and so the
  // directory name.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string mtp_hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string mtp_sidecar_model_key(const std::string& model_dir) {
  fs::path np = mtp_normalized_path(model_dir);
  std::string name = np.filename().string();
  return mtp_sanitize_key_part(name) + "-" + mtp_hex64(mtp_fnv1a64(np.native()));
}

fs::path mtp_sidecar_path(const std::string& model_dir) {
  return mtp_sidecar_root() / mtp_sidecar_model_key(model_dir) / "mtp.safetensors";
}

}  // namespace quon
