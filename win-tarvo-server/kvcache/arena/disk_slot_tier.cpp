/*
 * Keeps key-addressed payloads in numbered slot files under one locked directory, within a byte
 * capacity. The constructor opens and locks the directory and clears leftover temporaries; recover
 * then rebuilds the in-memory index from the files found there. put claims a slot, retires others
 * until the payload fits and replaces the file, while get checks the header and length before
 * returning data. The slot table, index_ and used_ must change together, which is why removals go
 * through retire. The manifest functions stand apart and store a small record describing the model
 * and layout.
 */
#include "win-tarvo-server/kvcache/arena/disk_slot_tier.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "win-tarvo-server/foundation/os.h"

namespace quon {
namespace {

constexpr const char* kManifestName = "MANIFEST.mkv";
constexpr const char* kManifestTemp = ".wip-MANIFEST.mkv";
constexpr const char* kTempPrefix = ".wip-";

// Assembled byte by byte, lowest first, so the files read the same on any host byte order: 01 02
// 00 00 gives 1 + 2 * 256 = 513.
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void wr64(uint8_t* p, uint64_t v) {
  wr32(p, uint32_t(v));
  wr32(p + 4, uint32_t(v >> 32));
}

// A write may take only part of the data, so the loop advances by what was written and goes on. An
// interrupted call is retried; any other error, or a write of zero bytes, fails. Each request is
// capped at 1 GiB.
bool write_all(int fd, const uint8_t* p, uint64_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n > (1u << 30) ? (1u << 30) : n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// Writes `name` under `dir_fd` through a temporary that is synced and renamed over it.
bool replace_file(int dir_fd, const char* temp, const char* name, const uint8_t* head,
                  uint64_t head_n, const uint8_t* body, uint64_t body_n, bool* opened) {
  int fd = ::openat(dir_fd, temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Lets the caller tell a temporary that could not be created from one that failed while being
  // written.
  if (opened != nullptr) *opened = fd >= 0;
  if (fd < 0) return false;
  // The data is synced before the rename, so the final name is not switched to contents that are
  // still unwritten.
  bool ok = write_all(fd, head, head_n) && write_all(fd, body, body_n) && ::fdatasync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write; its own failure
  // also counts.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::renameat(dir_fd, temp, dir_fd, name) == 0;
  if (!ok) ::unlinkat(dir_fd, temp, 0);
  return ok;
}

int open_dir_nofollow(const std::string& directory) {
  return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// "slot-" followed by a decimal number (optional sign); the number, or none.
std::optional<long long> slot_number(const char* name) {
  if (std::strncmp(name, "slot-", 5) != 0) return std::nullopt;
  const char* p = name + 5;
  bool neg = false;
  // Steps over the sign and remembers a minus. "slot-00012.mkv" gives 12, since text after the
  // digits is ignored, and "slot--3" gives -3, which recover rejects.
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (*p < '0' || *p > '9') return std::nullopt;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Stopping here keeps v from overflowing on a long run of digits.
    if (v > (1ll << 40)) break;  // far beyond any slot count
  }
  return neg ? -v : v;
}

// Directory entry names, read through a duplicate of the held descriptor.
std::vector<std::string> list_names(int dir_fd) {
  std::vector<std::string> out;
  // Opening "." gives a descriptor with its own read position, so every listing starts at the
  // beginning and closedir leaves dir_fd open.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

void truncate_nofollow(int dir_fd, const std::string& name) {
  // O_NOFOLLOW keeps a symbolic link's target from being truncated, and O_NONBLOCK keeps the open
  // from hanging on a FIFO. A failed open is ignored.
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string kv_slot_file_name(int slot) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "slot-%05d.mkv", slot);
  return buf;
}

// Slot 7 gives ".wip-00007.mkv". The prefix is what remove_leftovers looks for, and slot_number
// does not accept it, so recover never takes a temporary for a slot.
std::string kv_slot_temp_name(int slot) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%05d.mkv", kTempPrefix, slot);
  return buf;
}

DiskSlotTier::DiskSlotTier(std::string directory, uint64_t capacity, int slots)
    : directory_(std::move(directory)), capacity_(capacity) {
  health.name = "kv disk tier";
  if (slots > 0) slots_.resize(static_cast<size_t>(slots));
  // Leftovers are removed only once the lock is held, since otherwise they could be files another
  // process is still writing.
  if (open_directory()) remove_leftovers();
}

DiskSlotTier::~DiskSlotTier() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing drops the lock
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool DiskSlotTier::open_directory() {
  const std::string unusable = "cache dir unusable: " + directory_;
  if (directory_.empty()) {
    health.mark_failed(unusable);
    return false;
  }
  // Errors from creating the directories are not examined, as they may already exist; the open and
  // fstat below decide whether the result is usable.
  std::error_code ec;
  std::filesystem::path p(directory_);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  ::mkdir(directory_.c_str(), 0700);
  dir_fd_ = open_dir_nofollow(directory_);
  struct stat st {};
  // A directory another user could write to, or one that is not ours, could be made to hold
  // links or planted slots; a symbolic link could point anywhere.
  if (dir_fd_ < 0 || ::fstat(dir_fd_, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    health.mark_failed(unusable);
    return false;
  }
  lock_fd_ = ::openat(dir_fd_, kKVLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    health.mark_failed(unusable);
    return false;
  }
  // LOCK_NB makes a second process fail at once instead of waiting for the first to exit.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    // Cleared so that the destructor does not close the same descriptor number again.
    lock_fd_ = -1;
    health.mark_failed("cache dir in use by another process: " + directory_);
    return false;
  }
  return true;
}

void DiskSlotTier::remove_leftovers() {
  for (const std::string& name : list_names(dir_fd_))
    if (name.rfind(kTempPrefix, 0) == 0) ::unlinkat(dir_fd_, name.c_str(), 0);
}

std::vector<uint64_t> DiskSlotTier::keys() const {
  std::vector<uint64_t> out;
  out.reserve(index_.size());
  for (const auto& [key, slot] : index_) out.push_back(key);
  return out;
}

std::string DiskSlotTier::slot_name(int slot) const { return kv_slot_file_name(slot); }

std::string DiskSlotTier::path_for(int slot) const { return directory_ + "/" + slot_name(slot); }

// An unused slot wins over any used one; otherwise the least recently used is returned still
// occupied, and the caller must retire it. The result is -1 only when there are no slots.
int DiskSlotTier::claim_slot() const {
  int best = -1;
  for (int i = 0; i < slot_count(); ++i) {
    if (!slots_[i].used) return i;
    if (best < 0 || slots_[i].last_use < slots_[best].last_use) best = i;
  }
  return best;
}

int DiskSlotTier::lru_used_slot() const {
  int best = -1;
  for (int i = 0; i < slot_count(); ++i)
    if (slots_[i].used && (best < 0 || slots_[i].last_use < slots_[best].last_use)) best = i;
  return best;
}

void DiskSlotTier::retire(int slot) {
  if (slot < 0 || slot >= slot_count() || !slots_[slot].used) return;
  // The file is emptied but not deleted; recover skips files of size zero, so a retired slot does
  // not come back.
  if (dir_fd_ >= 0) truncate_nofollow(dir_fd_, slot_name(slot));
  used_ -= slots_[slot].bytes;
  // Needs the slot's key, so it must come before the slot is reset.
  index_.erase(slots_[slot].key);
  slots_[slot] = Slot{};
}

void DiskSlotTier::quarantine(int slot, const std::string& reason) {
  retire(slot);
  health.note_fault(reason);
}

bool DiskSlotTier::put(uint64_t key, const uint8_t* data, uint64_t n) {
  if (!health.healthy || dir_fd_ < 0) return false;
  if (n > capacity_ || slots_.empty()) return false;
  // The key stands for its content: a stored key is neither rewritten nor marked as recently used.
  if (contains(key)) return true;
  int s = claim_slot();
  if (s < 0) return false;
  // Done before the capacity loop so that the bytes of the replaced slot are already given back.
  retire(s);
  // With capacity 100, 90 used and 30 to store, the oldest slots go until at most 70 remain. Slot
  // s is already unused, so lru_used_slot cannot pick it.
  while (used_ + n > capacity_) {
    int m = lru_used_slot();
    if (m < 0) return false;
    retire(m);
  }
  // Header layout: signature in bytes 0 to 7, key from 8, payload length from 16; the payload
  // starts at kSlotHeader.
  uint8_t head[kSlotHeader];
  std::memcpy(head, kSlotSignature, 8);
  wr64(head + 8, key);
  wr64(head + 16, n);
  bool opened = false;
  const std::string temp = kv_slot_temp_name(s);
  if (!replace_file(dir_fd_, temp.c_str(), slot_name(s).c_str(), head, kSlotHeader, data, n,
                    &opened)) {
    health.mark_failed((opened ? "short write: " : "slot unwritable: ") + path_for(s));
    return false;
  }
  // Recorded only after the file is in place, so a failed write leaves no index entry behind.
  slots_[s] = {key, n, ++tick_, true};
  index_[key] = s;
  used_ += n;
  return true;
}

std::optional<std::vector<uint8_t>> DiskSlotTier::get(uint64_t key) {
  if (!health.healthy || dir_fd_ < 0) return std::nullopt;
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const int s = it->second;
  const std::string path = path_for(s);
  int fd = ::openat(dir_fd_, slot_name(s).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    os::close_fd(fd);
    // Something other than a regular file is handled like a missing one by the branch below.
    fd = -1;
  }
  if (fd < 0) {
    quarantine(s, "slot vanished: " + path);
    return std::nullopt;
  }
  uint8_t head[kSlotHeader];
  if (os::pread(fd, head, kSlotHeader, 0) != static_cast<int64_t>(kSlotHeader)) {
    os::close_fd(fd);
    quarantine(s, "truncated slot header: " + path);
    return std::nullopt;
  }
  // The key is compared as well, so a valid file that belongs to another key is not returned as
  // this one's payload.
  if (std::memcmp(head, kSlotSignature, 8) != 0 || rd64(head + 8) != key) {
    os::close_fd(fd);
    quarantine(s, "corrupt slot header: " + path);
    return std::nullopt;
  }
  const uint64_t n = rd64(head + 16);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The stated length is checked against the file before anything is allocated for it.
  if (n > size - kSlotHeader) {
    os::close_fd(fd);
    quarantine(s, "truncated slot payload: " + path);
    return std::nullopt;
  }
  std::vector<uint8_t> out(n);
  int64_t got = n == 0 ? 0 : os::pread(fd, out.data(), n, kSlotHeader);
  os::close_fd(fd);
  if (got != static_cast<int64_t>(n)) {
    quarantine(s, "truncated slot payload: " + path);
    return std::nullopt;
  }
  // Only a complete read counts as a use and moves the slot away from eviction.
  slots_[s].last_use = ++tick_;
  return out;
}

// Recency does not survive a restart: recovered slots get ticks in the order the directory lists
// them. Damaged files are noted as faults and skipped, and the scan goes on.
size_t DiskSlotTier::recover() {
  if (dir_fd_ < 0) return index_.size();
  for (const std::string& name : list_names(dir_fd_)) {
    auto num = slot_number(name.c_str());
    if (!num || *num < 0 || *num >= slot_count()) continue;
    const int s = static_cast<int>(*num);
    // Only the name this tier itself writes for the slot, so that a lookup opens the same file.
    if (slots_[s].used || name != slot_name(s)) continue;
    struct stat st {};
    if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) continue;  // links and retired slots
    const std::string path = directory_ + "/" + name;
    if (static_cast<uint64_t>(st.st_size) < kSlotHeader) {
      health.note_fault("truncated slot header: " + path);
      continue;
    }
    int fd = ::openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    uint8_t head[kSlotHeader];
    int64_t got = os::pread(fd, head, kSlotHeader, 0);
    struct stat now {};
    // The name may have been replaced since fstatat, so type and size are taken again from the
    // descriptor that was read.
    bool same = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode);
    os::close_fd(fd);
    if (!same) continue;
    const uint64_t size = static_cast<uint64_t>(now.st_size);
    if (got != static_cast<int64_t>(kSlotHeader) || std::memcmp(head, kSlotSignature, 8) != 0) {
      health.note_fault("corrupt slot header: " + path);
      continue;
    }
    const uint64_t key = rd64(head + 8);
    const uint64_t n = rd64(head + 16);
    // The first test bounds n, so the sum in the second cannot wrap. The second also rejects
    // surplus bytes: a stated length of 10 with 12 present is refused.
    if (n > size - kSlotHeader || size != kSlotHeader + n) {
      health.note_fault("truncated slot payload: " + path);
      continue;
    }
    // When two files carry the same key, the first one listed is kept and the other's slot stays
    // unused.
    if (contains(key)) continue;
    slots_[s] = {key, n, ++tick_, true};
    index_[key] = s;
    used_ += n;
  }
  return index_.size();
}

void DiskSlotTier::reset() {
  if (dir_fd_ >= 0) {
    // Covers every numbered slot file, including numbers beyond the present slot count that
    // recover passes over.
    for (const std::string& name : list_names(dir_fd_))
      if (slot_number(name.c_str())) truncate_nofollow(dir_fd_, name);
  }
  for (Slot& s : slots_) s = Slot{};
  index_.clear();
  used_ = 0;
}

std::string kv_manifest_path(const std::string& directory) {
  return directory + "/" + kManifestName;
}

bool write_manifest(const std::string& directory, const KVStoreManifest& m) {
  int dir_fd = open_dir_nofollow(directory);
  if (dir_fd < 0) return false;
  // Zeroed first, so the bytes that no field below fills have a fixed value on disk.
  uint8_t b[kManifestBytes] = {};
  std::memcpy(b, kManifestSignature, 8);
  wr32(b + 8, 1);
  wr64(b + 16, m.model_hash);
  wr32(b + 24, m.quant);
  wr32(b + 28, m.chunk);
  wr32(b + 32, m.layers);
  bool ok =
      replace_file(dir_fd, kManifestTemp, kManifestName, b, kManifestBytes, nullptr, 0, nullptr);
  ::close(dir_fd);
  return ok;
}

std::optional<KVStoreManifest> read_manifest(const std::string& directory) {
  int dir_fd = open_dir_nofollow(directory);
  if (dir_fd < 0) return std::nullopt;
  int fd = ::openat(dir_fd, kManifestName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir_fd);
  if (fd < 0) return std::nullopt;
  uint8_t b[kManifestBytes];
  int64_t got = os::pread(fd, b, kManifestBytes, 0);
  os::close_fd(fd);
  if (got != static_cast<int64_t>(kManifestBytes)) return std::nullopt;
  // The 1 at offset 8 must match what write_manifest stores; a file with another value is treated
  // as having no manifest.
  if (std::memcmp(b, kManifestSignature, 8) != 0 || rd32(b + 8) != 1) return std::nullopt;
  return KVStoreManifest{rd64(b + 16), rd32(b + 24), rd32(b + 28), rd32(b + 32)};
}

// A missing or unreadable manifest counts as a mismatch.
bool manifest_matches(const std::string& directory, const KVStoreManifest& manifest) {
  auto m = read_manifest(directory);
  return m && *m == manifest;
}

}  // namespace quon
