// The CPU latent-attention path on small layers: cache bookkeeping, the blob, the refusals, the
// path switch, and the two attention paths against each other and a hand-computed case.
#include "win-tarvo-server/backend/mla_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quon {
namespace {

// The widths differ from one another, so swapped dimensions are likely to show. They also reach
// every loop of the vector code: 20 runs as 16 + 4 scalars, 24 as 16 + 8, 12 as 8 + 4, and 6 as
// scalars alone. The scale is 1 / sqrt(Dn + Dr) with 9 + 6 = 15.
MLAConfig small_config() {
  MLAConfig c;
  c.hidden_size = 24;
  c.num_heads = 3;
  c.q_lora_rank = 12;
  c.kv_lora_rank = 20;
  c.qk_nope_head_dim = 9;
  c.qk_rope_head_dim = 6;
  c.v_head_dim = 7;
  c.softmax_scale = 1.0f / std::sqrt(15.0f);
  return c;
}

// Draws advance the caller's generator, so reordering calls changes the data a test sees.
std::vector<float> random_vec(std::mt19937& rng, size_t n, float sd, float mean = 0.0f) {
  std::normal_distribution<float> g(mean, sd);
  std::vector<float> v(n);
  for (auto& f : v) f = g(rng);
  return v;
}

// Each matrix gets a deviation of 1 / sqrt(input width), which keeps projected values near unit
// size, where the absolute tolerances below make sense. Norm weights scatter around 1.
MLAWeights random_weights(const MLAConfig& c, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t E = c.hidden_size, H = c.num_heads, Q = c.q_lora_rank, L = c.kv_lora_rank;
  const size_t Dn = c.qk_nope_head_dim, Dr = c.qk_rope_head_dim, Dv = c.v_head_dim;
  MLAWeights w;
  w.q_a_proj = random_vec(rng, Q * E, 1.0f / std::sqrt(float(E)));
  w.q_a_layernorm = random_vec(rng, Q, 0.1f, 1.0f);
  w.q_b_proj = random_vec(rng, H * (Dn + Dr) * Q, 1.0f / std::sqrt(float(Q)));
  w.kv_a_proj_with_mqa = random_vec(rng, (L + Dr) * E, 1.0f / std::sqrt(float(E)));
  w.kv_a_layernorm = random_vec(rng, L, 0.1f, 1.0f);
  w.kv_b_proj = random_vec(rng, H * (Dn + Dv) * L, 1.0f / std::sqrt(float(L)));
  w.o_proj = random_vec(rng, E * H * Dv, 1.0f / std::sqrt(float(H * Dv)));
  return w;
}

// Returns a fixed text when nothing is thrown, so a missing refusal shows up as a readable
// mismatch in the comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MlaKvCache, AppendCountsResetAndByteFigures) {
  MLAConfig c = small_config();
  MLAKvCache cache(c, 2);
  EXPECT_EQ(cache.layers(), 2);
  std::mt19937 rng(1);
  std::vector<std::vector<float>> lat, rot;
  for (int t = 0; t < 3; ++t) {
    lat.push_back(random_vec(rng, 20, 1.0f));
    rot.push_back(random_vec(rng, 6, 1.0f));
    cache.append(0, lat.back().data(), rot.back().data());
  }
  EXPECT_EQ(cache.tokens(0), 3);
  EXPECT_EQ(cache.tokens(1), 0);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(0, std::memcmp(cache.latent(0, t), lat[t].data(), 20 * 4)) << t;
    EXPECT_EQ(0, std::memcmp(cache.rot(0, t), rot[t].data(), 6 * 4)) << t;
  }
  // Three tokens of 26 floats give 312 bytes; the next figure is 22 floats for each of 3 heads and
  // 3 tokens, 792 bytes.
  EXPECT_EQ(cache.bytes_compressed(), 3u * (20 + 6) * 4);
  EXPECT_EQ(cache.bytes_full_equivalent(), uint64_t{9 + 6 + 7} * 3 * 3 * 4);
  // Kept to show that reset leaves the capacity in place: one token fits into the room of the
  // former three, so the append must land at the same address.
  const float* before = cache.latent(0, 0);
  cache.reset();
  EXPECT_EQ(cache.tokens(0), 0);
  EXPECT_EQ(cache.bytes_compressed(), 0u);
  EXPECT_EQ(cache.bytes_full_equivalent(), 0u);
  cache.append(0, lat[2].data(), rot[2].data());
  EXPECT_EQ(cache.latent(0, 0), before);  // the memory stayed allocated
  EXPECT_EQ(cache.tokens(0), 1);
}

TEST(MlaKvCache, BlobOfTwoLayersWithThreeAndNoTokens) {
  MLAConfig c = small_config();
  const int L = c.kv_lora_rank, Dr = c.qk_rope_head_dim;
  MLAKvCache cache(c, 2);
  std::mt19937 rng(2);
  for (int t = 0; t < 3; ++t) {
    const auto lat = random_vec(rng, L, 1.0f), rot = random_vec(rng, Dr, 1.0f);
    cache.append(0, lat.data(), rot.data());
  }
  std::vector<uint8_t> blob = cache.pack();
  // The 28 bytes are 8 of signature, 12 of header and two 4-byte token counts; the whole blob has
  // 28 + 312 = 340.
  ASSERT_EQ(blob.size(), 28u + 3u * (L + Dr) * 4);
  EXPECT_EQ(0, std::memcmp(blob.data(), "QETALA1\0", 8));
  // Layer count, L and Dr, then the token counts of layers 0 and 1.
  const int32_t header[5] = {2, L, Dr, 3, 0};
  EXPECT_EQ(0, std::memcmp(blob.data() + 8, header, sizeof header));
  // Layer 0 starts right after the counts, latents first. The empty layer 1 contributes nothing
  // beyond its count.
  EXPECT_EQ(0, std::memcmp(blob.data() + 28, cache.latent(0, 0), 3 * L * 4));
  EXPECT_EQ(0, std::memcmp(blob.data() + 28 + 3 * L * 4, cache.rot(0, 0), 3 * Dr * 4));

  blob.push_back(0x5A);  // bytes after the last layer are ignored
  const MLAKvCache back = MLAKvCache::unpack(blob);
  ASSERT_EQ(back.layers(), 2);
  EXPECT_EQ(back.tokens(0), 3);
  EXPECT_EQ(back.tokens(1), 0);
  EXPECT_EQ(back.config().kv_lora_rank, L);
  EXPECT_EQ(back.config().qk_rope_head_dim, Dr);
  // The blob carries no head count, so the default of 0 remains and the full-size figure below is
  // 0 as well.
  EXPECT_EQ(back.config().num_heads, 0);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(0, std::memcmp(back.latent(0, t), cache.latent(0, t), L * 4)) << t;
    EXPECT_EQ(0, std::memcmp(back.rot(0, t), cache.rot(0, t), Dr * 4)) << t;
  }
  EXPECT_EQ(back.bytes_compressed(), cache.bytes_compressed());
  EXPECT_EQ(back.bytes_full_equivalent(), 0u);
  // The extra byte goes before the comparison, since packing again reproduces only the real
  // content.
  blob.pop_back();
  EXPECT_EQ(back.pack(), blob);
}

TEST(MlaKvCache, BadBlobsAreRefused) {
  MLAConfig c = small_config();
  MLAKvCache cache(c, 2);
  const std::vector<float> lat(20, 1.0f), rot(6, 2.0f);
  // Tokens go into the last layer alone, so cutting one byte from the end hits that layer's data,
  // and the blob is 28 + 2 * 104 = 236 bytes long.
  for (int t = 0; t < 2; ++t) cache.append(1, lat.data(), rot.data());
  const std::vector<uint8_t> good = cache.pack();
  // Overwrites one 32-bit field in a copy. Offset 4 lies inside the signature, 8, 12 and 16 hold
  // the layer count, L and Dr, and 20 and 24 hold the two token counts.
  const auto with = [&](size_t at, int32_t v) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  const std::vector<uint8_t> magic(good.begin(), good.begin() + 8);
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    const char* error;
  };
  // Lengths are chosen at the edges: 7 is one short of the signature, 8 passes it but lacks the
  // header, and 27 is one short of the counts. A count of 3 in layer 1 asks for 312 bytes where
  // 208 remain.
  const std::vector<Case> cases = {
      {"seven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), "mla blob: bad magic"},
      {"another signature", with(4, 0x32414c41), "mla blob: bad magic"},
      {"signature alone", magic, "mla blob truncated"},
      {"no layers", with(8, 0), "mla blob: bad dims"},
      {"negative layers", with(8, -2), "mla blob: bad dims"},
      {"no latent", with(12, 0), "mla blob: bad dims"},
      {"no rotary key", with(16, 0), "mla blob: bad dims"},
      {"counts cut", std::vector<uint8_t>(good.begin(), good.begin() + 27), "mla blob truncated"},
      {"negative token count", with(20, -1), "mla blob: bad dims"},
      {"last layer one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1),
       "mla blob truncated"},
      {"token count beyond the data", with(24, 3), "mla blob truncated"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(error_of([&] { MLAKvCache::unpack(k.blob); }), k.error) << k.what;
  }
}

TEST(MlaKvCache, RefusesALatentWidthBelowOneAndNegativeLayerCounts) {
  MLAConfig c = small_config();
  for (int L : {0, -3}) {
    c.kv_lora_rank = L;
    EXPECT_EQ(error_of([&] { MLAKvCache(c, 1); }),
              "MLAKvCache: kv_lora_rank must be positive, got " + std::to_string(L));
  }
  // The exception type matters here: this refusal comes from the vector's resize, not from the
  // constructor's own width check.
  EXPECT_THROW(MLAKvCache(small_config(), -1), std::length_error);
}

TEST(MlaAttention, RefusesAPositionOtherThanTheCachedTokenCount) {
  const MLAConfig c = small_config();
  const MLAWeights w = random_weights(c, 3);
  MLAKvCache cache(c, 1);
  std::mt19937 rng(4);
  const auto x = random_vec(rng, 2 * 24, 1.0f);
  // The query holds 2 tokens * 3 heads * 15 floats.
  std::vector<float> q(2 * 3 * 15), out(2 * 24);
  // Leaves two tokens in the layer, the state all the refusals below are measured against.
  mla_project(c, w, cache, 0, x.data(), 2, 0, q.data());
  EXPECT_EQ(error_of([&] { mla_project(c, w, cache, 0, x.data(), 1, 1, q.data()); }),
            "mla_project: pos0 1 does not match the layer's 2 cached tokens");
  EXPECT_EQ(error_of([&] { mla_attention(c, w, cache, 0, x.data(), 1, 5, out.data()); }),
            "mla_project: pos0 5 does not match the layer's 2 cached tokens");
  EXPECT_EQ(cache.tokens(0), 2);  // nothing was appended by the refused calls
  // The attention paths compare the end of the range: 1 + 2 = 3 is past the two cached tokens,
  // while 0 + 1 in the next case stops short of them.
  EXPECT_EQ(error_of([&] { mla_attention_full(c, w, cache, 0, q.data(), 2, 1, out.data()); }),
            "mla_attention_full: pos0 1 with 2 new tokens does not match the layer's 2 cached "
            "tokens");
  EXPECT_EQ(error_of([&] { mla_attention_absorbed(c, w, cache, 0, q.data(), 1, 0, out.data()); }),
            "mla_attention_absorbed: pos0 0 with 1 new tokens does not match the layer's 2 cached "
            "tokens");
  // Here -1 + 3 equals the cached count, so only the test for a negative position can refuse it.
  EXPECT_EQ(error_of([&] { mla_attention_full(c, w, cache, 0, q.data(), 3, -1, out.data()); }),
            "mla_attention_full: pos0 -1 with 3 new tokens does not match the layer's 2 cached "
            "tokens");
}

// With one visible position the softmax weight is 1: the output is o_proj applied to every
// head's value rows times the token's own latent.
TEST(MlaAttention, FirstTokenSeesOnlyItself) {
  const MLAConfig c = small_config();
  const MLAWeights w = random_weights(c, 5);
  std::mt19937 rng(6);
  const auto x = random_vec(rng, 24, 1.0f);
  MLAKvCache cache(c, 1);
  std::vector<float> q(3 * 15), a(24), f(24);
  mla_project(c, w, cache, 0, x.data(), 1, 0, q.data());
  mla_attention_absorbed(c, w, cache, 0, q.data(), 1, 0, a.data());
  mla_attention_full(c, w, cache, 0, q.data(), 1, 0, f.data());
  const int L = 20, Dn = 9, Dv = 7, H = 3;
  // The expected output is summed in double straight from the weight layout, without the code's
  // dot or softmax. Value row e of head h is row h * 16 + 9 + e of kv_b_proj, after the head's
  // nine key rows. The latent is taken from the cache, so this does not check the projection
  // itself.
  std::vector<double> o(H * Dv);
  for (int h = 0; h < H; ++h)
    for (int e = 0; e < Dv; ++e)
      for (int k = 0; k < L; ++k)
        o[h * Dv + e] +=
            double{w.kv_b_proj[(h * (Dn + Dv) + Dn + e) * L + k]} * cache.latent(0, 0)[k];
  for (int r = 0; r < 24; ++r) {
    double want = 0;
    for (int i = 0; i < H * Dv; ++i) want += double{w.o_proj[r * H * Dv + i]} * o[i];
    EXPECT_NEAR(a[r], want, 1e-5) << r;
    EXPECT_NEAR(f[r], want, 1e-5) << r;
  }
}

TEST(MlaAttention, AbsorbedAndFullAgreeOverAPrefillAndDecodeSteps) {
  const MLAConfig c = small_config();
  const MLAWeights w = random_weights(c, 7);
  std::mt19937 rng(8);
  MLAKvCache cache(c, 2);
  int pos = 0;
  // In automatic mode the batch of 6 takes the full path and the batches of 1, 1 and 3 the
  // absorbed one, so both are reached through mla_attention. Together they make the 11 tokens
  // checked at the end.
  for (int n : {6, 1, 1, 3}) {
    const auto x = random_vec(rng, static_cast<size_t>(n) * 24, 1.0f);
    std::vector<float> q(static_cast<size_t>(n) * 3 * 15), a(n * 24), f(n * 24), via(n * 24);
    mla_project(c, w, cache, 1, x.data(), n, pos, q.data());
    mla_attention_absorbed(c, w, cache, 1, q.data(), n, pos, a.data());
    mla_attention_full(c, w, cache, 1, q.data(), n, pos, f.data());
    // The paths multiply in a different order and so round differently. The bound is relative for
    // large outputs and absolute near zero.
    for (int i = 0; i < n * 24; ++i) EXPECT_NEAR(a[i], f[i], 2e-6f * (1 + std::fabs(f[i]))) << i;
    // mla_attention projects again into another cache that holds the same tokens so far.
    MLAKvCache other(c, 2);
    // Replays the earlier tokens, because the projection refuses a position other than the cached
    // count.
    for (int t = 0; t < pos; ++t) other.append(1, cache.latent(1, t), cache.rot(1, t));
    mla_attention(c, w, other, 1, x.data(), n, pos, via.data());
    // Equality is exact, as the same path repeats the same operations on the same inputs. Asking
    // mla_absorb_decide which result to expect keeps the test valid for any setting of the switch.
    EXPECT_EQ(via, mla_absorb_decide(n, c) ? a : f);
    EXPECT_EQ(other.tokens(1), pos + n);
    pos += n;
  }
  // All the work went to layer 1, so layer 0 must still be empty.
  EXPECT_EQ(cache.tokens(0), 0);
  EXPECT_EQ(cache.tokens(1), 11);
}

// Run as its own process by ValuesAndDecisionsPerProcess, with the switch set as the parent
// wants it: the switch is read once per process.
TEST(MlaAbsorbSwitchChild, Report) {
  // An ordinary run of the whole suite skips this test; only the parent sets the variable.
  if (std::getenv("QETA_TEST_MLA_CHILD") == nullptr)
    GTEST_SKIP() << "only run as the child of the switch test";
  MLAConfig c;
  // Sets the latent width on every call, so the results do not depend on the order in which the
  // printf arguments are evaluated.
  const auto decide = [&](int n, int L) {
    c.kv_lora_rank = L;
    return mla_absorb_decide(n, c) ? '1' : '0';
  };
  std::printf("MLA_REPORT mode=%d decide=%c%c%c%c%c%c\n", int{mla_absorb_mode()}, decide(4, 512),
              decide(5, 512), decide(1, 512), decide(1, 513), decide(64, 16), decide(0, 600));
  std::fflush(stdout);
}

TEST(MlaAbsorbSwitch, ValuesAndDecisionsPerProcess) {
  // Finds the running test binary through Linux's /proc, so that the parent can start it again
  // with another environment.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* env;  // shell assignment, or null to unset
    int mode;
    const char* decide;  // n=4/L=512, 5/512, 1/512, 1/513, 64/16, 0/600
  };
  // Automatic mode accepts 4 and 1 new tokens at width 512 and refuses 5 and 64. Switched on, it
  // accepts every case except the widths 513 and 600. The quoted empty string sets the variable to
  // nothing, which must behave like leaving it unset, and "OFF" shows that case matters.
  for (const Case k :
       {Case{nullptr, -1, "101000"}, Case{"''", -1, "101000"}, Case{"auto", -1, "101000"},
        Case{"0", 0, "000000"}, Case{"off", 0, "000000"}, Case{"1", 1, "111010"},
        Case{"00", 1, "111010"}, Case{"on", 1, "111010"}, Case{"OFF", 1, "111010"}}) {
    const std::string label = k.env ? k.env : "(unset)";
    // Any inherited setting is removed first, so the null case really runs unset. Error output is
    // merged in to appear in the failure message.
    const std::string cmd = std::string("env -u QETA_MLA_ABSORB QETA_TEST_MLA_CHILD=1 ") +
                            (k.env ? std::string("QETA_MLA_ABSORB=") + k.env + " " : "") + self +
                            " --gtest_filter=MlaAbsorbSwitchChild.Report 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    // A zero exit is not enough, since a skipped child also exits with zero; the search for the
    // report line below proves that it ran.
    ASSERT_EQ(pclose(p), 0) << label << "\n" << text;
    const std::string want = "MLA_REPORT mode=" + std::to_string(k.mode) + " decide=" + k.decide;
    // The newline belongs to the search text, so the decision string must end where expected.
    EXPECT_NE(text.find(want + "\n"), std::string::npos) << label << "\n" << text;
  }
}

}  // namespace
}  // namespace quon
