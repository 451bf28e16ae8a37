// SHA-256 and the comparison of secrets, from libcrypto opened at first use (shared_lib.h):
// linked, the library is loaded at every start and costs more than the rest of a start of
// `vesk --version`. A libcrypto that cannot be loaded ends the program with the loader's
// message, as a missing linked library would have at its start.
#pragma once

#include <string>
#include <string_view>

namespace vesk::util::crypto {

// A digest over pieces fed in turn.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 32 bytes of the digest of everything fed so far; nothing is fed after it.
  std::string finish();

 private:
  void* ctx_;
};

// The 32 bytes of the digest of `bytes`.
std::string sha256(std::string_view bytes);
// The same in 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// Lower-case hex digits of `bytes`, two a byte.
std::string hex(std::string_view bytes);

// Whether `a` and `b` hold the same bytes, in a time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace vesk::util::crypto
