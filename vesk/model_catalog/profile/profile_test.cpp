// The load profile file (read back by Python's tomllib), its forwarding and pairing checks, and
// the memory-fit and eviction tables.
#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/profile/load_profile.h"
#include "vesk/model_catalog/profile/memfit.h"

namespace vesk::model_catalog {
namespace {

using load_profile::LoadProfile;

// Checks the load profile against a real file in a temporary home, then its JSON form, the draft
// pairing rules, and the memory-fit and eviction functions. full() sets every member and is the
// shared input for the round trip, the comparison with Python's parser and the forwarding test.
// Most other cases are tables of input and expected result, so a new case is usually one more row.
LoadProfile full() {
  LoadProfile p;
  p.gpu_enabled = true;
  // The values are out of order on purpose of the check that order survives, and the last one is
  // the largest a 32-bit member can hold.
  p.gpu_priority = std::vector<std::uint32_t>{1, 0, 4294967295u};
  p.flash_attention = false;
  // Quotes, a backslash and a non-ASCII letter put the string escaping to work in both TOML and
  // JSON.
  p.chat_template = "tmpl \"q\" \\ é";
  p.kv_placement = "gpu";
  p.kv_quant = "q8";
  p.batch_logical = 2048;
  p.batch_physical = 512;
  p.max_parallel = 4;
  p.tensor_parallel = 2;
  p.cpu_moe = true;
  p.draft_model = "d";
  p.draft_is_vlm = false;
  p.main_is_vlm = false;
  p.mtp = true;
  p.jit = false;
  p.ttl_seconds = 300;
  return p;
}

TEST(LoadProfile, WrittenReadBackAndReadByTomllib) {
  testkit::TempHome home;
  // No file has been written yet, so this is the missing-file case.
  EXPECT_EQ(load_profile::current(), LoadProfile{});
  ASSERT_TRUE(load_profile::save(full()));
  EXPECT_EQ(load_profile::current(), full());
  const auto file = home.path() / ".vesk" / "load_profile.toml";
  const std::string text = testkit::read_file(file);
  EXPECT_NE(text.find("gpu_priority = [\n    1,\n    0,\n    4294967295,\n]\n"), std::string::npos)
      << text;
  // An independent parser confirms that the text is valid TOML and not merely readable by our own
  // loader. A Python dict keeps insertion order, so the comparison also pins the order of the
  // keys.
  const std::string py = testkit::run_shell(
      "/usr/bin/python3 -c 'import sys, tomllib; print(list(tomllib.load(open(sys.argv[1], "
      "\"rb\")).items()))' " +
      testkit::shell_quote(file.string()));
  EXPECT_EQ(py,
            "[('gpu_enabled', True), ('gpu_priority', [1, 0, 4294967295]), ('flash_attention', "
            "False), ('chat_template', 'tmpl \"q\" \\\\ é'), ('kv_placement', 'gpu'), "
            "('kv_quant', 'q8'), ('batch_logical', 2048), ('batch_physical', 512), "
            "('max_parallel', 4), ('tensor_parallel', 2), ('cpu_moe', True), ('draft_model', "
            "'d'), ('draft_is_vlm', False), ('main_is_vlm', False), ('mtp', True), ('jit', "
            "False), ('ttl_seconds', 300)]\n");

  // Saving a default profile leaves an empty file in place and does not delete it.
  ASSERT_TRUE(load_profile::save({}));
  EXPECT_EQ(testkit::read_file(file), "");
  LoadProfile ttl;
  ttl.ttl_seconds = 5;
  ASSERT_TRUE(load_profile::save(ttl));
  EXPECT_EQ(testkit::read_file(file), "ttl_seconds = 5\n");

  // The expected result for the last row below, where an unknown key is ignored and the known ones
  // still count.
  LoadProfile two;
  two.jit = true;
  two.max_parallel = 3;
  // In the rows expecting {}, one bad value has to reset everything: the first holds a valid jit =
  // true that must be lost along with the negative batch_logical. 4294967296 is one above the
  // 32-bit range.
  const std::pair<const char*, LoadProfile> files[] = {
      {"batch_logical = -1\njit = true\n", {}},
      {"gpu_enabled = \"yes\"\n", {}},
      {"ttl_seconds = 4294967296\n", {}},
      {"gpu_priority = [1, -2]\n", {}},
      {"gpu_priority = 1\n", {}},
      {"max_parallel = 1.5\n", {}},
      {"not toml = = \n", {}},
      {"unknown = \"x\"\njit = true\nmax_parallel = 3\n", two},
  };
  for (const auto& [content, want] : files) {
    testkit::write_file(file, content);
    EXPECT_EQ(load_profile::current(), want) << content;
  }
  {
    // Scoped by the inner block so that the missing HOME does not reach the checks after it.
    testkit::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(load_profile::store::path(), std::nullopt);
    EXPECT_EQ(load_profile::current(), LoadProfile{});
    EXPECT_EQ(load_profile::save(full()).error(), "no HOME for ~/.vesk/load_profile.toml");
  }
  testkit::write_file(home.path() / "blocker", "");
  // HOME is now an ordinary file, so creating a directory beneath it must fail, which exercises
  // the mkdir error.
  testkit::ScopedEnv blocked("HOME", (home.path() / "blocker").c_str());
  EXPECT_TRUE(load_profile::save(full()).error().starts_with("mkdir ~/.vesk: "));
}

TEST(LoadProfile, ForwardJsonAndPairing) {
  LoadProfile flags;
  flags.main_is_vlm = true;
  flags.draft_is_vlm = true;
  // Only the two model-kind flags are set, and neither is forwarded, so the object is empty.
  EXPECT_EQ(load_profile::forward_json(flags).dump(), "{}");
  EXPECT_EQ(load_profile::forward_json({}).dump(), "{}");
  LoadProfile two;
  two.gpu_priority = std::vector<std::uint32_t>{1, 0};
  two.mtp = true;
  EXPECT_EQ(load_profile::forward_json(two).dump(), R"({"gpu_priority":[1,0],"mtp":true})");
  // JSON object keys come out sorted, unlike the file's fixed order, and the two flags that full()
  // sets are absent.
  EXPECT_EQ(load_profile::forward_json(full()).dump(),
            R"({"batch_logical":2048,"batch_physical":512,"chat_template":"tmpl \"q\" \\ é",)"
            R"("cpu_moe":true,"draft_model":"d","flash_attention":false,"gpu_enabled":true,)"
            R"("gpu_priority":[1,0,4294967295],"jit":false,"kv_placement":"gpu","kv_quant":"q8",)"
            R"("max_parallel":4,"mtp":true,"tensor_parallel":2,"ttl_seconds":300})");

  const std::string needs =
      "speculative decoding needs both main_is_vlm and draft_is_vlm known to verify the "
      "projector path; set them or drop draft_model";
  struct Case {
    std::optional<std::string> draft;
    std::optional<bool> main, draft_vlm;
    std::string error;  // empty: accepted
  };
  // The first rows show that mismatched or unknown flags pass without a draft. With one, equal
  // flags pass, an unknown flag on either side gives the same message, and each mismatch has its
  // own.
  const Case cases[] = {
      {std::nullopt, true, false, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"d", false, false, ""},
      {"d", true, true, ""},
      {"d", true, std::nullopt, needs},
      {"d", std::nullopt, false, needs},
      {"d", true, false,
       "vision main model cannot pair with a text-only draft (draft never sees image tokens)"},
      {"d", false, true,
       "text-only main cannot pair with a VLM draft (main has no projector slot for its "
       "tokens)"},
  };
  for (const auto& c : cases) {
    LoadProfile p;
    p.draft_model = c.draft;
    p.main_is_vlm = c.main;
    p.draft_is_vlm = c.draft_vlm;
    auto r = load_profile::vlm_guard::check_vlm_pairing(p);
    // Success is mapped to an empty string so that one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(MemFit, ExplainTable) {
  using memfit::explain;
  // An unknown budget gives the same text for either verdict, as the next line confirms.
  EXPECT_EQ(explain({8'589'934'592, 0, true}), "estimate 8.00 GiB (budget unknown — not gated)");
  EXPECT_EQ(explain({8'589'934'592, 0, false}), "estimate 8.00 GiB (budget unknown — not gated)");
  EXPECT_EQ(explain({5'368'709'120, 17'179'869'184, true}),
            "estimate 5.00 GiB ≤ 16.00 GiB budget — fits");
  // 5 GiB is below 16 GiB, yet the text must follow the verdict passed in.
  EXPECT_EQ(explain({5'368'709'120, 17'179'869'184, false}),
            "estimate 5.00 GiB > 16.00 GiB budget — WILL NOT FIT");
  // A budget of one byte is known, not 0, so the verdict is printed although the size rounds to
  // 0.00.
  EXPECT_EQ(explain({1'610'612'736, 1, true}), "estimate 1.50 GiB ≤ 0.00 GiB budget — fits");
}

TEST(Evict, PlansAndExpiry) {
  using evict::Resident;
  // C has been idle longest and goes first; A and B tie at 10 seconds, so the larger B precedes A.
  // For 320 bytes, C gives 50 and B brings it to 350, which is enough.
  const std::vector<Resident> abc = {{"A", 100, 10}, {"B", 300, 10}, {"C", 50, 60}};
  using V = std::vector<std::string>;
  EXPECT_EQ(evict::plan_eviction(abc, 320), (V{"C", "B"}));
  // The three hold 450 bytes together, so the plan lists them all and still falls short of 1000.
  EXPECT_EQ(evict::plan_eviction(abc, 1000), (V{"C", "B", "A"}));
  // C alone frees exactly 50, and an exact match needs no further model.
  EXPECT_EQ(evict::plan_eviction(abc, 50), (V{"C"}));
  EXPECT_EQ(evict::plan_eviction(abc, 0), V{});
  EXPECT_EQ(evict::plan_eviction({}, 5), V{});
  // Equal in both keys: input order; the freed total saturates instead of wrapping.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(evict::plan_eviction({{"x", max, 1}, {"y", max, 1}, {"z", 1, 0}}, max), (V{"x"}));
  // After p only 5 of the 10 bytes are freed, so q follows, in input order because both keys are
  // equal.
  EXPECT_EQ(evict::plan_eviction({{"p", 5, 1}, {"q", 5, 1}}, 10), (V{"p", "q"}));
  const std::vector<Resident> idle = {{"a", 1, 10}, {"b", 1, 30}, {"c", 1, 60}};
  // The limit is inclusive: b, idle for exactly 30 seconds, has expired.
  EXPECT_EQ(evict::ttl_expired(idle, 30), (V{"b", "c"}));
  EXPECT_EQ(evict::ttl_expired(idle, 0), V{});
  EXPECT_EQ(evict::ttl_expired(idle, 61), V{});
}

}  // namespace
}  // namespace vesk::model_catalog
