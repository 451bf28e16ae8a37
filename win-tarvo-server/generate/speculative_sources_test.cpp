// Which settings make a speculative source claim a request for the single-sequence path.
#include "win-tarvo-server/generate/speculative_sources.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace {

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

TEST(SpeculativeSources, DraftHeadNeedsTheSwitchTheFunctionAndTheWeights) {
  WeightMap with_head{{"mtp.fc.weight", mx::zeros({2, 2})}};
  WeightMap without_head{{"lm_head.weight", mx::zeros({2, 2})}};
  arch_register_mtp_draft_fn(
      [](const mx::array& t, const mx::array& h, const WeightMap&, const ModelConfig&) {
        return std::vector<mx::array>{t, h};
      });
  struct Case {
    const char* mtp;
    const char* no_mtp;
    bool head;
    bool expected;
  } cases[] = {
      {"1", nullptr, true, true},   {nullptr, nullptr, true, false},
      {"1", "1", true, false},      {"1", nullptr, false, false},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv a("QETA_MTP", c.mtp);
    testkit::ScopedEnv b("QETA_NO_MTP", c.no_mtp);
    EXPECT_EQ(mtp_prefers_serial(c.head ? with_head : without_head), c.expected)
        << "QETA_MTP=" << (c.mtp ? c.mtp : "(unset)") << " QETA_NO_MTP="
        << (c.no_mtp ? c.no_mtp : "(unset)") << " head=" << c.head;
  }
  arch_register_mtp_draft_fn(nullptr);
  testkit::ScopedEnv a("QETA_MTP", "1");
  EXPECT_FALSE(mtp_prefers_serial(with_head)) << "no draft function registered";
}

TEST(SpeculativeSources, NgramDraftingClaimsDenseModelsUnlessSwitchedOff) {
  ModelConfig dense;
  ModelConfig moe;
  moe.num_experts = 8;
  {
    testkit::ScopedEnv env("QETA_NO_NGRAM", nullptr);
    EXPECT_TRUE(ngram_prefers_serial(dense));
    EXPECT_FALSE(ngram_prefers_serial(moe));
  }
  testkit::ScopedEnv env("QETA_NO_NGRAM", "0");  // any value switches it off
  EXPECT_FALSE(ngram_prefers_serial(dense));
}

}  // namespace
}  // namespace quon
