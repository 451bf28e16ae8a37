// Digests and checks of finished artifacts; see verify.h.
#include "vesk/acquisition/verify.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "vesk/util/crypto.h"

namespace vesk::acquisition {
namespace hash {

std::string hex(std::string_view bytes) { return util::crypto::hex(bytes); }

std::string sha256_hex(std::string_view bytes) { return util::crypto::sha256_hex(bytes); }

// Hashes and counts in one pass, so the size and digest that finish_check receives describe the
// same bytes and the artifact is not held in memory.
std::expected<std::pair<std::uint64_t, std::string>, std::string> sha256_hex_stream(
    std::istream& in) {
  util::crypto::Sha256 digest;
  std::vector<char> buf(65'536);
  std::uint64_t total = 0;
  for (;;) {
    // Cleared so that a failed read does not report an errno left by an earlier call.
    errno = 0;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    // Only bad() is an error, because a short final read also sets the fail bit. 100,000 bytes
    // arrive as 65,536 and then 34,464 with eof; an exact multiple of the buffer may end with a
    // read of 0 instead.
    if (in.bad()) return std::unexpected(std::string(errno ? std::strerror(errno) : "read failed"));
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    if (in.eof()) break;
  }
  return std::pair{total, hex(digest.finish())};
}
}  // namespace hash

namespace verify {
std::string VerifyError::display() const {
  switch (kind) {
    case Kind::SizeMismatch:
      return "size mismatch: expected " + std::to_string(expected_size) + " bytes, got " +
             std::to_string(got_size);
    case Kind::HashMismatch:
      return "sha256 mismatch: expected " + expected_hash + ", got " + got_hash;
    case Kind::NoExpectedHash:
      return "unverifiable: no expected sha256 to check against — refusing to promote";
    case Kind::Unreadable:
      return "unreadable artifact: " + message;
  }
  return {};
}

std::expected<void, VerifyError> finish_check(std::uint64_t size, std::string_view digest,
                                              const Expected& want) {
  using K = VerifyError::Kind;
  // The order matters to promote: a truncated file reported as a size mismatch is kept for
  // resuming, while a hash mismatch deletes it. Without an expected size, a short file can only
  // show up as a hash mismatch.
  if (want.size && *want.size != size) {
    VerifyError e{K::SizeMismatch};
    e.expected_size = *want.size;
    e.got_size = size;
    return std::unexpected(e);
  }
  if (!want.sha256) return std::unexpected(VerifyError{K::NoExpectedHash});
  const std::string& w = *want.sha256;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The lengths are compared first because this form of std::equal would read past the end of a
  // shorter digest.
  if (w.size() == digest.size() && std::equal(w.begin(), w.end(), digest.begin(),
                                              [&](char a, char b) { return low(a) == low(b); }))
    return {};
  VerifyError e{K::HashMismatch};
  e.expected_hash = w;
  e.got_hash = std::string(digest);
  return std::unexpected(e);
}

std::expected<void, VerifyError> verify_bytes(std::string_view bytes, const Expected& want) {
  return finish_check(bytes.size(), hash::sha256_hex(bytes), want);
}
}  // namespace verify

namespace verify_file {
// Open and read failures both become Unreadable with the system's text, which keeps them apart
// from content that was read and did not match.
std::expected<void, verify::VerifyError> verify_artifact(const std::filesystem::path& path,
                                                         const Expected& want) {
  using verify::VerifyError;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VerifyError e{VerifyError::Kind::Unreadable};
    e.message = std::strerror(errno);
    return std::unexpected(e);
  }
  auto digest = hash::sha256_hex_stream(in);
  if (!digest) {
    VerifyError e{VerifyError::Kind::Unreadable};
    e.message = digest.error();
    return std::unexpected(e);
  }
  return verify::finish_check(digest->first, digest->second, want);
}
}  // namespace verify_file

}  // namespace vesk::acquisition
