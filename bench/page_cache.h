// Checkpoint files read cold or warm: their pages dropped from the page cache, and a sequential
// read of every byte, for the read bandwidth a benchmark compares with.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "win-tarvo-server/foundation/os.h"

namespace bench {

inline volatile uint64_t g_page_sink = 0;

// Reads every byte, eight at a time.
inline uint64_t touch(const void* p, size_t n) {
  const auto* w = static_cast<const uint64_t*>(p);
  uint64_t s = 0;
  for (size_t i = 0; i < n / 8; ++i) s += w[i];
  return s;
}

inline void drop_cache(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Bytes read, in 8 MiB pieces, every one touched.
inline uint64_t pread_files(const std::vector<std::string>& files) {
  constexpr size_t kChunk = 8 << 20;
  std::vector<uint64_t> buf(kChunk / 8);
  uint64_t bytes = 0;
  for (const std::string& f : files) {
    const int fd = quon::os::open_read(f);
    for (uint64_t off = 0;;) {
      const int64_t n = quon::os::pread(fd, buf.data(), kChunk, off);
      if (n <= 0) break;
      g_page_sink = g_page_sink + touch(buf.data(), static_cast<size_t>(n));
      off += static_cast<uint64_t>(n);
      bytes += static_cast<uint64_t>(n);
    }
    quon::os::close_fd(fd);
  }
  return bytes;
}

// The same bytes read by `threads` threads taking 8 MiB pieces in turn, as a reader that keeps
// several requests in flight sees the storage (or the page cache).
inline uint64_t pread_files_parallel(const std::vector<std::string>& files, unsigned threads) {
  constexpr uint64_t kChunk = 8 << 20;
  struct Piece {
    int fd;
    uint64_t off;
  };
  std::vector<int> fds;
  std::vector<Piece> pieces;
  for (const std::string& f : files) {
    const int fd = quon::os::open_read(f);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) continue;
    fds.push_back(fd);
    for (uint64_t off = 0; off < static_cast<uint64_t>(st.st_size); off += kChunk) {
      pieces.push_back({fd, off});
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) {
    pool.emplace_back([&] {
      std::vector<uint64_t> buf(kChunk / 8);
      uint64_t sum = 0;
      for (size_t i = next++; i < pieces.size(); i = next++) {
        const int64_t n = quon::os::pread(pieces[i].fd, buf.data(), kChunk, pieces[i].off);
        if (n <= 0) continue;
        sum += touch(buf.data(), static_cast<size_t>(n));
        bytes += static_cast<uint64_t>(n);
      }
      g_page_sink = g_page_sink + sum;
    });
  }
  for (std::thread& t : pool) t.join();
  for (int fd : fds) quon::os::close_fd(fd);
  return bytes;
}

// The read bandwidth of the files in GB/s: the better of one reader and of several in flight,
// their pages dropped before each pass when `cold`.
inline double files_read_gbs(const std::vector<std::string>& files, bool cold) {
  const unsigned readers = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  double best = 0;
  for (int parallel = 0; parallel < 2; ++parallel) {
    if (cold) drop_cache(files);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t n = parallel != 0 ? pread_files_parallel(files, readers) : pread_files(files);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(n) / s / 1e9);
  }
  return best;
}

}  // namespace bench
