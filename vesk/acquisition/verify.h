// What a finished artifact must match, and the SHA-256 digests that check it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::acquisition {

struct Expected {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // hex; letter case does not matter
};

namespace hash {
// Lower-case hex, two digits a byte.
std::string hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Reads `in` in 65,536-byte chunks to its end: (bytes read, digest), or the read error's text.
std::expected<std::pair<std::uint64_t, std::string>, std::string> sha256_hex_stream(
    std::istream& in);
}  // namespace hash

namespace verify {
struct VerifyError {
  enum class Kind { SizeMismatch, HashMismatch, NoExpectedHash, Unreadable } kind;
  std::uint64_t expected_size = 0, got_size = 0;
  std::string expected_hash, got_hash;
  std::string message;  // Unreadable
  std::string display() const;
};
// Size first, then the digest; an artifact without an expected digest never passes.
std::expected<void, VerifyError> finish_check(std::uint64_t size, std::string_view digest,
                                              const Expected& want);
std::expected<void, VerifyError> verify_bytes(std::string_view bytes, const Expected& want);
}  // namespace verify

namespace verify_file {
std::expected<void, verify::VerifyError> verify_artifact(const std::filesystem::path& path,
                                                         const Expected& want);
}  // namespace verify_file

}  // namespace vesk::acquisition
