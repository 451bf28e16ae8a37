// Shard scatter across storage roots.
#include "win-tarvo-server/stream/moe/shard_scatter.h"

#include <stdexcept>
#include <system_error>

namespace quon {

namespace fs = std::filesystem;

namespace {

// u8string yields char8_t units, which are copied one by one into a plain string, so error
// messages carry the path as UTF-8.
std::string text(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

[[noreturn]] void copy_failed(const fs::path& dst, const std::string& why) {
  throw std::runtime_error("scatter copy failed: " + text(dst) + ": " + why);
}

}  // namespace

void scatter_layer_shards(const std::string& model_dir, const std::vector<std::string>& roots) {
  if (roots.empty()) return;
  // The whole listing is collected before any file is touched, because the loop removes and adds
  // entries in that same directory.
  const std::vector<fs::path> shards = list_safetensor_shards(model_dir);
  for (size_t i = 0; i < shards.size(); ++i) {
    const fs::path dst = shard_dest_path(shards[i], roots, i);
    // Copying comes first: if it throws, the shard is still in place under its own name.
    copy_shard_file(shards[i], dst);
    replace_with_symlink(shards[i], dst);
  }
}

std::vector<fs::path> list_safetensor_shards(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); ++it) {
    const fs::file_status st = it->status(ec);
    if (ec) break;  // e.g. a dangling link: nothing after it is looked at
    if (!fs::is_regular_file(st)) continue;
    // Only the last suffix counts, and case matters: s2.safetensors.bak has the extension .bak and
    // is passed over.
    if (it->path().extension() == ".safetensors") out.push_back(it->path());
  }
  return out;
}

fs::path shard_dest_path(const fs::path& shard, const std::vector<std::string>& roots,
                         uint64_t index) {
  // This also keeps the modulo below from dividing by zero. With two roots, index 5 picks root 1.
  if (roots.empty()) throw std::invalid_argument("shard_dest_path: no storage roots");
  const fs::path root = roots[index % roots.size()];
  std::error_code ec;
  fs::create_directories(root, ec);  // a failure shows as the copy's
  return root / shard.filename();
}

void copy_shard_file(const fs::path& src, const fs::path& dst) {
  // The paths are equal when a root is the model directory itself, spelled alike; the shard then
  // stays where it is.
  if (src == dst) return;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing
  // destination. Sizes are compared later, in replace_with_symlink.
  if (fs::exists(fs::symlink_status(dst, ec))) return;
  // A copy cut short leaves only the temporary file, which the next copy overwrites.
  fs::path tmp = dst;
  // The temporary file sits in the destination's directory, so the rename stays within one file
  // system. Its .part extension also keeps it out of shard listings.
  tmp += ".part";
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, dst, ec);
  if (ec) {
    // A separate code for the cleanup preserves the copy or rename error that is reported next.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    copy_failed(dst, ec.message());
  }
}

void replace_with_symlink(const fs::path& path, const fs::path& target) {
  if (path == target) return;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (fs::is_symlink(st)) return;
  if (fs::is_regular_file(st)) {
    // The file may be the only whole copy: it goes only when the target is as long.
    const uintmax_t want = fs::file_size(path, ec);
    if (ec) copy_failed(target, ec.message());
    // file_size follows links. A target of 100 bytes for a shard of 4096 throws here, before
    // anything is removed.
    const uintmax_t have = fs::file_size(target, ec);
    if (ec) copy_failed(target, ec.message());
    if (have != want) {
      copy_failed(target, std::to_string(have) + " bytes where the shard has " +
                              std::to_string(want));
    }
  }
  // create_symlink will not replace an existing name, so the path must go first. A path that was
  // already missing is no error to remove, and the link is still attempted.
  fs::remove(path, ec);
  if (ec) throw std::runtime_error("scatter unlink failed: " + text(path));
  fs::create_symlink(target, path, ec);
  if (ec) {
    throw std::runtime_error("scatter symlink failed: " + text(path) + ": " + ec.message());
  }
}

}  // namespace quon
