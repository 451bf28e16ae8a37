// Which safetensors shards make up a model directory's checkpoint.
#include "win-tarvo-server/stream/checkpoint_shards.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

namespace fs = std::filesystem;

namespace {
// Any kind of entry counts; a status that cannot be taken counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

bool enumerate_index_shards(const std::string& model_dir, std::vector<std::string>& out) {
  const fs::path dir(model_dir);
  const fs::path index = dir / "model.safetensors.index.json";
  if (!present(index)) return false;
  const json::Value doc = json::parse_file(index.string());
  const json::Value& map = doc["weight_map"];
  std::set<std::string> names;
  for (const auto& [tensor, file] : map.obj) {
    if (!file.is_string() || file.str.empty()) {
      throw std::runtime_error("checkpoint split: invalid weight_map entry");
    }
    names.insert(file.str);
  }
  if (!names.empty()) {
    for (const std::string& name : names) {
      const fs::path joined = dir / name;
      std::error_code ec;
      // A bare ".safetensors" file name of an existing regular file: nothing outside the
      // directory, nothing in a sub-directory.
      if (joined.filename().string() != name || joined.extension() != ".safetensors" ||
          !fs::is_regular_file(joined, ec)) {
        throw std::runtime_error("checkpoint split: indexed shard missing: " + name);
      }
      out.push_back(joined.string());
    }
  } else {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".safetensors" && starts_with(p.filename().string(), "model-")) {
        out.push_back(p.string());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return !out.empty();
}

std::vector<std::string> enumerate_source_shards(const std::string& model_dir) {
  std::vector<std::string> shards;
  if (enumerate_index_shards(model_dir, shards)) return shards;
  const fs::path dir(model_dir);
  if (present(dir / "model.safetensors")) return {model_dir + "/model.safetensors"};
  if (present(dir / "pytorch_model.bin") || present(dir / "pytorch_model.bin.index.json")) {
    throw std::runtime_error("checkpoint split: " + model_dir +
                             " is a pytorch_model.bin (pickle) checkpoint; convert it to "
                             "safetensors first (no pickle reader here).");
  }
  throw std::runtime_error("checkpoint split: no safetensors weights found in " + model_dir);
}

}  // namespace quon
