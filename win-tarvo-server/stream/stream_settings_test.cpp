// Weight-stream settings from the environment, the request override and how the two merge.
#include "win-tarvo-server/stream/stream_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/foundation/json.h"

namespace quon {
namespace {

// Pins how weight-stream settings are read from six environment variables, parsed from a request's
// weight_stream member, merged, and turned into a streaming decision. The environment tests go
// through settings_with, which clears the variables before a fresh read; the request tests go
// through override_of and check for absence with nothing_set. The two sources differ in the
// spellings they accept, so a word can work in one and be ignored in the other. A new variable has
// to join this array, or a value from the surrounding shell could leak into the environment tests.
const char* const kVars[] = {"QETA_WEIGHT_STREAM",
                             "QETA_WEIGHT_STREAM_TIER",
                             "QETA_WEIGHT_STREAM_PREFETCH",
                             "QETA_WEIGHT_STREAM_BUDGET",
                             "QETA_WEIGHT_STREAM_RESIDENT_EMBED",
                             "QETA_WEIGHT_STREAM_COMPRESS"};

// Every streaming variable cleared, then `name` set to `value` (when given).
WeightStreamSettings settings_with(const char* name, const char* value) {
  std::vector<std::unique_ptr<testkit::ScopedEnv>> envs;
  for (const char* v : kVars) envs.push_back(std::make_unique<testkit::ScopedEnv>(v, nullptr));
  // Declared after envs so that it is destroyed before them: the two guards on the same variable
  // unwind in the reverse of the order they were made.
  std::optional<testkit::ScopedEnv> set;
  if (name != nullptr) set.emplace(name, value);
  // The result is built before the guards are destroyed, so the read sees the environment arranged
  // here. It must be this reader and not weight_stream_settings(), which keeps its first answer
  // for the whole process.
  return read_weight_stream_settings();
}

TEST(WeightStreamSettings, DefaultsWithoutAnyVariable) {
  const WeightStreamSettings s = settings_with(nullptr, nullptr);
  EXPECT_EQ(s.mode, WeightStreamMode::Off);
  EXPECT_EQ(s.tier, StreamTier::Ssd);
  EXPECT_FALSE(s.prefetch);
  EXPECT_EQ(s.budget_bytes, 0u);
  EXPECT_TRUE(s.resident_embed);
  EXPECT_EQ(s.compress, CompressFormat::None);
}

TEST(WeightStreamSettings, EachVariableByItsOwnRule) {
  struct Case {
    const char* var;
    const char* value;
    WeightStreamSettings want;
  };
  // Starts from a default-constructed struct and edits one field, so an empty edit means the value
  // is ignored and the defaults stand.
  auto with = [](auto edit) {
    WeightStreamSettings s;
    edit(s);
    return s;
  };
  using M = WeightStreamMode;
  // Mode takes its words in mixed case, but tier takes "ram" and "RAM" and not "Ram". Prefetch
  // goes by presence: even "0" or an empty string turns it on. Budget reads leading digits, so
  // "12kb" gives 12 and "x5" leaves 0. Resident embedding is on unless the value is an accepted
  // off word such as "0", "off" or "FALSE"; "False" and "Off" leave it on. Compress accepts "Int8"
  // and "NF4" but not "iNT8" or "Nf4".
  const std::vector<Case> cases = {
      {"QETA_WEIGHT_STREAM", "AUTO", with([](auto& s) { s.mode = M::Auto; })},
      {"QETA_WEIGHT_STREAM", "On", with([](auto& s) { s.mode = M::On; })},
      {"QETA_WEIGHT_STREAM", "yes", with([](auto&) {})},
      {"QETA_WEIGHT_STREAM", "1", with([](auto&) {})},
      {"QETA_WEIGHT_STREAM_TIER", "ram", with([](auto& s) { s.tier = StreamTier::Ram; })},
      {"QETA_WEIGHT_STREAM_TIER", "RAM", with([](auto& s) { s.tier = StreamTier::Ram; })},
      {"QETA_WEIGHT_STREAM_TIER", "Ram", with([](auto&) {})},
      {"QETA_WEIGHT_STREAM_PREFETCH", "0", with([](auto& s) { s.prefetch = true; })},
      {"QETA_WEIGHT_STREAM_PREFETCH", "", with([](auto& s) { s.prefetch = true; })},
      {"QETA_WEIGHT_STREAM_BUDGET", "1000000000",
       with([](auto& s) { s.budget_bytes = 1000000000; })},
      {"QETA_WEIGHT_STREAM_BUDGET", "12kb", with([](auto& s) { s.budget_bytes = 12; })},
      {"QETA_WEIGHT_STREAM_BUDGET", "x5", with([](auto&) {})},
      {"QETA_WEIGHT_STREAM_RESIDENT_EMBED", "", with([](auto&) {})},
      {"QETA_WEIGHT_STREAM_RESIDENT_EMBED", "FALSE",
       with([](auto& s) { s.resident_embed = false; })},
      {"QETA_WEIGHT_STREAM_RESIDENT_EMBED", "0", with([](auto& s) { s.resident_embed = false; })},
      {"QETA_WEIGHT_STREAM_RESIDENT_EMBED", "off", with([](auto& s) { s.resident_embed = false; })},
      {"QETA_WEIGHT_STREAM_RESIDENT_EMBED", "False", with([](auto&) {})},
      {"QETA_WEIGHT_STREAM_RESIDENT_EMBED", "Off", with([](auto&) {})},
      {"QETA_WEIGHT_STREAM_COMPRESS", "Int8",
       with([](auto& s) { s.compress = CompressFormat::Int8; })},
      {"QETA_WEIGHT_STREAM_COMPRESS", "NF4",
       with([](auto& s) { s.compress = CompressFormat::Nf4; })},
      {"QETA_WEIGHT_STREAM_COMPRESS", "Nf4", with([](auto&) {})},
      {"QETA_WEIGHT_STREAM_COMPRESS", "iNT8", with([](auto&) {})},
  };
  for (const Case& c : cases) {
    const WeightStreamSettings got = settings_with(c.var, c.value);
    const std::string what = std::string(c.var) + "=" + c.value;
    // The fields are all compared for every case, so a variable that also disturbs a neighbouring
    // setting fails here.
    EXPECT_EQ(got.mode, c.want.mode) << what;
    EXPECT_EQ(got.tier, c.want.tier) << what;
    EXPECT_EQ(got.prefetch, c.want.prefetch) << what;
    EXPECT_EQ(got.budget_bytes, c.want.budget_bytes) << what;
    EXPECT_EQ(got.resident_embed, c.want.resident_embed) << what;
    EXPECT_EQ(got.compress, c.want.compress) << what;
  }
}

TEST(WeightStreamSettings, ProcessSettingsAreReadOnce) {
  const WeightStreamSettings* first = &weight_stream_settings();
  // Set only after the first call above has fixed the settings, so a second read of the
  // environment would have something new to pick up.
  testkit::ScopedEnv env("QETA_WEIGHT_STREAM", "on");
  EXPECT_EQ(&weight_stream_settings(), first);
  EXPECT_EQ(weight_stream_settings().mode, first->mode);
}

// The parsed document is a temporary that lives until the parse call has returned; the override
// must hold its values itself, not refer back into the JSON.
StreamOverride override_of(const std::string& body) {
  return parse_stream_override(json::parse(body)["weight_stream"]);
}

// Tests presence, not value: an optional holding false, zero or Off counts as set.
bool nothing_set(const StreamOverride& o) {
  return !o.mode && !o.tier && !o.prefetch && !o.budget_bytes && !o.resident_embed && !o.compress;
}

// A bare "on" is no shorthand for the mode, and an absent member behaves like null or an empty
// object.
TEST(StreamOverride, ValuesThatAreNotObjectsSetNothing) {
  for (const char* body :
       {R"({})", R"({"weight_stream":null})", R"({"weight_stream":"on"})",
        R"({"weight_stream":["on"]})", R"({"weight_stream":1})", R"({"weight_stream":{}})"}) {
    EXPECT_TRUE(nothing_set(override_of(body))) << body;
  }
}

TEST(StreamOverride, WordsInAnyCaseNumbersAndBooleans) {
  const StreamOverride o = override_of(
      R"({"weight_stream":{"mode":"ON","budget_bytes":1e9,"tier":"SSD","prefetch":true,)"
      R"("resident_embeddings":false,"compress":"Nf4"}})");
  // Comparing an optional with a plain value fails when the optional is empty, so these lines
  // check presence as well. "Nf4" passes here although the environment reader ignores that
  // spelling.
  EXPECT_EQ(o.mode, WeightStreamMode::On);
  EXPECT_EQ(o.budget_bytes, 1000000000u);
  EXPECT_EQ(o.tier, StreamTier::Ssd);
  EXPECT_EQ(o.prefetch, true);
  EXPECT_EQ(o.resident_embed, false);
  EXPECT_EQ(o.compress, CompressFormat::Nf4);
  EXPECT_EQ(override_of(R"({"weight_stream":{"tier":"Ram"}})").tier, StreamTier::Ram);
  // Off has to come back as a set value rather than as absence, or a request could not switch off
  // a mode chosen earlier.
  EXPECT_EQ(override_of(R"({"weight_stream":{"mode":"oFf"}})").mode, WeightStreamMode::Off);
  EXPECT_EQ(override_of(R"({"weight_stream":{"mode":"Auto"}})").mode, WeightStreamMode::Auto);
  EXPECT_EQ(override_of(R"({"weight_stream":{"compress":"NONE"}})").compress, CompressFormat::None);
  EXPECT_EQ(override_of(R"({"weight_stream":{"compress":"int8"}})").compress, CompressFormat::Int8);
}

TEST(StreamOverride, WrongTypesUnknownWordsAndNegativeBudgetsStayUnset) {
  struct Case {
    const char* member;
    std::optional<uint64_t> budget;
  };
  // Nothing is trimmed or converted: "o n" is not on, 1 is not true and "100" is not a number. The
  // -0.5 case shows that the sign is checked before the fraction is dropped; truncating first
  // would give an accepted 0.
  const std::vector<const char*> unset = {
      R"("mode":"yes")",       R"("mode":"o n")",         R"("mode":true)",
      R"("tier":"ramx")",      R"("tier":"disk")",        R"("tier":1)",
      R"("compress":"q4")",    R"("compress":"int 8")",   R"("compress":null)",
      R"("prefetch":1)",       R"("prefetch":"true")",    R"("resident_embeddings":0)",
      R"("budget_bytes":-5)",  R"("budget_bytes":"100")", R"("budget_bytes":-0.5)",
      R"("budget_bytes":true)"};
  for (const char* m : unset) {
    EXPECT_TRUE(nothing_set(override_of(std::string(R"({"weight_stream":{)") + m + "}}"))) << m;
  }
  // Fractions are cut, not rounded, so 2.9 becomes 2.
  EXPECT_EQ(override_of(R"({"weight_stream":{"budget_bytes":2.9}})").budget_bytes, 2u);
  EXPECT_EQ(override_of(R"({"weight_stream":{"budget_bytes":0}})").budget_bytes, 0u);
  // Too large for 64 bits, so it is clamped to the maximum instead of wrapping or being dropped.
  EXPECT_EQ(override_of(R"({"weight_stream":{"budget_bytes":1e30}})").budget_bytes, UINT64_MAX);
  // One bad member leaves the others as given.
  const StreamOverride o = override_of(R"({"weight_stream":{"mode":"sometimes","tier":"ram"}})");
  EXPECT_FALSE(o.mode);
  EXPECT_EQ(o.tier, StreamTier::Ram);
}

TEST(StreamPrecedence, LaterOverridesWinFieldByField) {
  WeightStreamSettings s;
  s.mode = WeightStreamMode::Auto;
  s.budget_bytes = 7;
  s.compress = CompressFormat::Int8;
  StreamOverride first, second, third;
  first.mode = WeightStreamMode::On;
  first.tier = StreamTier::Ram;
  second.prefetch = true;
  third.mode = WeightStreamMode::Off;
  third.budget_bytes = 0;
  // Mode goes Auto, On, Off as the overrides apply in turn. The third budget of 0 replaces 7
  // because it is set, while compress keeps Int8 from the base since no override mentions it.
  const WeightStreamSettings r = resolve_stream_precedence(s, first, second, third);
  EXPECT_EQ(r.mode, WeightStreamMode::Off);
  EXPECT_EQ(r.tier, StreamTier::Ram);
  EXPECT_TRUE(r.prefetch);
  EXPECT_EQ(r.budget_bytes, 0u);
  EXPECT_TRUE(r.resident_embed);
  EXPECT_EQ(r.compress, CompressFormat::Int8);
  const WeightStreamSettings same = resolve_stream_precedence(s, {}, {}, {});
  EXPECT_EQ(same.mode, WeightStreamMode::Auto);
  EXPECT_EQ(same.budget_bytes, 7u);
}

TEST(StreamPolicy, ModeAndBudget) {
  struct Case {
    WeightStreamMode mode;
    uint64_t model, budget;
    bool stream, forced;
  };
  // Auto streams when the model is strictly larger than the budget: 100 against 100 does not, 101
  // does. A budget of 0 is therefore no "unlimited", since even a 1-byte model exceeds it. On
  // streams whatever the sizes and is the one mode reported as forced; a value outside the enum
  // acts like Off.
  const std::vector<Case> cases = {
      {WeightStreamMode::Off, 100, 0, false, false},
      {WeightStreamMode::Auto, 100, 100, false, false},
      {WeightStreamMode::Auto, 101, 100, true, false},
      {WeightStreamMode::Auto, 1, 0, true, false},
      {WeightStreamMode::Auto, 0, 0, false, false},
      {WeightStreamMode::On, 0, 100, true, true},
      {static_cast<WeightStreamMode>(7), 100, 0, false, false},
  };
  for (const Case& c : cases) {
    const StreamPolicy p = resolve_stream_policy(c.mode, c.model, c.budget);
    EXPECT_EQ(p.stream, c.stream) << static_cast<int>(c.mode) << " " << c.model;
    EXPECT_EQ(p.forced, c.forced) << static_cast<int>(c.mode) << " " << c.model;
  }
  // Prefetch is permitted only for uncompressed weights.
  EXPECT_TRUE(prefetch_allowed(CompressFormat::None));
  EXPECT_FALSE(prefetch_allowed(CompressFormat::Int8));
  EXPECT_FALSE(prefetch_allowed(CompressFormat::Nf4));
}

}  // namespace
}  // namespace quon
