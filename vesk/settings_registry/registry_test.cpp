/*
 * Checks the registry's order and lookups, how stored texts resolve to states, and which variables
 * the bridge exports for a backend kind. The records are the real ones, linked in through
 * def::all(), so adding a toggle or changing a default changes the expectations here. The bridge
 * tests work on the process environment: they clear the toggles' variables, run the bridge and
 * compare what is left.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "vesk/settings_registry/bridge.h"
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"
#include "vesk/settings_registry/scoped.h"

namespace vesk::settings_registry {
namespace {

using Env = std::map<std::string, std::string>;

// Every variable a toggle may write, cleared for the test and restored afterwards.
class CleanToggleEnv {
 public:
  CleanToggleEnv() {
    for (const def::ToggleDef* d : def::all())
      saved_.push_back(std::make_unique<testkit::ScopedEnv>(d->env_var, nullptr));
  }
  // Lists a variable that is set but empty as an empty entry. Variables that belong to no toggle
  // are not seen.
  Env present() const {
    Env out;
    for (const def::ToggleDef* d : def::all())
      if (const char* v = std::getenv(d->env_var.c_str())) out[d->env_var] = v;
    return out;
  }

 private:
  // Held by pointer, so a guard stays in place when the vector grows and its destructor runs once.
  std::vector<std::unique_ptr<testkit::ScopedEnv>> saved_;
};

// Builds a config in memory holding just the backend kind and the global toggles, with no
// per-model entries.
config::AppConfig with(std::string backend, config::Toggles toggles) {
  config::AppConfig c;
  c.mlx.backend = std::move(backend);
  c.toggles = std::move(toggles);
  return c;
}

TEST(ToggleRegistry, AllSortsBySectionThenKeyBytewise) {
  std::vector<std::string> keys;
  for (const def::ToggleDef* d : def::all()) keys.push_back(d->key);
  // "palvex" starts with a lower-case letter, so bytewise it follows "Cache", "Tools" and
  // "Vision".
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "cross_request_prefix_reuse", "tiered_kv_storage", "tool_projection",
                      "vision_input", "embeddings_endpoint", "explicit_model_reload",
                      "moe_expert_streaming", "weight_stream_budget", "weight_stream_compress",
                      "weight_stream_prefetch", "weight_stream_resident_embeddings",
                      "weight_stream_tier", "weight_streaming"}));
  for (const def::ToggleDef* d : def::all()) {
    EXPECT_FALSE(d->description.empty()) << d->key;
    // resolve_state falls back to the default without checking it, so a default missing from the
    // states would go unnoticed at run time.
    EXPECT_NE(std::find(d->states.begin(), d->states.end(), d->default_state), d->states.end())
        << d->key;
  }
}

TEST(ToggleRegistry, LookupsCompareExactly) {
  ASSERT_NE(def::find("vision_input"), nullptr);
  EXPECT_EQ(def::find("Vision_input"), nullptr);
  EXPECT_EQ(def::for_key("toggles.vision_input"), def::find("vision_input"));
  // The cases cover an empty key, a missing or misspelt prefix, a prefix not at the start, and an
  // unknown key.
  for (const char* path : {"toggles.", "vision_input", "toggle.vision_input", "toggles",
                           "xtoggles.vision_input", "toggles.nope"})
    EXPECT_EQ(def::for_key(path), nullptr) << path;
}

TEST(ToggleRegistry, ResolveKeepsStoredTextAndFallsBack) {
  const def::ToggleDef& reload = *def::find("explicit_model_reload");
  const def::ToggleDef& streaming = *def::find("weight_streaming");
  const def::ToggleDef& budget = *def::find("weight_stream_budget");
  EXPECT_EQ(def::resolve_state(with("auto", {}), reload), "Off");
  EXPECT_EQ(def::resolve_state(with("auto", {{"explicit_model_reload", "ON"}}), reload), "ON");
  EXPECT_EQ(def::resolve_state(with("auto", {{"explicit_model_reload", "on"}}), reload), "on");
  // "fast" and "12 GB" are not listed states, so each toggle's default comes back.
  EXPECT_EQ(def::resolve_state(with("auto", {{"weight_streaming", "fast"}}), streaming), "Auto");
  EXPECT_EQ(def::resolve_state(with("auto", {{"weight_stream_budget", "12 GB"}}), budget), "Auto");
}

TEST(ToggleRegistry, CanonicalStateSpellsAsListedOrNamesTheChoices) {
  auto nf4 = def::canonical_state(*def::find("weight_stream_compress"), "nf4");
  ASSERT_TRUE(nf4);
  EXPECT_EQ(*nf4, "NF4");
  // The trailing space counts: the value is not trimmed, and the message quotes it as given.
  auto bad = def::canonical_state(*def::find("weight_streaming"), "Fast ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "weight_streaming expects one of [\"Off\", \"Auto\", \"On\"], got: Fast ");
}

TEST(ToggleRegistry, PerModelEntryFallsBackToGlobal) {
  const def::ToggleDef& reuse = *def::find("cross_request_prefix_reuse");
  config::AppConfig c = with("auto", {{"cross_request_prefix_reuse", "On"}});
  // The model key is provider and model joined by a slash, and its entry wins over the global On.
  c.toggles_by_model["local/qwen"] = {{"cross_request_prefix_reuse", "auto"}};
  c.toggles_by_model["local/bad"] = {{"cross_request_prefix_reuse", "maybe"}};
  EXPECT_EQ(scoped::resolve_state_for_model(c, reuse, {"local", "qwen"}), "auto");
  // "maybe" is no state, so the lookup goes on to the global On rather than to the default Off.
  EXPECT_EQ(scoped::resolve_state_for_model(c, reuse, {"local", "bad"}), "On");
  // Model names are compared with case, so "QWEN" does not find the "qwen" entry.
  EXPECT_EQ(scoped::resolve_state_for_model(c, reuse, {"local", "QWEN"}), "On");
  auto rows = scoped::resolve_all_for_model(c, {"local", "qwen"});
  // One row for each registered toggle, whether or not the config stores a value for it.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows.front(),
            (std::pair<std::string, std::string>{"cross_request_prefix_reuse", "auto"}));
}

TEST(ToggleRegistry, BudgetPresetsMatchLabelsIgnoringCase) {
  // 16 * 2^30 = 17179869184.
  EXPECT_EQ(controls::env_bytes_for("16 gb"), "17179869184");
  EXPECT_EQ(controls::env_bytes_for("96 GB"), "103079215104");
  EXPECT_EQ(controls::env_bytes_for("4 GB"), "4294967296");
  EXPECT_EQ(controls::env_bytes_for("16GB"), std::nullopt);
  EXPECT_EQ(controls::env_bytes_for("Auto"), std::nullopt);
}

struct BridgeCase {
  std::string backend;
  config::Toggles toggles;
  Env expected;
};

// Compares the whole set of toggle variables, so an export too many fails just as a missing one
// does.
TEST(ToggleBridge, SetsExactlyTheVariablesOfTheBackendKind) {
  // With nothing stored, only three toggles have a default that exports a value.
  const Env defaults{{"QETA_WEIGHT_STREAM", "auto"},
                     {"VESK_TOOL_PROJECTION", "Auto"},
                     {"VESK_VISION_INPUT", "Auto"}};
  // Mixes letter cases and one invalid text: "sometimes" falls back to Auto and exports "auto",
  // whereas "ON" for vision_input passes through unchanged.
  const config::Toggles stored{
      {"explicit_model_reload", "on"},       {"weight_stream_budget", "16 gb"},
      {"weight_streaming", "sometimes"},     {"vision_input", "ON"},
      {"weight_stream_compress", "nf4"},     {"weight_stream_resident_embeddings", "OFF"},
      {"cross_request_prefix_reuse", "Auto"}};
  const Env engine_stored{{"QETA_RELOAD", "1"},
                          {"QETA_WEIGHT_STREAM_BUDGET", "17179869184"},
                          {"QETA_WEIGHT_STREAM", "auto"},
                          {"VESK_VISION_INPUT", "ON"},
                          {"VESK_TOOL_PROJECTION", "Auto"},
                          {"QETA_WEIGHT_STREAM_COMPRESS", "nf4"},
                          {"QETA_WEIGHT_STREAM_RESIDENT_EMBED", "0"},
                          {"QETA_KV_REUSE", "1"}};
  // "mlx_lm" matches no toggle, "openai_compat" only the two with the wider set, and "MLX_TARVO"
  // none because of its case. In the last case the Auto budget adds no variable, while the tier
  // adds "ram".
  const std::vector<BridgeCase> cases{
      {"auto", {}, defaults},
      {"mlx_lm", {}, {}},
      {"mlx_tarvo", stored, engine_stored},
      {"auto", stored, engine_stored},
      {"openai_compat", stored, {{"VESK_VISION_INPUT", "ON"}, {"VESK_TOOL_PROJECTION", "Auto"}}},
      {"openai_compat", {}, {{"VESK_VISION_INPUT", "Auto"}, {"VESK_TOOL_PROJECTION", "Auto"}}},
      {"MLX_TARVO", stored, {}},
      {"mlx_lm", stored, {}},
      {"mlx_tarvo",
       {{"weight_stream_budget", "Auto"}, {"weight_stream_tier", "ram"}},
       {{"QETA_WEIGHT_STREAM", "auto"},
        {"QETA_WEIGHT_STREAM_TIER", "ram"},
        {"VESK_TOOL_PROJECTION", "Auto"},
        {"VESK_VISION_INPUT", "Auto"}}},
  };
  for (const BridgeCase& c : cases) {
    // A fresh guard for each case clears the previous exports, which the bridge would otherwise
    // take for values already set and keep.
    CleanToggleEnv env;
    bridge::bridge(with(c.backend, c.toggles));
    EXPECT_EQ(env.present(), c.expected) << c.backend << " with " << c.toggles.size();
  }
}

TEST(ToggleBridge, ExportedNonEmptyValueWinsEmptyIsReplaced) {
  // Declared before the two guards below so that it is destroyed last: they undo their own
  // settings first, then this one brings back the original environment.
  CleanToggleEnv env;
  testkit::ScopedEnv reuse("QETA_KV_REUSE", "0");
  testkit::ScopedEnv reload("QETA_RELOAD", "");
  bridge::bridge(
      with("mlx_tarvo", {{"cross_request_prefix_reuse", "On"}, {"explicit_model_reload", "On"}}));
  // "0" is not empty and stays despite the stored On, while the empty QETA_RELOAD counts as unset
  // and becomes "1".
  EXPECT_STREQ(std::getenv("QETA_KV_REUSE"), "0");
  EXPECT_STREQ(std::getenv("QETA_RELOAD"), "1");
}

}  // namespace
}  // namespace vesk::settings_registry
