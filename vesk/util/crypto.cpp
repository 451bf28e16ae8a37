// libcrypto's digests and comparison, through the library opened at first use.
#include "vesk/util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "vesk/util/shared_lib.h"

namespace vesk::util::crypto {
namespace {

// Computes SHA-256 digests, hex text and comparisons of secrets, reaching libcrypto through a
// table of function pointers instead of link-time symbols. Code that needs the library calls
// api(), which fills the table on first use and hands out the same one afterwards. A Sha256 object
// owns one digest context from constructor to destructor, and the one-shot functions run on a
// temporary one. hex() works without the library.
struct Api {
  EVP_MD_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_MD_CTX* ctx);
  const EVP_MD* (*sha256)();
  int (*init)(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl);
  int (*update)(EVP_MD_CTX* ctx, const void* data, std::size_t len);
  int (*final)(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* len);
  int (*memcmp)(const void* a, const void* b, std::size_t len);
};

constexpr const char* kLibraryName = "libcrypto.so.3";

// The static local is initialised once even when threads race here. The && chain stops at the
// first symbol that does not resolve, so a partly filled table counts as a failed load.
const Api& api() {
  static const auto loaded =
      shared_lib::load<Api>(kLibraryName, [](const shared_lib::Resolver& r, Api& a) {
        return r("EVP_MD_CTX_new", a.ctx_new) && r("EVP_MD_CTX_free", a.ctx_free) &&
               r("EVP_sha256", a.sha256) && r("EVP_DigestInit_ex", a.init) &&
               r("EVP_DigestUpdate", a.update) && r("EVP_DigestFinal_ex", a.final) &&
               r("CRYPTO_memcmp", a.memcmp);
      });
  std::string why;
  if (const Api* a = loaded.get(&why)) return *a;
  std::fprintf(stderr, "vesk: error while loading shared libraries: %s\n", why.c_str());
  // _Exit runs no atexit handlers or static destructors; the message is not lost because stderr is
  // unbuffered.
  std::_Exit(127);
}

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(api().ctx_new()) {
  // A throwing constructor gets no destructor call, and there is no context to free yet.
  if (ctx_ == nullptr) throw std::bad_alloc();
  api().init(ctx(ctx_), api().sha256(), nullptr);
}

Sha256::~Sha256() { api().ctx_free(ctx(ctx_)); }

void Sha256::update(std::string_view bytes) { api().update(ctx(ctx_), bytes.data(), bytes.size()); }

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The buffer has room for the largest digest; len comes back as 32 for SHA-256, and only those
  // bytes are returned.
  api().final(ctx(ctx_), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256(std::string_view bytes) {
  Sha256 d;
  d.update(bytes);
  return d.finish();
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the index in range: 0xab gives 10 and 11, so "ab", while a signed char
  // would shift to a negative index.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty inputs are equal without loading the library or passing it a null pointer.
  return a.empty() || api().memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::util::crypto
