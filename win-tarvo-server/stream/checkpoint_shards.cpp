// Which safetensors shards make up a model directory's checkpoint.
#include "win-tarvo-server/stream/checkpoint_shards.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/stream/group_keys.h"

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

namespace {

// Writes all `n` bytes, retrying interrupted and partial writes.
bool write_all(int fd, const char* p, uint64_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// Makes the directory's entries (a rename, a new marker) durable. Best effort: a file system
// that cannot sync a directory keeps the split usable, only less crash-proof.
void sync_dir_of(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The temporary file of a shard being written: closed, and removed unless it was renamed.
class PartialShard {
 public:
  explicit PartialShard(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  ~PartialShard() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialShard(const PartialShard&) = delete;
  PartialShard& operator=(const PartialShard&) = delete;
  int fd() const { return fd_; }
  bool close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

std::string partial_shard_path(const std::string& path) { return path + ".partial"; }

void write_group_shard(const std::string& path, const std::vector<StTensorEntry>& entries) {
  // The shard is written under a temporary name beside it, synced, and renamed into place. A
  // reader that has the previous shard mapped keeps the old inode and its bytes (truncating in
  // place would fault its mapping), and the marker, written after the rename, never vouches for
  // bytes that have not reached the disk.
  PartialShard out(partial_shard_path(path));
  if (out.fd() < 0) throw std::runtime_error("write_group_shard: cannot create " + path);
  const std::string header = ckpt::build_header(entries);
  char len[8];
  for (int i = 0; i < 8; ++i)
    len[i] = static_cast<char>((uint64_t{header.size()} >> (8 * i)) & 0xff);
  if (!write_all(out.fd(), len, 8) || !write_all(out.fd(), header.data(), header.size())) {
    throw std::runtime_error("write_group_shard: write failed on " + path);
  }

  constexpr uint64_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk);
  std::map<std::string, uint64_t> payload_start;  // source file -> offset of its tensor data
  for (const StTensorEntry& e : entries) {
    auto start = payload_start.find(e.file);
    if (start == payload_start.end()) {
      std::ifstream src(e.file, std::ios::binary);
      unsigned char n[8] = {};
      if (!src || !src.read(reinterpret_cast<char*>(n), 8)) {
        throw std::runtime_error("checkpoint-split: cannot open source " + e.file);
      }
      uint64_t header_len = 0;
      for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | n[i];
      start = payload_start.emplace(e.file, header_len + 8).first;
    }
    std::ifstream src(e.file, std::ios::binary);
    src.seekg(static_cast<std::streamoff>(start->second + e.begin));
    for (uint64_t left = e.end - e.begin; left > 0;) {
      const uint64_t n = std::min(left, kChunk);
      if (!src || !src.read(buf.data(), static_cast<std::streamsize>(n))) {
        throw std::runtime_error("write_group_shard: short read on " + e.name);
      }
      if (!write_all(out.fd(), buf.data(), n)) {
        throw std::runtime_error("write_group_shard: write failed on " + path);
      }
      left -= n;
    }
  }
  if (::fsync(out.fd()) != 0 || !out.close()) {
    throw std::runtime_error("write_group_shard: flush failed on " + path);
  }
  if (std::rename(partial_shard_path(path).c_str(), path.c_str()) != 0) {
    throw std::runtime_error("write_group_shard: cannot create " + path);
  }
  out.keep();
  sync_dir_of(path);
  // The marker comes last: a shard without it counts as unwritten and is written again. It too
  // is written beside its name and renamed, so that a marker never exists without its "ok". Its
  // failures are not reported; a lost marker only means the group is copied once more.
  const std::string marker = path + ".done";
  const std::string marker_tmp = partial_shard_path(marker);
  const int m = ::open(marker_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m < 0) return;
  const bool written = write_all(m, "ok", 2) && ::fsync(m) == 0;
  ::close(m);
  if (!written || std::rename(marker_tmp.c_str(), marker.c_str()) != 0) {
    ::unlink(marker_tmp.c_str());
    return;
  }
  sync_dir_of(path);
}

SplitResult split_checkpoint(const std::string& src, const std::string& dest,
                             const LayerLayout& layout) {
  std::map<std::string, std::vector<StTensorEntry>> groups;
  uint64_t total = 0;
  for (const std::string& shard : enumerate_source_shards(src)) {
    for (StTensorEntry& e : read_st_header(shard)) {
      total += e.end - e.begin;
      groups[layer_group_key(e.name, layout)].push_back(std::move(e));
    }
  }
  ensure_free_space(dest, total);
  fs::create_directories(dest);
  SplitResult result;
  result.dir = dest;
  result.total_bytes = total;
  for (const auto& [key, entries] : groups) {
    const std::string shard = dest + "/" + key + ".safetensors";
    if (!split_exists(shard)) write_group_shard(shard, entries);
    result.groups.push_back(key);
  }
  return result;
}

}  // namespace quon
