// The base protocol's framing: a "Content-Length" header block, an empty line, then the body.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace vesk::lsp {

std::string frame(const nlohmann::json& message);

// Reads whole messages off one file descriptor through an 8192-byte buffer. Every read waits
// until `deadline` at most.
class FrameReader {
 public:
  enum class Fail { Io, Eof, Deadline, Malformed };
  struct Error {
    Fail kind;
    std::string text;
  };

  explicit FrameReader(int fd) : fd_(fd) {}
  std::expected<nlohmann::json, Error> next(std::chrono::steady_clock::time_point deadline);

 private:
  std::expected<void, Error> fill(std::chrono::steady_clock::time_point deadline);
  std::expected<std::string, Error> line(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace vesk::lsp
