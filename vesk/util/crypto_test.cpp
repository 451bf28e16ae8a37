// SHA-256 against the standard's examples, fed whole and in pieces, and the comparison of
// secrets.
#include "vesk/util/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::util::crypto {
namespace {

// Checks the digest, hex and comparison functions against fixed tables of inputs and answers. Each
// SHA-256 example goes through the one-shot functions and then through a Sha256 object fed piece
// by piece, and both routes must give the same digest.
TEST(Crypto, Sha256OfTheStandardExamples) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.text), c.digest) << c.text.substr(0, 20);
    EXPECT_EQ(sha256(c.text).size(), 32u);
    EXPECT_EQ(hex(sha256(c.text)), c.digest);
    // Fed in uneven pieces, some empty: the same digest.
    Sha256 d;
    // The step depends on the offset, so pieces start at 0, 1, 3, 7, 15 and so on with sizes 1, 2,
    // 4, 8, 16, and later ones straddle the 64-byte blocks of SHA-256. For the empty text the loop
    // never runs, which tests finish() with no update before it.
    for (std::size_t at = 0, step = 0; at < c.text.size(); at += step) {
      step = std::min<std::size_t>(c.text.size() - at, 1 + (at % 97));
      d.update(std::string_view(c.text).substr(at, step));
      d.update("");
    }
    EXPECT_EQ(hex(d.finish()), c.digest) << c.text.substr(0, 20);
  }
}

TEST(Crypto, HexOfEveryByte) {
  // The explicit length is needed because the literal begins with a NUL byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(hex(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
  EXPECT_EQ(hex(""), "");
}

TEST(Crypto, SameSecret) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The pairs differ in the last byte, the first byte or the length; the "a\0b" pair would look
  // equal to a comparison that stopped at a NUL.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(64, '7'), std::string(64, '7'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_secret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vesk::util::crypto
