// Which settings make a speculative source claim a request for the single-sequence path.
#include "win-tarvo-server/generate/speculative_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace {

// The unset and empty values sit in their own scopes, so each setting ends before the next one is
// made.
TEST(SpeculativeSources, ExternalDraftNeedsANonEmptyPath) {
  {
    testkit::ScopedEnv env("QETA_DRAFT_MODEL", nullptr);
    EXPECT_FALSE(extdraft_prefers_serial());
  }
  {
    testkit::ScopedEnv env("QETA_DRAFT_MODEL", "");
    EXPECT_FALSE(extdraft_prefers_serial());
    EXPECT_FALSE(spec::extdraft_env_path().has_value());
  }
  testkit::ScopedEnv env("QETA_DRAFT_MODEL", "/models/draft");
  EXPECT_TRUE(extdraft_prefers_serial());
  EXPECT_EQ(spec::extdraft_env_path().value(), "/models/draft");
}

// The switch, the kill switch and the weights vary by row while a draft function is registered;
// the missing function is tested after the table.
TEST(SpeculativeSources, DraftHeadNeedsTheSwitchTheFunctionAndTheWeights) {
  WeightMap with_head{{"mtp.fc.weight", mx::zeros({2, 2})}};
  WeightMap without_head{{"lm_head.weight", mx::zeros({2, 2})}};
  // The checks ask only whether a function is registered, so this stub merely has to have the
  // right signature.
  arch_register_mtp_draft_fn(
      [](const mx::array& t, const mx::array& h, const WeightMap&, const ModelConfig&) {
        return std::vector<mx::array>{t, h};
      });
  // The first row meets every condition; each later row breaks exactly one of them, so a false
  // answer points at a single cause.
  struct Case {
    const char* mtp;
    const char* no_mtp;
    bool head;
    bool expected;
  } cases[] = {
      {"1", nullptr, true, true},
      {nullptr, nullptr, true, false},
      {"1", "1", true, false},
      {"1", nullptr, false, false},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv a("QETA_MTP", c.mtp);
    testkit::ScopedEnv b("QETA_NO_MTP", c.no_mtp);
    EXPECT_EQ(mtp_prefers_serial(c.head ? with_head : without_head), c.expected)
        << "QETA_MTP=" << (c.mtp ? c.mtp : "(unset)")
        << " QETA_NO_MTP=" << (c.no_mtp ? c.no_mtp : "(unset)") << " head=" << c.head;
  }
  // Clearing the registration sets up the last check and also keeps the stub from leaking into
  // later tests, as the registry outlives this one.
  arch_register_mtp_draft_fn(nullptr);
  testkit::ScopedEnv a("QETA_MTP", "1");
  EXPECT_FALSE(mtp_prefers_serial(with_head)) << "no draft function registered";
}

TEST(SpeculativeSources, NgramDraftingClaimsDenseModelsUnlessSwitchedOff) {
  ModelConfig dense;
  ModelConfig moe;
  // Any positive expert count rules n-gram drafting out; the dense model keeps the config's
  // default count.
  moe.num_experts = 8;
  {
    testkit::ScopedEnv env("QETA_NO_NGRAM", nullptr);
    EXPECT_TRUE(ngram_prefers_serial(dense));
    EXPECT_FALSE(ngram_prefers_serial(moe));
  }
  testkit::ScopedEnv env("QETA_NO_NGRAM", "0");  // any value switches it off
  EXPECT_FALSE(ngram_prefers_serial(dense));
}

TEST(SpeculativeSources, EnvironmentReaders) {
  // The rows follow strtol: leading blanks and a plus sign are accepted, parsing stops at the
  // first non-digit, and text without a number gives 0, which is not positive and so ends as -1.
  struct Exit {
    const char* value;
    int32_t layer;
  } exits[] = {{nullptr, -1}, {"", -1},      {"0", -1}, {"-3", -1},
               {"abc", -1},   {"12abc", 12}, {" 2", 2}, {"+1", 1}};
  for (const Exit& e : exits) {
    testkit::ScopedEnv env("QETA_DRAFT_EXIT_LAYER", e.value);
    EXPECT_EQ(spec::selfspec_exit_layer(), e.layer) << (e.value ? e.value : "(unset)");
    // Availability must follow from the same parse, so both are checked under one setting.
    EXPECT_EQ(spec::selfspec_available(), e.layer > 0);
  }
  // Zero, negative and empty values fall back to 32, while 7x keeps its leading 7.
  struct Chunk {
    const char* value;
    int32_t chunk;
  } chunks[] = {{nullptr, 32}, {"0", 32}, {"", 32}, {"-5", 32}, {"100", 100}, {"7x", 7}};
  for (const Chunk& c : chunks) {
    testkit::ScopedEnv env("QETA_GPU_TIMEOUT", c.value);
    EXPECT_EQ(spec::extdraft_prefill_chunk(), c.chunk) << (c.value ? c.value : "(unset)");
  }
  // The rows cover the clamp to 1..8, the streaming default of 4 from either variable, an explicit
  // 2 that beats both, and the cap of remaining - 1, which goes down to -1 when nothing remains.
  struct Len {
    const char* k;
    const char* stream;
    const char* stream_spec;
    int32_t remaining;
    int32_t len;
  } lens[] = {
      {nullptr, nullptr, nullptr, 10, 1}, {"0", nullptr, nullptr, 10, 1},
      {"abc", nullptr, nullptr, 10, 1},   {"20", nullptr, nullptr, 10, 8},
      {"8", nullptr, nullptr, 3, 2},      {nullptr, "1", nullptr, 10, 4},
      {nullptr, nullptr, "1", 10, 4},     {"2", "1", "1", 10, 2},
      {nullptr, nullptr, nullptr, 1, 0},  {"5", nullptr, nullptr, 0, -1},
  };
  // All three variables are set or cleared for every row, so a value from the surrounding
  // environment cannot change the expected length.
  for (const Len& l : lens) {
    testkit::ScopedEnv a("QETA_MTP_K", l.k);
    testkit::ScopedEnv b("QETA_WEIGHT_STREAM", l.stream);
    testkit::ScopedEnv c("QETA_STREAM_SPEC", l.stream_spec);
    EXPECT_EQ(spec::mtp::draft_len(l.remaining), l.len)
        << "k=" << (l.k ? l.k : "-") << " remaining=" << l.remaining;
  }
}

// The reasons are tested in an order of precedence: the kill switch is reported first, and the
// missing hidden state only when everything else is in place.
TEST(SpeculativeSources, DraftHeadSkipReasons) {
  WeightMap with_head{{"mtp.fc.weight", mx::zeros({2, 2})}};
  arch_register_mtp_draft_fn(
      [](const mx::array& t, const mx::array& h, const WeightMap&, const ModelConfig&) {
        return std::vector<mx::array>{t, h};
      });
  // The recorded hidden state outlives a test, so it is dropped here before the rows decide
  // whether there is one.
  arch_last_hidden().reset();
  // A null reason means the head would run. The first row sets QETA_NO_MTP to 0 and the third sets
  // QETA_MTP to 0, showing that both switches act by being set and not by their value.
  struct Case {
    const char* mtp;
    const char* no_mtp;
    bool head;
    bool hidden;
    const char* reason;
  } cases[] = {
      {"1", "0", true, true, "QETA_NO_MTP kill switch set"},
      {nullptr, nullptr, true, true, "not opted in (QETA_MTP unset)"},
      {"0", nullptr, false, true, "sidecar weights absent (mtp.fc.weight missing)"},
      {"1", nullptr, true, false, "arch did not record last hidden state"},
      {"1", nullptr, true, true, nullptr},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv a("QETA_MTP", c.mtp);
    testkit::ScopedEnv b("QETA_NO_MTP", c.no_mtp);
    // Each row sets or clears the state itself, so none depends on what the row before it left
    // behind.
    if (c.hidden) {
      arch_set_last_hidden(mx::zeros({1, 2}));
    } else {
      arch_last_hidden().reset();
    }
    auto r = spec::mtp_skip_reason(c.head ? with_head : WeightMap{});
    // Presence is checked apart from the text because value_or would make a missing reason and an
    // empty one look the same.
    EXPECT_EQ(r.has_value(), c.reason != nullptr);
    EXPECT_EQ(r.value_or(""), c.reason ? c.reason : "");
  }
  // The last row left a hidden state recorded and the weights hold the head, so the missing
  // function is the only condition that fails here.
  arch_register_mtp_draft_fn(nullptr);
  testkit::ScopedEnv a("QETA_MTP", "1");
  EXPECT_EQ(spec::mtp_skip_reason(with_head).value_or(""),
            "no arch MTP draft fn registered (arch pack not linked?)");
  arch_last_hidden().reset();
}

// Opening truncates the file, so rows can reuse one name. The temporary stream closes at the end
// of the statement, which puts the text on disk before a reader opens it.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SpeculativeSources, DraftCompatibilityReaders) {
  // HOME must be set, because a path cannot be built from a null pointer.
  const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "m";
  std::filesystem::create_directories(dir);
  // The second row shows the nested value winning over the outer one, 7 and not 5; the last two
  // show that a missing size gives 0 with or without text_config.
  struct Vocab {
    const char* config;
    int32_t vocab;
  } vocabs[] = {{R"({"vocab_size":151936})", 151936},
                {R"({"vocab_size":5,"text_config":{"vocab_size":7}})", 7},
                {R"({"text_config":{}})", 0},
                {R"({"architectures":["X"]})", 0}};
  for (const Vocab& v : vocabs) {
    write(dir / "config.json", v.config);
    EXPECT_EQ(spec::extdraft_cfg_vocab(dir.string()), v.vocab) << v.config;
  }
  // A missing file is an error and not a size of 0, so callers can tell it from a config without
  // the key.
  std::filesystem::remove(dir / "config.json");
  EXPECT_THROW(spec::extdraft_cfg_vocab(dir.string()), std::runtime_error);
  // The rows mix plain strings with objects that carry the text under content. A null or numeric
  // entry adds empty text but keeps its separator, which is why the last row ends in a bar.
  struct Specials {
    const char* config;
    const char* joined;
  } specials[] = {
      {R"({"eos_token":"E","bos_token":"B","additional_special_tokens":["X","Y"]})", "E|B|X|Y"},
      {R"({"eos_token":{"content":"E"},"bos_token":"B"})", "E|B"},
      {R"({"eos_token":"E","bos_token":null})", "E|"},
      {R"({"additional_special_tokens":[{"content":"X"},3]})", "||X|"},
  };
  for (const Specials& s : specials) {
    write(dir / "tokenizer_config.json", s.config);
    EXPECT_EQ(spec::extdraft_cfg_specials(dir.string()), s.joined) << s.config;
  }
  // At 20000 bytes the content spans three reads of the 8192-byte buffers, so the comparison has
  // to carry on past the first one.
  const std::string big(20000, 'a');
  std::string other = big;
  // Byte 9000 lies in the second read, at offset 808, so a comparison of the first buffer alone
  // would miss it.
  other[9000] = 'b';
  write(dir / "a", big);
  write(dir / "b", big);
  write(dir / "c", other);
  // The extra byte shows up in the third read, where the counts are 3616 and 3617.
  write(dir / "d", big + "x");
  // Two empty files are equal: both first reads return 0 bytes, which ends the loop with true.
  write(dir / "e", "");
  write(dir / "f", "");
  // The last row names a file that was never written, which must compare unequal without an
  // exception.
  struct Eq {
    const char* a;
    const char* b;
    bool equal;
  } eqs[] = {{"a", "b", true},
             {"a", "c", false},
             {"a", "d", false},
             {"e", "f", true},
             {"a", "missing", false}};
  for (const Eq& e : eqs) {
    EXPECT_EQ(spec::extdraft_tok_json_equal((dir / e.a).string(), (dir / e.b).string()), e.equal)
        << e.a << " " << e.b;
  }
}

}  // namespace
}  // namespace quon
