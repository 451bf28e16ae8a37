// Expert streaming through the whole forward: a build without a GPU never streams, so the
// device check is overridden (host-only compute stays on, every stack stays on the CPU). The
// streamed run happens in a child of this program, since the streaming switch and the cache's
// capacity are read once per process; its logits must equal the resident run's bit for bit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen35moe/expert_slabs.h"
#include "win-tarvo-server/arch/qwen35moe/forward.h"
#include "win-tarvo-server/arch/qwen35moe/testdata/moe_test_util.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen35moe {
namespace {

using namespace test;  // NOLINT: the shared test helpers

const std::vector<int> kPrompt = {17, 3, 250, 99, 42, 7, 311, 128, 64};
const std::vector<int> kDecode = {5, 200, 77, 301};

// The raw bytes of the logits of a 9-token prefill from an empty state and 4 decode steps.
std::string logit_bytes(const WeightMap& weights, const ModelConfig& config) {
  arch_active_seq() = 0;
  arch_reset_flag() = true;
  std::string out;
  auto add = [&](const mx::array& logits) {
    mx::array c = mx::contiguous(logits);
    c.eval();
    out.append(static_cast<const char*>(c.raw_data()), c.nbytes());
  };
  add(forward(tokens(kPrompt), weights, config));
  for (int id : kDecode) add(forward(tokens({id}), weights, config));
  arch_reset_flag() = true;
  return out;
}

// The same weights with every ".e%03d" tensor family joined into its stack, expert 0 first.
WeightMap stacked_from_per_expert(const WeightMap& per_expert, int experts) {
  WeightMap out;
  std::map<std::string, std::vector<mx::array>> stacks;
  for (const auto& [name, a] : per_expert) {
    const size_t dot = name.rfind(".e");
    const std::string digits = dot == std::string::npos ? "" : name.substr(dot + 2);
    if (digits.size() < 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
      out.emplace(name, a);
      continue;
    }
    auto& parts = stacks[name.substr(0, dot)];
    parts.resize(static_cast<size_t>(experts), mx::array(0));
    parts.at(static_cast<size_t>(std::stoi(digits))) = a;
  }
  for (auto& [name, parts] : stacks) out.emplace(name, mx::stack(parts, 0));
  return out;
}

// The child: the streamed forward over the checkpoint its parent names, its logits written
// beside it, and what the expert cache did.
TEST(StreamedForwardChild, WriteLogits) {
  const char* variant = std::getenv("QETA_TEST_STREAM_VARIANT");
  if (std::getenv("QETA_TEST_MOE_CHILD") == nullptr || variant == nullptr)
    GTEST_SKIP() << "runs only as the streamed child";
  ASSERT_TRUE(moe_stream_config().stream);
  set_expert_streaming_override_for_test(true);
  const Model& m = model(variant);
  const std::string bytes = logit_bytes(m.weights, m.config);
  std::ofstream("logits.bin", std::ios::binary) << bytes;
  const ExpertCache& cache = expert_cache(m.weights);
  std::ofstream("cache.txt") << cache.capacity() << ' ' << cache.misses << ' ' << cache.hits << ' '
                             << cache.evictions << '\n';
  forget_expert_weights();
  set_expert_streaming_override_for_test(false);
}

TEST(StreamedForward, EqualsTheResidentForwardBitForBit) {
  if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
  ASSERT_FALSE(moe_stream_config().stream) << "QETA_MOE_STREAM is set in this environment";
  struct Source {
    const char* variant;
    bool per_expert;  // the cache source: experts stored one tensor each
  };
  for (const Source src : {Source{"moe_f32", false}, Source{"moe_per_expert", true}}) {
    SCOPED_TRACE(src.variant);
    const Model& m = model(src.variant);
    const std::string resident =
        src.per_expert
            ? logit_bytes(stacked_from_per_expert(m.weights, m.config.num_experts), m.config)
            : logit_bytes(m.weights, m.config);
    ASSERT_EQ(resident.size(), 5u * kVocab * sizeof(float));
    for (const int cap : {2, 8}) {
      SCOPED_TRACE("capacity " + std::to_string(cap));
      const fs::path dir =
          models_root() / ("stream-" + std::string(src.variant) + "-" + std::to_string(cap));
      const ChildRun r =
          run_child("StreamedForwardChild.WriteLogits",
                    {"QETA_MOE_STREAM=1", "QETA_MOE_ECAP=" + std::to_string(cap),
                     "QETA_FWD_TRACE=", std::string("QETA_TEST_STREAM_VARIANT=") + src.variant},
                    dir);
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
      EXPECT_TRUE(testkit::read_file(dir / "logits.bin") == resident)
          << "streamed logits differ from the resident ones";
      // Every layer of the five calls was streamed.
      int lines = 0;
      for (size_t at = r.err.find(" gather DONE\n"); at != std::string::npos;
           at = r.err.find(" gather DONE\n", at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, 5 * kLayers);
      // Only the cache source goes through the cache; a capacity of 2 of 8 has to evict.
      std::istringstream counters(testkit::read_file(dir / "cache.txt"));
      int64_t capacity = 0, misses = 0, hits = 0, evictions = 0;
      counters >> capacity >> misses >> hits >> evictions;
      EXPECT_EQ(capacity, cap);
      if (src.per_expert) {
        EXPECT_GT(misses, 0);
        EXPECT_GT(hits, 0);
        if (cap == 2) {
          EXPECT_GT(evictions, 0);
        } else {
          EXPECT_EQ(evictions, 0);
        }
      } else {
        EXPECT_EQ(misses, 0);
      }
    }
  }
}

}  // namespace
}  // namespace quon::qwen35moe
