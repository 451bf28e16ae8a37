// Checkpoint files read cold or warm: their pages dropped from the page cache, and a sequential
// read of every byte, for the read bandwidth a benchmark compares with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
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

}  // namespace bench
