// The expert I/O and pinning settings as the environment gives them.
#include "win-tarvo-server/stream/moe/moe_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quon {
namespace {

// EnvLookup is a plain function pointer and cannot capture, so the fake environment lives at
// namespace scope. Each test assigns the whole map, which clears what an earlier test left.
std::map<std::string, std::string> g_env;

// The returned pointer refers to a string inside g_env and is valid only until the map is next
// assigned.
const char* fake_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(MoeSettings, DefaultsWithNothingSet) {
  // Setting the path keeps the reader from asking for the extended-memory folder, so the result
  // does not depend on the machine.
  g_env = {{"QETA_MOE_USAGE", "/var/x/usage.txt"}};
  const MoeAsyncConfig a = read_moe_async_config(fake_env);
  EXPECT_FALSE(a.pipe);
  EXPECT_EQ(a.pipe_workers, 8);
  EXPECT_FALSE(a.pilot);
  EXPECT_EQ(a.pilot_k, 8);
  EXPECT_FALSE(a.lookahead);
  const MoePinConfig p = read_moe_pin_config(fake_env);
  EXPECT_TRUE(p.autopin);
  EXPECT_EQ(p.pin_budget, 16);
  EXPECT_EQ(p.repin, 0);
  EXPECT_EQ(p.repin_max, 4);
  EXPECT_EQ(p.min_history, 5000);
  EXPECT_EQ(p.full_conf, 200000);
  EXPECT_EQ(p.usage_path, "/var/x/usage.txt");
}

TEST(MoeSettings, FlagsCountByPresenceOnly) {
  // Even "0" and an empty value switch these flags on, because only the null check counts.
  g_env = {{"QETA_MOE_PIPE", "0"}, {"QETA_MOE_PILOT", ""}, {"QETA_MOE_LOOKA", "0"}};
  const MoeAsyncConfig a = read_moe_async_config(fake_env);
  EXPECT_TRUE(a.pipe);
  EXPECT_TRUE(a.pilot);
  EXPECT_TRUE(a.lookahead);
}

TEST(MoeSettings, IntegerValuesTable) {
  struct Case {
    const char* var;
    const char* value;
    // 64 bits wide because the 6000000000 row does not fit in 32.
    int64_t want;
  };
  // Rejected values show the default, such as 8 workers for "17", while "-5" for re-pinning is
  // clamped to 0. Trailing text is ignored, so "12x" reads as 12.
  const Case cases[] = {
      {"QETA_MOE_PIPE_WORKERS", "16", 16}, {"QETA_MOE_PIPE_WORKERS", "17", 8},
      {"QETA_MOE_PIPE_WORKERS", "0", 8},   {"QETA_MOE_PILOT_K", "12x", 12},
      {"QETA_MOE_PILOT_K", "abc", 8},      {"QETA_MOE_PILOT_K", "-3", 8},
      {"QETA_MOE_PIN_BUDGET", "40", 40},   {"QETA_MOE_PIN_BUDGET", "0", 16},
      {"QETA_MOE_REPIN", "-5", 0},         {"QETA_MOE_REPIN", "3", 3},
      {"QETA_MOE_REPIN_MAX", "x", 4},      {"QETA_MOE_MIN_HISTORY", "6000000000", 6000000000},
      {"QETA_MOE_MIN_HISTORY", "-1", 5000}, {"QETA_MOE_FULL_CONF", "+77", 77},
  };
  for (const Case& c : cases) {
    g_env = {{c.var, c.value}};
    const MoeAsyncConfig a = read_moe_async_config(fake_env);
    const MoePinConfig p = read_moe_pin_config(fake_env);
    const std::string var = c.var;
    // Names not listed here fall through to full_conf, so a row for another variable needs its own
    // branch.
    const int64_t got = var == "QETA_MOE_PIPE_WORKERS" ? a.pipe_workers
                        : var == "QETA_MOE_PILOT_K"    ? a.pilot_k
                        : var == "QETA_MOE_PIN_BUDGET" ? p.pin_budget
                        : var == "QETA_MOE_REPIN"      ? p.repin
                        : var == "QETA_MOE_REPIN_MAX"  ? p.repin_max
                        : var == "QETA_MOE_MIN_HISTORY" ? p.min_history
                                                        : p.full_conf;
    EXPECT_EQ(got, c.want) << c.var << "=" << c.value;
  }
}

TEST(MoeSettings, AutopinOffOnlyForExactlyZero) {
  // The whole string is compared, so "00" does not count as zero.
  const std::pair<const char*, bool> cases[] = {{"0", false}, {"00", true}, {"false", true},
                                                {"", true}};
  for (const auto& [value, want] : cases) {
    g_env = {{"QETA_MOE_AUTOPIN", value}};
    EXPECT_EQ(read_moe_pin_config(fake_env).autopin, want) << "'" << value << "'";
  }
}

TEST(MoeSettings, UsagePathTakenUnchangedEvenEmpty) {
  // An empty value is still present, so the default folder must not replace it.
  g_env = {{"QETA_MOE_USAGE", ""}};
  EXPECT_EQ(read_moe_pin_config(fake_env).usage_path, "");
}

}  // namespace
}  // namespace quon
