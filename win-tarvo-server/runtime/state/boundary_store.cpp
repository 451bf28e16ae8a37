// Boundary snapshot files: written by the framework's safetensors writer (which syncs a
// temporary file and renames it into place, so a killed save leaves no file at the path) and
// kept under a disk budget.
#include "win-tarvo-server/runtime/state/boundary_store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "tensor/safetensors.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// The ull suffix is needed because 16 << 30 does not fit a 32-bit int; the value is 17179869184
// bytes.
constexpr uint64_t kDefaultBudget = 16ull << 30;
constexpr const char* kSuffix = ".safetensors";

// The name must be longer than the suffix, so a file called just ".safetensors" does not count. An
// entry whose type cannot be read is treated as no snapshot.
bool is_snapshot_file(const fs::directory_entry& e) {
  std::error_code ec;
  if (!e.is_regular_file(ec)) return false;
  const std::string name = e.path().filename().string();
  return name.size() > std::char_traits<char>::length(kSuffix) && name.ends_with(kSuffix);
}

}  // namespace

// strtoull leaves end at the first character it cannot use, so "4096" gives 4096 while "16G" stops
// at the G and falls back to the default. Zero falls back too, so the variable cannot ask for an
// unbounded store; only the two-argument constructor can.
uint64_t BoundarySnapshotStore::budget_from_env() {
  const char* v = std::getenv("QETA_BOUNDARY_STORE_BYTES");
  if (v == nullptr || *v == '\0') return kDefaultBudget;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0' || n == 0) return kDefaultBudget;
  return n;
}

BoundarySnapshotStore::BoundarySnapshotStore(std::string root)
    : BoundarySnapshotStore(std::move(root), budget_from_env()) {}

BoundarySnapshotStore::BoundarySnapshotStore(std::string root, uint64_t byte_budget)
    : root_(std::move(root)), budget_(byte_budget) {
  std::error_code ec;
  fs::create_directories(root_, ec);
}

std::string BoundarySnapshotStore::path_for(const std::string& request, int64_t boundary) const {
  return root_ + "/" + request + "/" + std::to_string(boundary) + kSuffix;
}

bool BoundarySnapshotStore::save(const std::string& request, int64_t boundary,
                                 const BoundaryTensors& tensors) {
  const std::string path = path_for(request, boundary);
  std::error_code ec;
  fs::create_directories(root_ + "/" + request, ec);
  try {
    std::vector<mx::array> all;
    all.reserve(tensors.size());
    for (const auto& [name, a] : tensors) all.push_back(a);
    // Evaluating inside the try block turns a failed computation into a false return, just like a
    // failed write.
    mx::eval(all);
    mx::save_safetensors(path, tensors, {});
  } catch (const std::exception&) {
    return false;
  }
  // The lock is taken only after evaluation and writing, so a slow save does not block written()
  // or the cleanups.
  std::lock_guard<std::mutex> lock(lock_);
  written_.push_back(path);
  enforce_budget_locked(path);
  return true;
}

std::optional<BoundaryTensors> BoundarySnapshotStore::load(const std::string& request,
                                                           int64_t boundary) const {
  const std::string path = path_for(request, boundary);
  std::error_code ec;
  // An ordinary miss is answered here without raising; the catch below covers files that exist but
  // cannot be parsed.
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    return mx::load_safetensors(path).first;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool BoundarySnapshotStore::has(const std::string& request, int64_t boundary) const {
  std::error_code ec;
  return fs::exists(path_for(request, boundary), ec);
}

void BoundarySnapshotStore::cleanup_request(const std::string& request) {
  const std::string prefix = root_ + "/" + request + "/";
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::string> kept;
  for (std::string& p : written_) {
    if (p.starts_with(prefix)) {
      std::error_code ec;
      // The entry leaves the list even if removal fails. A path listed twice is simply not found
      // the second time, and the error code absorbs that.
      fs::remove(p, ec);
    } else {
      kept.push_back(std::move(p));
    }
  }
  written_ = std::move(kept);
}

void BoundarySnapshotStore::cleanup_all() {
  std::lock_guard<std::mutex> lock(lock_);
  for (const std::string& p : written_) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  written_.clear();
}

std::vector<std::string> BoundarySnapshotStore::written() const {
  std::lock_guard<std::mutex> lock(lock_);
  return written_;
}

// The caller must hold lock_, because written_ is edited here. Sizes are read from disk on each
// call rather than kept in a counter, which is how files of earlier runs get counted.
void BoundarySnapshotStore::enforce_budget_locked(const std::string& keep) {
  if (budget_ == 0) return;
  struct File {
    fs::file_time_type time;
    std::string path;
    uint64_t bytes;
  };
  std::vector<File> files;
  uint64_t total = 0;
  std::error_code ec;
  // Only the request directories directly under the root hold snapshots.
  for (fs::recursive_directory_iterator
           it(root_, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // Entries directly under the root have depth 0 and files in a request directory depth 1, so
    // anything deeper is neither counted nor deleted.
    if (it.depth() > 1 || !is_snapshot_file(*it)) continue;
    // Kept apart from ec, which the loop condition tests, so an error on one file does not end the
    // walk.
    std::error_code fec;
    const uint64_t bytes = it->file_size(fec);
    const fs::file_time_type time = it->last_write_time(fec);
    if (fec) continue;
    files.push_back({time, it->path().string(), bytes});
    total += bytes;
  }
  if (total <= budget_) return;
  // Equal times are ordered by path text, which makes the choice repeatable; "10.safetensors"
  // sorts before "9.safetensors" there.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  for (const File& f : files) {
    if (total <= budget_) break;
    // Both sides are normalised because a root given as "r/" makes path_for return
    // "r//ab/1.safetensors". The kept file's bytes stay in total, so when it alone exceeds the
    // budget the loop tries to delete all the others.
    if (fs::path(f.path).lexically_normal() == fs::path(keep).lexically_normal()) continue;
    std::error_code rec;
    // Only a successful removal lowers total. With a budget of 300 and four files of 100, one
    // removal brings 400 to 300 and the loop stops.
    if (fs::remove(f.path, rec)) {
      total -= f.bytes;
      std::erase(written_, f.path);
    }
  }
}

}  // namespace quon
