// Toggle catalogue, storage directories and the serving context length.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/foundation/effective_context.h"
#include "win-tarvo-server/foundation/storage_dirs.h"
#include "win-tarvo-server/foundation/toggle_registry.h"

namespace quon {
namespace {

using ScopedEnv = testkit::ScopedEnv;

// Pins three pieces of process-wide configuration: the toggle registry's contents, the way storage
// directories resolve from environment variables, and the cap on the context length. The registry
// tests work on one shared instance, so a toggle registered by one test stays for those that run
// later; the exact catalogue comparison therefore has to run before the test that adds a name. The
// other tests change the environment through scoped guards, and nested blocks decide which
// overrides are in force at each check.
TEST(ToggleRegistry, RegisteredCatalogue) {
  auto& r = ToggleRegistry::instance();
  std::vector<std::string> want = {"cross_request_prefix_reuse",
                                   "draft_self_disable",
                                   "gdn_blocked_staging",
                                   "grammar_forced_drafts",
                                   "idot_i4i8",
                                   "kv_storage_quant",
                                   "moe_async_io_pipeline",
                                   "moe_expert_streaming",
                                   "moe_router_prefetch",
                                   "tiered_kv_storage"};
  // The comparison is exact and ordered, so adding, removing or renaming a toggle means editing
  // the list above, which is in ascending order.
  EXPECT_EQ(r.names(), want);
  EXPECT_EQ(r.get("kv_storage_quant").kind, 1);
  EXPECT_EQ(r.get("kv_storage_quant").bound, 0.01);
  EXPECT_EQ(r.get("idot_i4i8").bound, 0.003);
  EXPECT_EQ(r.get("draft_self_disable").kind, 0);
  EXPECT_EQ(r.get("draft_self_disable").bound, 0);
  EXPECT_EQ(r.get("cross_request_prefix_reuse").description,
            "11.02b reuse resident KV prefix; cold==warm byte-identical");
  for (const auto& name : want) {
    const std::string& d = r.get(name).description;
    // This is an ASSERT because the next line indexes d[2]; a shorter description ends the test
    // here. "11.02b ..." passes with '1' at index 0 and '.' at index 2.
    ASSERT_GE(d.size(), 5u);
    EXPECT_TRUE(d[0] >= '1' && d[0] <= '9' && d[2] == '.') << d;
  }
  EXPECT_FALSE(r.has(""));
  EXPECT_TRUE(r.has("tiered_kv_storage"));
  try {
    r.get("nope");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "ToggleRegistry: no toggle 'nope'");
  }
}

TEST(ToggleRegistry, ReRegistrationReplaces) {
  auto& r = ToggleRegistry::instance();
  size_t before = r.names().size();
  ToggleSpec first{"zz_test_toggle", 0, 0, "99.01 first"};
  r.reg(first);
  r.reg(ToggleSpec{"zz_test_toggle", 1, 0.5, "99.02 second"});
  // Two registrations under one name add a single entry, and the checks below show that the later
  // kind, bound and description all win.
  EXPECT_EQ(r.names().size(), before + 1);
  EXPECT_EQ(r.get("zz_test_toggle").kind, 1);
  EXPECT_EQ(r.get("zz_test_toggle").bound, 0.5);
  EXPECT_EQ(r.get("zz_test_toggle").description, "99.02 second");
}

TEST(StorageDirs, Resolution) {
  namespace fs = std::filesystem;
  // These start from null so that values exported by the surrounding shell cannot decide the
  // defaults expected below.
  ScopedEnv a("QETA_XMEM_DIR", nullptr), b("QETA_EXTENDED_MEMORY", nullptr),
      c("QETA_KV_TIER_DIR", nullptr), d("QETA_SPLIT_DIR", nullptr), e("QETA_CACHE_DIR", nullptr),
      f("QETA_SESSION_DIR", nullptr);
  std::string tmp = fs::temp_directory_path().string();
  EXPECT_EQ(xmem_root(), "");
  {
    // The disk tier's default is the user's own cache directory, never the shared temporary one.
    ScopedEnv home("HOME", "/home/u"), xdg("XDG_CACHE_HOME", nullptr);
    EXPECT_EQ(xmem_kv_dir(), "/home/u/.cache/qeta-kv-tier");
    // A relative cache directory is ignored, so the answer stays the one derived from HOME. Each
    // new guard overrides the earlier ones until the block ends.
    ScopedEnv rel("XDG_CACHE_HOME", "relative");
    EXPECT_EQ(xmem_kv_dir(), "/home/u/.cache/qeta-kv-tier");
    ScopedEnv abs("XDG_CACHE_HOME", "/xdg");
    EXPECT_EQ(xmem_kv_dir(), "/xdg/qeta-kv-tier");
    ScopedEnv no_home("HOME", nullptr), no_xdg("XDG_CACHE_HOME", nullptr);
    // With neither variable usable, the name ends in the effective user id, for instance
    // qeta-kv-tier-1000, which keeps users of the shared temporary directory apart.
    EXPECT_EQ(xmem_kv_dir(),
              (fs::path(tmp) / ("qeta-kv-tier-" + std::to_string(::geteuid()))).string());
  }
  // With no root configured the defaults differ: splits go to the temporary directory, while cache
  // and session yield an empty string.
  EXPECT_EQ(xmem_split_root(), tmp);
  EXPECT_EQ(xmem_cache_dir(), "");
  EXPECT_EQ(xmem_session_dir(), "");

  {
    ScopedEnv ext("QETA_EXTENDED_MEMORY", "/mnt/D");
    EXPECT_EQ(xmem_kv_dir(), "/mnt/D/kv");
    EXPECT_EQ(xmem_split_root(), "/mnt/D/split");
    EXPECT_EQ(xmem_cache_dir(), "/mnt/D/cache");
    EXPECT_EQ(xmem_session_dir(), "/mnt/D/session");
    EXPECT_EQ(xmem_subdir(nullptr), "");
    EXPECT_EQ(xmem_subdir(""), "");
    EXPECT_EQ(xmem_subdir("moe"), "/mnt/D/moe");
    {
      // QETA_XMEM_DIR outranks QETA_EXTENDED_MEMORY as the root. QETA_KV_TIER_DIR then replaces
      // only the kv directory, so the split path still follows /mnt/X.
      ScopedEnv x("QETA_XMEM_DIR", "/mnt/X");
      EXPECT_EQ(xmem_root(), "/mnt/X");
      ScopedEnv kv("QETA_KV_TIER_DIR", "/fast/kv");
      EXPECT_EQ(xmem_kv_dir(), "/fast/kv");
      EXPECT_EQ(xmem_split_root(), "/mnt/X/split");
    }
    // An empty variable counts as unset, so resolution falls through to the next source, here
    // /mnt/D from the enclosing guard.
    ScopedEnv empty("QETA_XMEM_DIR", "");
    EXPECT_EQ(xmem_root(), "/mnt/D");
    ScopedEnv empty_kv("QETA_KV_TIER_DIR", "");
    EXPECT_EQ(xmem_kv_dir(), "/mnt/D/kv");
  }
  EXPECT_EQ(xmem_resolved(nullptr, "kv", "fallback"), "fallback");
}

TEST(EffectiveMaxContext, CapAndDefaults) {
  {
    ScopedEnv unset("QETA_MAX_CONTEXT", nullptr);
    EXPECT_EQ(effective_max_context(32768), 32768);
    EXPECT_EQ(effective_max_context(262144), 262144);
    EXPECT_EQ(effective_max_context(8192), 8192);
    EXPECT_EQ(effective_max_context(1), 1);
    // 1 is the smallest declared length that is kept; zero and negative lengths become 4096.
    EXPECT_EQ(effective_max_context(0), 4096);
    EXPECT_EQ(effective_max_context(-5), 4096);
  }
  struct Case {
    const char* env;
    int32_t model;
    int32_t want;
  };
  // "100k" caps at 100 because parsing stops at the first non-digit. The fourteen-digit value
  // saturates at INT32_MAX, so the model's 40960 is the smaller. Text that yields no positive
  // number is ignored, and the last row shows that the 4096 default still applies then.
  const Case cases[] = {
      {"16384", 32768, 16384}, {"65536", 32768, 32768},
      {"100k", 32768, 100},    {"", 32768, 32768},
      {"0", 32768, 32768},     {"abc", 2048, 2048},
      {"-5", 32768, 32768},    {"99999999999999", 40960, 40960},
      {"-5", 0, 4096},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QETA_MAX_CONTEXT", c.env);
    EXPECT_EQ(effective_max_context(c.model), c.want) << c.env;
  }
}

}  // namespace
}  // namespace quon
