// Expert slabs, the expert cache binding, the streaming driver, the prefetch hints and the
// lookahead counters, on small stacks whose words tell which expert they belong to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen35moe/expert_pilot.h"
#include "win-tarvo-server/arch/qwen35moe/expert_slabs.h"
#include "win-tarvo-server/arch/qwen35moe/stream_experts.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/stream/prepare_weights.h"
#include "win-tarvo-server/stream/ram_budget.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen35moe {
namespace {

constexpr int kExperts = 10;
constexpr int kRows = 4;
constexpr int kWords = 2;

const char* const kProjections[] = {"gate_proj", "up_proj", "down_proj"};

// Word (r, c) of expert e is 1000 e + 2 r + c; scales are e + 0.5 and biases -e, so any slab
// names its expert.
mx::array expert_words(int e) {
  std::vector<uint32_t> w;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kWords; ++c) w.push_back(static_cast<uint32_t>(1000 * e + 2 * r + c));
  return mx::array(w, {kRows, kWords}, mx::uint32);
}
mx::array expert_scales(int e) { return mx::full({kRows, 1}, e + 0.5f); }
mx::array expert_biases(int e) { return mx::full({kRows, 1}, -static_cast<float>(e)); }

mx::array stacked(const std::function<mx::array(int)>& one) {
  std::vector<mx::array> all;
  for (int e = 0; e < kExperts; ++e) all.push_back(one(e));
  mx::array s = mx::stack(all, 0);
  s.eval();
  return s;
}

enum class Form { stacked, per_expert };

// One layer's expert tensors in either form; `scales` false leaves them unquantised.
WeightMap experts_of(int layer, Form form, bool biases, bool scales = true) {
  WeightMap w;
  const std::string p = expert_prefix(layer);
  for (const char* proj : kProjections) {
    const std::string stem = p + proj;
    if (form == Form::stacked) {
      w.emplace(stem + ".weight", stacked(expert_words));
      if (scales) w.emplace(stem + ".scales", stacked(expert_scales));
      if (biases) w.emplace(stem + ".biases", stacked(expert_biases));
    } else {
      for (int e = 0; e < kExperts; ++e) {
        const std::string tag = expert_tag(e);
        w.emplace(stem + ".weight" + tag, expert_words(e));
        if (scales) w.emplace(stem + ".scales" + tag, expert_scales(e));
        if (biases) w.emplace(stem + ".biases" + tag, expert_biases(e));
      }
    }
  }
  for (auto& [name, a] : w) a.eval();
  return w;
}

ModelConfig config_of(int experts = kExperts) {
  ModelConfig c;
  c.num_experts = experts;
  c.num_experts_per_tok = 2;
  return c;
}

template <typename T>
std::vector<T> values(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  c.eval();
  const T* p = c.data<T>();
  return std::vector<T>(p, p + c.size());
}

// A range of bytes: its start address and length.
using Range = std::pair<uintptr_t, size_t>;
using Ranges = std::vector<Range>;

// Every range handed to advise_willneed, from any thread.
struct Advice {
  std::mutex m;
  Ranges ranges;
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    ranges.clear();
  }
  Ranges take() {
    std::lock_guard<std::mutex> lock(m);
    return std::exchange(ranges, {});
  }
};
Advice g_advice;
void record_advice(const void* addr, size_t length) {
  std::lock_guard<std::mutex> lock(g_advice.m);
  g_advice.ranges.emplace_back(reinterpret_cast<uintptr_t>(addr), length);
}

Range whole(const mx::array& a) { return {reinterpret_cast<uintptr_t>(a.raw_data()), a.nbytes()}; }

// Records advice for the life of the object and lets go of the weight map afterwards, so no
// test leaves the process-wide pointer at a map that is about to be freed.
struct Recording {
  Recording() {
    g_advice.clear();
    os::set_advise_observer_for_test(&record_advice);
  }
  ~Recording() {
    os::set_advise_observer_for_test(nullptr);
    forget_expert_weights();
  }
};

// The byte range of expert e inside a stacked tensor.
Range expert_range(const mx::array& stack, int e) {
  const size_t per = stack.nbytes() / static_cast<size_t>(stack.shape(0));
  return {reinterpret_cast<uintptr_t>(stack.raw_data()) + static_cast<size_t>(e) * per, per};
}

// --- slabs and the cache binding ---------------------------------------------------------------

TEST(ExpertSlabs, SuffixesTagsLoaderAndCapacityRules) {
  const std::string p = expert_prefix(3);
  EXPECT_EQ(p, "language_model.model.layers.3.mlp.switch_mlp.");
  const std::vector<std::string> six = {"gate_proj.weight", "gate_proj.scales", "up_proj.weight",
                                        "up_proj.scales",   "down_proj.weight", "down_proj.scales"};
  const std::vector<std::string> nine = {
      "gate_proj.weight", "gate_proj.scales", "gate_proj.biases",
      "up_proj.weight",   "up_proj.scales",   "up_proj.biases",
      "down_proj.weight", "down_proj.scales", "down_proj.biases"};
  struct SuffixRow {
    Form form;
    bool biases;
    const std::vector<std::string>& want;
  };
  for (const SuffixRow& r :
       {SuffixRow{Form::stacked, false, six}, SuffixRow{Form::stacked, true, nine},
        SuffixRow{Form::per_expert, false, six}, SuffixRow{Form::per_expert, true, nine}}) {
    EXPECT_EQ(expert_suffixes(experts_of(3, r.form, r.biases), p), r.want)
        << (r.form == Form::stacked ? "stacked" : "per expert") << " biases " << r.biases;
  }
  // Biases of expert 0 alone are enough to list them; another expert's are not looked at.
  WeightMap only_e1 = experts_of(3, Form::stacked, false);
  only_e1.emplace(p + "gate_proj.biases.e001", expert_biases(1));
  EXPECT_EQ(expert_suffixes(only_e1, p), six);

  struct TagRow {
    int32_t expert;
    const char* tag;
  };
  for (const TagRow& r :
       {TagRow{0, ".e000"}, TagRow{7, ".e007"}, TagRow{42, ".e042"}, TagRow{1234, ".e1234"}}) {
    EXPECT_EQ(expert_tag(r.expert), r.tag);
  }

  // The loader: an expert's own tensor wins over its row of the stack; four-digit tags are
  // looked up whole; a name in neither form is reported without the tag.
  WeightMap w = experts_of(0, Form::stacked, true);
  w.emplace(expert_prefix(0) + "up_proj.weight.e007", mx::full({kRows, kWords}, 77u, mx::uint32));
  w.emplace(expert_prefix(0) + "up_proj.weight.e1234", mx::full({kRows, kWords}, 88u, mx::uint32));
  {
    Recording rec;
    expert_cache(w);
    EXPECT_EQ(values<uint32_t>(load_one_expert(0, "up_proj.weight", 7)),
              std::vector<uint32_t>(kRows * kWords, 77u));
    EXPECT_EQ(values<uint32_t>(load_one_expert(0, "up_proj.weight", 1234)),
              std::vector<uint32_t>(kRows * kWords, 88u));
    const mx::array slab = load_one_expert(0, "gate_proj.weight", 6);
    EXPECT_EQ(slab.shape(), (mx::Shape{kRows, kWords}));
    EXPECT_EQ(values<uint32_t>(slab), values<uint32_t>(expert_words(6)));
    EXPECT_EQ(values<float>(load_one_expert(0, "down_proj.biases", 4)),
              std::vector<float>(kRows, -4.0f));
    try {
      load_one_expert(0, "gate_proj.lora", 6);
      ADD_FAILURE() << "a missing tensor was found";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "weight missing: language_model.model.layers.0.mlp.switch_mlp.gate_proj.lora");
    }
  }

  // Capacity: the applied plan's cap over the stream settings' cap, never below 1.
  struct CapRow {
    bool plan;
    int32_t plan_cap;
    int32_t stream_cap;
    int32_t want;
  };
  for (const CapRow& r : {CapRow{false, 0, 8, 8}, CapRow{false, 0, 12, 12}, CapRow{true, 3, 12, 3},
                          CapRow{true, 0, 8, 1}, CapRow{true, -2, 8, 1}, CapRow{false, 0, 0, 1}}) {
    RamBudgetPlan plan;
    plan.ecap = r.plan_cap;
    MoeStreamConfig stream;
    stream.expert_cap = r.stream_cap;
    EXPECT_EQ(expert_cache_capacity(r.plan ? &plan : nullptr, stream), r.want)
        << "plan " << r.plan << " " << r.plan_cap << ", stream cap " << r.stream_cap;
  }
}

// The settings are read once per process, so each row runs in a fresh child.
TEST(ExpertSlabs, CapacityComesFromTheFirstCallOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* ecap;
    bool publish_zero;
    int32_t want;
  };
  for (const Row& r : {Row{nullptr, false, 8}, Row{"0", false, 8}, Row{"-3", false, 8},
                       Row{"abc", false, 8}, Row{"12", false, 12}, Row{"12", true, 1}}) {
    EXPECT_EXIT(
        {
          if (r.ecap != nullptr) {
            setenv("QETA_MOE_ECAP", r.ecap, 1);
          } else {
            unsetenv("QETA_MOE_ECAP");
          }
          if (r.publish_zero) publish_ecap_only(0);
          const WeightMap empty;
          const bool first = expert_cache(empty).capacity() == r.want;
          // Neither a plan published later nor another setting changes it.
          publish_ecap_only(5);
          setenv("QETA_MOE_ECAP", "3", 1);
          const bool later = expert_cache(empty).capacity() == r.want;
          forget_expert_weights();
          std::exit(first && later ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (r.ecap != nullptr ? r.ecap : "unset") << (r.publish_zero ? " with a plan of 0" : "");
  }
}

// A stack still in its file is read one expert at a time: the stack itself stays unread.
TEST(ExpertSlabs, AMappedStackIsReadOneExpertAtATime) {
  testkit::TempDir dir("q35moe-slabs");
  const std::string file = (dir.path() / "experts.safetensors").string();
  mx::save_safetensors(file, experts_of(1, Form::stacked, false));
  WeightMap w = mx::load_safetensors(file).first;
  Recording rec;
  const mx::array& stack = w.at(expert_prefix(1) + "down_proj.weight");
  ASSERT_FALSE(stack.is_available());
  expert_cache(w);
  EXPECT_EQ(values<uint32_t>(load_one_expert(1, "down_proj.weight", 8)),
            values<uint32_t>(expert_words(8)));
  EXPECT_FALSE(stack.is_available());

  const std::vector<std::string> suffixes = expert_suffixes(w, expert_prefix(1));
  const std::vector<mx::array> stacks =
      cached_slab_stacks(w, 1, {1, 3}, suffixes, mx::Device(mx::Device::cpu, 0));
  ASSERT_EQ(stacks.size(), suffixes.size());
  EXPECT_EQ(stacks[0].shape(), (mx::Shape{2, kRows, kWords}));
  std::vector<uint32_t> want = values<uint32_t>(expert_words(1));
  const std::vector<uint32_t> three = values<uint32_t>(expert_words(3));
  want.insert(want.end(), three.begin(), three.end());
  EXPECT_EQ(values<uint32_t>(stacks[0]), want);
  EXPECT_EQ(values<float>(stacks[1]),
            (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f, 3.5f, 3.5f, 3.5f, 3.5f}));
  EXPECT_FALSE(stack.is_available());
  EXPECT_TRUE(g_advice.take().empty()) << "the mapped stack was read ahead";
}

// A model load lets go of the map and empties the cache before any weight of the new model is
// read (here the load stops at once: its architecture is unknown), and so does the server
// before a loaded map is freed or moved.
TEST(ExpertSlabs, LoadsAndReleasesForgetTheMapAndEmptyTheCache) {
  const WeightMap w = experts_of(2, Form::per_expert, false);
  Recording rec;
  cached_slab_stacks(w, 2, {4, 6}, expert_suffixes(w, expert_prefix(2)),
                     mx::Device(mx::Device::cpu, 0));
  ASSERT_EQ(g_expert_weights.load(), &w);
  ASSERT_EQ(expert_cache(w).held(2), 2);
  ModelLoadState st;
  st.config.arch = "NoSuchArchitectureForCausalLM";
  EXPECT_ANY_THROW(prepare_model_weights(st));
  EXPECT_EQ(g_expert_weights.load(), nullptr);
  EXPECT_EQ(expert_cache(w).held(2), 0);

  // So does the server before it frees or moves a loaded map.
  cached_slab_stacks(w, 2, {1}, expert_suffixes(w, expert_prefix(2)),
                     mx::Device(mx::Device::cpu, 0));
  ASSERT_EQ(expert_cache(w).held(2), 1);
  run_weights_release_hooks();
  EXPECT_EQ(g_expert_weights.load(), nullptr);
  EXPECT_EQ(expert_cache(w).held(2), 0);
}

// --- the driver ------------------------------------------------------------------------------

TEST(StreamExperts, UnionStacksAndRemapFromEitherSource) {
  // Two tokens routed to (5, 9) and (9, 2): stacks of experts 2, 5, 9 and positions
  // [[1, 2], [2, 0]], whatever the index type.
  const mx::array routed = mx::array({5u, 9u, 9u, 2u}, {2, 2}, mx::uint32);
  std::vector<StreamedExperts> runs;
  Recording rec;
  for (const Form form : {Form::stacked, Form::per_expert}) {
    const WeightMap w = experts_of(0, form, true);
    for (const mx::Dtype dt : {mx::uint32, mx::int64}) {
      SCOPED_TRACE(form == Form::stacked ? "resident stacks" : "per-expert tensors");
      StreamedExperts s = stream_experts(w, 0, mx::astype(routed, dt), config_of());
      EXPECT_EQ(s.local_indices.dtype(), mx::int32);
      EXPECT_EQ(s.local_indices.shape(), (mx::Shape{2, 2}));
      EXPECT_EQ(values<int32_t>(s.local_indices), (std::vector<int32_t>{1, 2, 2, 0}));
      ASSERT_EQ(s.stacked_weights.size(), 9u);
      for (const char* proj : kProjections) {
        const std::string n(proj);
        EXPECT_EQ(s.stacked_weights.at(n + ".weight").shape(), (mx::Shape{3, kRows, kWords}));
        std::vector<uint32_t> want;
        for (int e : {2, 5, 9}) {
          const std::vector<uint32_t> v = values<uint32_t>(expert_words(e));
          want.insert(want.end(), v.begin(), v.end());
        }
        EXPECT_EQ(values<uint32_t>(s.stacked_weights.at(n + ".weight")), want) << n;
        EXPECT_EQ(values<float>(s.stacked_weights.at(n + ".biases")),
                  (std::vector<float>{-2, -2, -2, -2, -5, -5, -5, -5, -9, -9, -9, -9}))
            << n;
      }
      runs.push_back(std::move(s));
    }
    forget_expert_weights();
  }
  // Both sources give the same stacks bit for bit.
  for (const auto& [suffix, a] : runs[0].stacked_weights) {
    const mx::array& b = runs[2].stacked_weights.at(suffix);
    ASSERT_EQ(a.shape(), b.shape()) << suffix;
    ASSERT_EQ(a.dtype(), b.dtype()) << suffix;
    mx::array ca = mx::contiguous(a), cb = mx::contiguous(b);
    mx::eval({ca, cb});
    EXPECT_EQ(std::memcmp(ca.raw_data(), cb.raw_data(), ca.nbytes()), 0) << suffix;
  }

  // One expert chosen by every token: one stack row, every position 0.
  const WeightMap w = experts_of(0, Form::stacked, false);
  const StreamedExperts same =
      stream_experts(w, 0, mx::array({4, 4, 4, 4, 4, 4}, {3, 2}, mx::int32), config_of());
  EXPECT_EQ(values<int32_t>(same.local_indices), std::vector<int32_t>(6, 0));
  EXPECT_EQ(same.stacked_weights.at("up_proj.scales").shape(), (mx::Shape{1, kRows, 1}));

  struct Bad {
    std::string what;
    std::function<void()> call;
    std::string text;
  };
  const WeightMap plain_stacked = experts_of(0, Form::stacked, false, false);
  const WeightMap plain_own = experts_of(0, Form::per_expert, false, false);
  const std::string scales = "weight missing: " + expert_prefix(0) + "gate_proj.scales";
  const std::vector<Bad> bad = {
      {"id past the expert count",
       [&] {
         stream_experts(w, 0, mx::array({1, 10}, {1, 2}, mx::int32), config_of());
       },
       "qwen35moe: layer 0 routed expert id 10, but the model has 10 experts"},
      {"negative id",
       [&] {
         stream_experts(w, 0, mx::array({-1, 3}, {1, 2}, mx::int32), config_of());
       },
       "qwen35moe: layer 0 routed expert id -1, but the model has 10 experts"},
      {"a smaller configured count",
       [&] {
         stream_experts(w, 0, mx::array({1, 6}, {1, 2}, mx::int32), config_of(6));
       },
       "qwen35moe: layer 0 routed expert id 6, but the model has 6 experts"},
      {"unquantised stacks", [&] { stream_experts(plain_stacked, 0, routed, config_of()); },
       scales},
      {"unquantised per-expert tensors", [&] { stream_experts(plain_own, 0, routed, config_of()); },
       scales},
  };
  for (const Bad& b : bad) {
    try {
      b.call();
      ADD_FAILURE() << b.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), b.text) << b.what;
    }
    forget_expert_weights();
  }
  // A stack with data but no dimensions has no expert axis to read ahead.
  WeightMap flat = w;
  flat.insert_or_assign(expert_prefix(0) + "gate_proj.weight", mx::array(1u, mx::uint32));
  try {
    stream_experts(flat, 0, routed, config_of());
    ADD_FAILURE() << "a stack without dimensions was read";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SmallVector out of range.");
  }
}

// The driver asks for exactly the union experts' rows of every evaluated stack; a stack still
// in its file is not read ahead but still gathered.
TEST(StreamExperts, ReadAheadCoversExactlyTheUnionExperts) {
  const WeightMap w = experts_of(0, Form::stacked, true);
  Recording rec;
  stream_experts(w, 0, mx::array({5, 9, 9, 2}, {2, 2}, mx::int32), config_of());
  Ranges want;
  for (const std::string& suffix : expert_suffixes(w, expert_prefix(0))) {
    for (int e : {2, 5, 9}) want.push_back(expert_range(w.at(expert_prefix(0) + suffix), e));
  }
  EXPECT_EQ(g_advice.take(), want);

  testkit::TempDir dir("q35moe-mapped");
  const std::string file = (dir.path() / "experts.safetensors").string();
  mx::save_safetensors(file, w);
  const WeightMap mapped = mx::load_safetensors(file).first;
  const StreamedExperts s =
      stream_experts(mapped, 0, mx::array({7, 1}, {1, 2}, mx::int32), config_of());
  EXPECT_TRUE(g_advice.take().empty());
  std::vector<uint32_t> rows = values<uint32_t>(expert_words(1));
  const std::vector<uint32_t> seven = values<uint32_t>(expert_words(7));
  rows.insert(rows.end(), seven.begin(), seven.end());
  EXPECT_EQ(values<uint32_t>(s.stacked_weights.at("up_proj.weight")), rows);
  EXPECT_EQ(values<int32_t>(s.local_indices), (std::vector<int32_t>{1, 0}));
}

// --- prefetch hints ----------------------------------------------------------------------------

TEST(PilotHint, ReadsAheadTheExpertsOwnTensorsElseItsRowsOfTheStacks) {
  Recording rec;
  const std::string p = expert_prefix(1);

  // Nothing published: nothing asked.
  pilot_prefetch_hint(1, 3);
  EXPECT_TRUE(g_advice.take().empty());

  // Stacks only: expert 3's rows of each of the nine stacks, in projection and suffix order.
  const WeightMap stacks = experts_of(1, Form::stacked, true);
  expert_cache(stacks);
  pilot_prefetch_hint(1, 3);
  Ranges want;
  for (const char* proj : kProjections) {
    for (const char* suffix : {".weight", ".scales", ".biases"}) {
      want.push_back(expert_range(stacks.at(p + proj + suffix), 3));
    }
  }
  EXPECT_EQ(g_advice.take(), want);
  // A layer the model lacks, or an expert past the stacks, names nothing.
  pilot_prefetch_hint(2, 3);
  pilot_prefetch_hint(1, kExperts);
  EXPECT_TRUE(g_advice.take().empty());

  // Evaluated per-expert tensors are read ahead whole and the stacks are not looked at.
  WeightMap both = stacks;
  for (const char* proj : {"gate_proj", "down_proj"}) {
    both.emplace(p + proj + ".weight" + expert_tag(3), expert_words(3));
  }
  expert_cache(both);
  pilot_prefetch_hint(1, 3);
  const mx::array& g3 = both.at(p + "gate_proj.weight.e003");
  const mx::array& d3 = both.at(p + "down_proj.weight.e003");
  EXPECT_EQ(g_advice.take(), (Ranges{whole(g3), whole(d3)}));

  // Per-expert tensors not evaluated yet are skipped, and the stacks are read ahead instead.
  testkit::TempDir dir("q35moe-hint");
  const std::string file = (dir.path() / "own.safetensors").string();
  mx::save_safetensors(file, experts_of(1, Form::per_expert, false));
  WeightMap lazy = mx::load_safetensors(file).first;
  for (const auto& [name, a] : stacks) lazy.emplace(name, a);
  expert_cache(lazy);
  pilot_prefetch_hint(1, 3);
  EXPECT_EQ(g_advice.take(), want);
  EXPECT_FALSE(lazy.at(p + "up_proj.weight.e003").is_available());
}

// Off switches build nothing.
TEST(PilotHint, SwitchesOffBuildNothing) {
  if (std::getenv("QETA_MOE_PILOT") != nullptr || std::getenv("QETA_MOE_LOOKA") != nullptr) {
    GTEST_SKIP() << "the pilot or lookahead switch is set in this environment";
  }
  EXPECT_EQ(expert_pilot(), nullptr);
  EXPECT_EQ(expert_looka_stats(), nullptr);
  EXPECT_EQ(expert_pilot(), nullptr);
}

void trace_lookahead_and_hints_child() {
  setenv("QETA_MOE_PILOT", "0", 1);
  setenv("QETA_MOE_LOOKA", "", 1);
  setenv("QETA_FWD_TRACE", "", 1);
  bool ok = expert_pilot() != nullptr && expert_pilot() == expert_pilot() &&
            expert_looka_stats() != nullptr;
  WeightMap w = experts_of(0, Form::stacked, false);
  for (auto& [name, a] : experts_of(1, Form::stacked, false)) w.emplace(name, a);
  const mx::array& next = w.at(expert_prefix(1) + "gate_proj.weight");
  os::set_advise_observer_for_test(&record_advice);
  // The driver's resident source leaves the pointer alone; the cache binding sets it.
  expert_cache(w);
  stream_experts(w, 0, mx::array({5, 9, 9, 2}, {2, 2}, mx::int32), config_of());
  stream_experts(w, 0, mx::array({3, 2}, {1, 2}, mx::int32), config_of());
  drain_expert_pilot();
  // The layer-1 gate stack's ranges show the hints' experts, in the order offered.
  std::vector<int> hinted;
  for (const auto& [addr, len] : g_advice.take()) {
    const auto [base, per] = expert_range(next, 0);
    if (addr >= base && addr < base + next.nbytes() && len == per) {
      hinted.push_back(static_cast<int>((addr - base) / per));
    }
  }
  ok = ok && hinted == std::vector<int>{2, 5, 9, 2, 3};
  ok = ok && expert_pilot()->consumed_count() == 5;
  const LookaheadStats& s = *expert_looka_stats();
  ok = ok && s.observations == 5 && s.predictor_hits == 1 && s.baseline_hits == 1;
  os::set_advise_observer_for_test(nullptr);
  forget_expert_weights();
  std::exit(ok ? 0 : 1);
}

// With both switches and the trace on (read once per process, so in a child): two layer-0
// calls are traced, observed against the previous union, and their experts offered for layer
// 1 in ascending order; the summary is written at exit.
TEST(PilotHint, HintsLookaheadTraceAndExitSummaryInAChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(trace_lookahead_and_hints_child(), ::testing::ExitedWithCode(0),
              "\\[stream-trace\\] layer=0 union=3 suffixes=6\n"
              "\\[stream-trace\\] layer=0 gather DONE\n"
              "\\[stream-trace\\] layer=0 union=2 suffixes=6\n"
              "\\[stream-trace\\] layer=0 gather DONE\n"
              "(.*\n)?\\[pilot/LOOKA\\] 5 observations: predictor=20\\.0% baseline=20\\.0%\n");
}

std::thread::id g_model_thread;

void load_while_hints_queued_child() {
  setenv("QETA_MOE_PILOT", "", 1);
  unsetenv("QETA_MOE_LOOKA");
  // Each read-ahead request on the hint thread takes a while, so hints pile up.
  g_model_thread = std::this_thread::get_id();
  os::set_advise_observer_for_test([](const void*, size_t) {
    if (std::this_thread::get_id() != g_model_thread) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  uint64_t offered = 0;
  {
    auto w = std::make_unique<WeightMap>(experts_of(0, Form::stacked, true));
    for (auto& [name, a] : experts_of(1, Form::stacked, true)) w->emplace(name, a);
    expert_cache(*w);
    for (int i = 0; i < 3; ++i) {
      stream_experts(*w, 0, mx::array({0, 1, 2, 3, 4, 5, 6, 7}, {4, 2}, mx::int32), config_of());
      offered += 8;
    }
    ModelLoadState st;
    st.config.arch = "NoSuchArchitectureForCausalLM";
    try {
      prepare_model_weights(st);
    } catch (const std::exception&) {
    }
    if (expert_pilot()->consumed_count() != offered) std::exit(2);
  }
  // Hints offered with no map published do nothing.
  expert_pilot()->offer(1, 0);
  expert_pilot()->drain();
  std::exit(expert_pilot()->consumed_count() == offered + 1 ? 0 : 3);
}

// A load while hints are queued waits for them, so none reads the map after it is freed.
TEST(PilotHint, ALoadWaitsForQueuedHintsBeforeTheMapGoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_while_hints_queued_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quon::qwen35moe
