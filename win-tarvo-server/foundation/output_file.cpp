#include "win-tarvo-server/foundation/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace quon {

namespace {

thread_local OutputFiles* g_outputs = nullptr;

std::string reason() { return std::strerror(errno); }

}  // namespace

OutputFile::OutputFile(std::string path, std::string what) : path_(std::move(path)) {
  static std::atomic<uint64_t> counter{0};
  // In the target folder, so that the rename stays within one file system.
  tmp_ = path_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    const std::string why = reason();
    throw std::runtime_error(what + ": cannot create " + path_ + ": " + why);
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void OutputFile::fail(const std::string& why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  tmp_.clear();
  throw std::runtime_error(path_ + ": " + why);
}

void OutputFile::write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(reason());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void OutputFile::commit() {
  if (::fsync(fd_) != 0) fail(reason());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(reason());
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) fail(reason());
  tmp_.clear();
  OutputFiles::note(path_);
}

void write_output_file(const std::string& path, std::string_view text, const std::string& what) {
  OutputFile out(path, what);
  out.write(text.data(), text.size());
  out.commit();
}

void copy_output_file(const std::string& from, const std::string& to, const std::string& what) {
  // A copy onto itself would succeed by renaming over its source, and the caller would go on
  // as if the output were another directory than the input.
  std::error_code ec;
  if (std::filesystem::equivalent(from, to, ec)) {
    throw std::runtime_error(what + ": " + to + " is the file being copied");
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const std::string why = reason();
    throw std::runtime_error(from + ": " + why);
  }
  try {
    OutputFile out(to, what);
    char buf[1 << 16];
    for (;;) {
      const ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        const std::string why = reason();
        throw std::runtime_error(from + ": " + why);
      }
      if (r == 0) break;
      out.write(buf, static_cast<size_t>(r));
    }
    out.commit();
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

OutputFiles::OutputFiles() : outer_(g_outputs) { g_outputs = this; }

OutputFiles::~OutputFiles() {
  g_outputs = outer_;
  if (kept_) {
    // An enclosing run that fails later takes these back too.
    for (const std::string& p : paths_) note(p);
    return;
  }
  // The index goes first: removed in reverse order of writing.
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) std::remove(it->c_str());
}

void OutputFiles::note(const std::string& path) {
  if (g_outputs != nullptr) g_outputs->paths_.push_back(path);
}

}  // namespace quon
