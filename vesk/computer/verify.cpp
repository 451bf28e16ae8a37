// Before-and-after screenshot fingerprints of an action.
#include "vesk/computer/verify.h"

#include <fstream>
#include <sstream>

#include "vesk/computer/util.h"
#include "vesk/util/utf8.h"

namespace vesk::computer::verify {

std::optional<Fingerprint> shot_hash(backend::ComputerBackend& backend, const std::string& app) {
  auto captured = backend.capture(app, "vision");
  if (!captured || !captured->is_object()) return std::nullopt;
  auto it = captured->find("screenshot");
  if (it == captured->end() || !it->is_string()) return std::nullopt;
  const std::string path = it->get<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return Fingerprint{path, util::stable_hash(vesk::util::to_utf8_lossy(bytes.str()))};
}

std::optional<Fingerprint> before(backend::ComputerBackend& backend, const std::string& app) {
  return shot_hash(backend, app);
}

nlohmann::json after(backend::ComputerBackend& backend, const std::string& app,
                     const std::optional<Fingerprint>& pre) {
  if (!pre) return {{"verified", false}, {"reason", "no pre-action capture"}};
  auto post = shot_hash(backend, app);
  if (!post) return {{"verified", false}, {"reason", "post-action capture failed"}};
  return {{"verified", true},
          {"changed", pre->hash != post->hash},
          {"before", pre->path},
          {"after", post->path}};
}

}  // namespace vesk::computer::verify
