// Per-layer n-gram embeddings: the hashing against its numpy transcription (mixing, primes,
// multipliers, shifted windows, table rows and every rejection), the history a prompt leaves, and
// the embedding rows and gated block on a generated checkpoint whose tables are split into row
// shards, against the float64 transcription, fed as one prompt in three calls.
#include "win-tarvo-server/arch/qwen4exp/ple.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/shard_index.h"
#include "win-tarvo-server/arch/qwen4exp/testdata/moe_ple.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon::qwen4exp {
namespace {

using blocks::diff;
using blocks::rows;
using test_arrays::error_of;

uint64_t u64(const json::Value& v) { return std::stoull(v.str); }

std::vector<int64_t> ints(const json::Value& v) {
  std::vector<int64_t> out;
  for (const json::Value& e : v.arr) out.push_back(static_cast<int64_t>(e.num));
  return out;
}

std::vector<int64_t> host_ints(const mx::array& a) {
  mx::array c = mx::astype(a, mx::int64);
  c.eval();
  return {c.data<int64_t>(), c.data<int64_t>() + c.size()};
}

const json::Value& cases() {
  static const json::Value v = json::parse_file((moe_ple::fixture_dir() / "hashing.json").string());
  return v;
}

NgramConfig hash_config(const json::Value& c) {
  NgramConfig h;
  h.order = static_cast<int32_t>(std::stoll(c["order"].str));
  h.heads = static_cast<int32_t>(std::stoll(c["heads"].str));
  h.vocab = u64(c["vocab"]);
  h.base = u64(c["base"]);
  h.layer = static_cast<int32_t>(std::stoll(c["layer"].str));
  h.seed = u64(c["seed"]);
  h.pad_id = std::stoll(c["pad"].str);
  h.max_bytes = u64(c["max_bytes"]);
  h.prime_limit = u64(c["prime_limit"]);
  return h;
}

class Qwen4ExpNgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!blocks::have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
  }
};

TEST_F(Qwen4ExpNgram, HashingMatchesTheNumpyTranscription) {
  const json::Value& c = cases();
  for (const json::Value& m : c["mix"].arr) EXPECT_EQ(ngram_mix(u64(m[0])), u64(m[1]));
  for (const json::Value& p : c["prime"].arr) EXPECT_EQ(ngram_prime(u64(p[0])), p[1].b) << p[0].str;
  // (0, 1, 10) -> 2; (7, 1, 1) fails on the even end 8; (6, 1, 1) -> 7; count 0 gives start;
  // an odd end is still tested (90, 1, 7) -> 97; a search off the top of the range fails.
  for (const json::Value& p : c["nth_prime"].arr) {
    uint64_t out = 12345;
    const bool ok = ngram_nth_prime(u64(p[0]), u64(p[1]), u64(p[2]), out);
    const std::string what = p[0].str + "," + p[1].str + "," + p[2].str;
    ASSERT_EQ(ok, !p[3].is_null()) << what;
    EXPECT_EQ(out, ok ? u64(p[3]) : 12345u) << what;
  }
  for (const json::Value& m : c["multipliers"].arr) {
    NgramConfig h;
    h.order = static_cast<int32_t>(m["order"].num);
    h.vocab = u64(m["vocab"]);
    h.layer = static_cast<int32_t>(m["layer"].num);
    h.seed = u64(m["seed"]);
    const std::vector<uint64_t> got = ngram_multipliers(h);
    ASSERT_EQ(got.size(), m["out"].arr.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], u64(m["out"][i]));
      EXPECT_EQ(got[i] % 2, 1u);
    }
    EXPECT_EQ(ngram_multipliers(h), got);  // stable
  }
  // k = 0 gives the ids; k >= T only filler.
  for (const json::Value& s : c["shift"].arr) {
    const std::vector<int64_t> ids = ints(s["ids"]);
    const int k = static_cast<int>(s["k"].num);
    EXPECT_EQ(ngram_shift(ids, k, static_cast<int64_t>(s["pad"].num)), ints(s["out"])) << k;
    if (k == 0) {
      EXPECT_EQ(ints(s["out"]), ids);
    }
    if (k >= static_cast<int>(ids.size())) {
      EXPECT_EQ(ints(s["out"]), std::vector<int64_t>(6, 2));
    }
  }
  // Table rows of plain prompts, an end-of-sequence id inside one, other orders and layers,
  // and every rejection: an id equal to V, the filler outside the vocabulary, each bound.
  int rejected = 0;
  for (const json::Value& t : c["table_ids"].arr) {
    const std::vector<int64_t> got = ngram_table_ids(ints(t["ids"]), hash_config(t));
    if (t["out"].is_null()) {
      EXPECT_TRUE(got.empty());
      ++rejected;
    } else {
      EXPECT_EQ(got, ints(t["out"]));
    }
  }
  EXPECT_EQ(rejected, 11);
  // The same config always yields the same rows.
  const json::Value& first = c["table_ids"][0];
  EXPECT_EQ(ngram_table_ids(ints(first["ids"]), hash_config(first)), ints(first["out"]));
}

TEST_F(Qwen4ExpNgram, DecodeRowsEqualOnePrefillAndAnEndOfSequenceStopsTheWindows) {
  const json::Value& plain = cases()["table_ids"][0];
  const NgramConfig h = hash_config(plain);
  const std::vector<int64_t> ids = ints(plain["ids"]);
  const std::vector<int64_t> whole = ngram_table_ids(ids, h);
  const size_t g = 4;
  // Each later token hashed with the n - 1 tokens before it only: its rows equal the prefill's.
  for (size_t t = 2; t < ids.size(); ++t) {
    const std::vector<int64_t> window(ids.begin() + static_cast<long>(t) - 2,
                                      ids.begin() + static_cast<long>(t) + 1);
    const std::vector<int64_t> step = ngram_table_ids(window, h);
    EXPECT_EQ(std::vector<int64_t>(step.end() - g, step.end()),
              std::vector<int64_t>(whole.begin() + static_cast<long>(t * g),
                                   whole.begin() + static_cast<long>((t + 1) * g)));
  }
  // After the end-of-sequence id at 5, token 6 hashes like a first token: filler behind it.
  const json::Value& eos = cases()["table_ids"][1];
  const std::vector<int64_t> with = ngram_table_ids(ints(eos["ids"]), h);
  const std::vector<int64_t> alone = ngram_table_ids({ints(eos["ids"])[6]}, h);
  EXPECT_EQ(std::vector<int64_t>(with.begin() + 6 * g, with.begin() + 7 * g), alone);
}

class Qwen4ExpPle : public Qwen4ExpNgram {
 protected:
  void SetUp() override {
    Qwen4ExpNgram::SetUp();
    if (IsSkipped()) return;
    dir_ = moe_ple::fixture_dir() / "ckpt_a";
    w_ = moe_ple::checkpoint(dir_);
    clear_shard_tables();
    set_loaded_model_dir(dir_.string());
  }
  void TearDown() override {
    clear_shard_tables();
    set_loaded_model_dir("");
  }
  std::filesystem::path dir_;
  WeightMap w_;
};

TEST_F(Qwen4ExpPle, EmbeddingAndBlockOverThreeCallsMatchTheReference) {
  const ModelConfig config = moe_ple::config();
  const std::string& P = moe_ple::kPlePrefix;
  const std::vector<int64_t> tokens = host_ints(moe_ple::get("ple.tokens"));
  const mx::array& x = moe_ple::get("ple.x");
  const mx::array& e_want = moe_ple::get("ple.e");
  const mx::array& y_want = moe_ple::get("ple.expected");

  LayerCache cache;
  int reads = 0;
  const PleRowReader pread = ple_rows_pread(w_, P);
  const PleRowReader counted = [&](int shard, int64_t row) {
    ++reads;
    return pread(shard, row);
  };
  std::vector<mx::array> ys;
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{0, 6}, {6, 7}, {7, 9}}) {
    reads = 0;
    const std::vector<int64_t> ids(tokens.begin() + from, tokens.begin() + to);
    const mx::array e = ple_embed(ids, cache, w_, P, config, counted);
    EXPECT_EQ(reads, (to - from) * 4);  // only the call's own tokens' rows
    EXPECT_EQ(e.shape(), (mx::Shape{to - from, 4 * 64}));
    EXPECT_EQ(e.dtype(), mx::float32);
    EXPECT_LT(diff(e, rows(e_want, from, to)), 1e-6) << from;
    // The history holds the last n - 1 tokens seen.
    EXPECT_EQ(cache.ngram_history,
              std::vector<int64_t>(tokens.begin() + to - 2, tokens.begin() + to));
    const mx::array y = ple_block(rows(x, from, to), e, w_, P, config, cache);
    EXPECT_EQ(y.dtype(), mx::float32);
    EXPECT_LT(diff(y, rows(y_want, from, to)), 1e-4) << from;
    ASSERT_TRUE(cache.ple_conv_state.has_value());
    EXPECT_EQ(cache.ple_conv_state->shape(), (mx::Shape{1, 6, 128}));
    ys.push_back(y);
  }
  EXPECT_LT(diff(*cache.ple_conv_state, moe_ple::get("ple.state")), 1e-4);

  // One call over the whole prompt gives the same rows.
  LayerCache whole;
  const mx::array e = ple_embed(tokens, whole, w_, P, config, pread);
  EXPECT_LT(diff(ple_block(x, e, w_, P, config, whole), mx::concatenate(ys, 0)), 1e-5);
}

TEST_F(Qwen4ExpPle, ShortPromptHistoryAndRejectedIds) {
  const ModelConfig config = moe_ple::config();
  const std::string& P = moe_ple::kPlePrefix;
  const PleRowReader pread = ple_rows_pread(w_, P);
  LayerCache c;
  ple_embed({17}, c, w_, P, config, pread);  // fewer tokens than n - 1: all of them kept
  EXPECT_EQ(c.ngram_history, std::vector<int64_t>{17});
  ple_embed({18, 19, 20, 21}, c, w_, P, config, pread);
  EXPECT_EQ(c.ngram_history, (std::vector<int64_t>{20, 21}));
  // An id equal to V rejects the whole call, before the history moves.
  EXPECT_EQ(error_of([&] {
              ple_embed({5, 500}, c, w_, P, config, pread);
            }),
            "ple_embed: ngram hash rejected input");
  EXPECT_EQ(c.ngram_history, (std::vector<int64_t>{20, 21}));
  ModelConfig no_eos = config;
  no_eos.eos_token_id = -1;
  EXPECT_EQ(error_of([&] { ple_embed({5}, c, w_, P, no_eos, pread); }),
            "ple_embed: ngram hash rejected input");
  // A table shard the map lacks is named; so is the block's norm weight.
  WeightMap w = w_;
  w.erase(P + ".ple_embedding.ngram_embedding.shards.0.weight");
  LayerCache d;
  EXPECT_EQ(error_of([&] { ple_embed({5}, d, w, P, config, pread); }),
            "weight missing: " + P + ".ple_embedding.ngram_embedding.shards.0.weight");
  w = w_;
  w.erase(P + ".norm_query.weight");
  EXPECT_EQ(error_of([&] {
              ple_block(rows(moe_ple::get("ple.x"), 0, 1), rows(moe_ple::get("ple.e"), 0, 1), w, P,
                        config, d);
            }),
            "weight missing: " + P + ".norm_query.weight");
}

TEST_F(Qwen4ExpPle, TablesStayUnreadLazyLoads) {
  const ModelConfig config = moe_ple::config();
  const std::string& P = moe_ple::kPlePrefix;
  LayerCache c;
  ple_embed(host_ints(moe_ple::get("ple.tokens")), c, w_, P, config, ple_rows_pread(w_, P)).eval();
  for (const auto& [name, a] : w_) {
    if (name.find(".shards.") != std::string::npos) {
      EXPECT_FALSE(a.is_available()) << name;
    }
  }
}

}  // namespace
}  // namespace quon::qwen4exp
