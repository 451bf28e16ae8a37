// Evaluation accounting: windows and publication, the layer-boundary interval from the
// environment, and the health fragment. The interval is fixed per process, so cases that set
// the environment run in a fresh child process.
#include "win-tarvo-server/accounting/eval_accounting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/layer_eval.h"

namespace quon {
namespace {

// Runs `body` in a re-executed child with QETA_EVAL_EVERY set to `every` (unset when null);
// the child exits 0 when `body` returns true.
void in_child(const char* every, const std::function<bool()>& body) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        if (every == nullptr) {
          unsetenv("QETA_EVAL_EVERY");
        } else {
          setenv("QETA_EVAL_EVERY", every, 1);
        }
        std::exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

int32_t boundaries(int32_t layers) {
  ::tensor::array h = ::tensor::zeros({2, 4});
  eval_token_begin();
  for (int32_t i = 0; i < layers; ++i) eval_layer_boundary(h, i, layers);
  eval_token_end();
  return eval_reason_last(static_cast<int32_t>(EvalReason::other));
}

TEST(EvalAccounting, FragmentBeforeAnyTokenWithTheDefaultInterval) {
  in_child(nullptr, [] {
    return eval_reason_status_fields() ==
           ",\"eval_every\":8,\"eval_calls_per_token\":0,\"command_buffers_per_token\":0,"
           "\"eval_reason\":{\"qmm_realization\":0,\"hadamard\":0,\"kv_mutation\":0,"
           "\"gdn_state\":0,\"attention\":0,\"sampling\":0,\"logits_readback\":0,"
           "\"debug_status\":0,\"other\":0},\"gpu_qmm\":0,\"cpu_qmm\":0";
  });
}

TEST(EvalAccounting, IntervalFromTheEnvironment) {
  struct Case {
    const char* env;
    int32_t every;
  };
  for (Case c : {Case{"0", 0}, Case{"-3", -3}, Case{"abc", 0}, Case{"", 8}, Case{" 12x", 12},
                 Case{"4", 4}}) {
    SCOPED_TRACE(c.env);
    in_child(c.env, [c] {
      std::string want = ",\"eval_every\":" + std::to_string(c.every) + ",";
      return eval_every_effective() == c.every && eval_reason_status_fields().rfind(want, 0) == 0 &&
             (c.every > 0 || boundaries(36) == 0);
    });
  }
}

TEST(EvalAccounting, LayerBoundariesFireEveryIntervalButNeverAfterTheLast) {
  in_child(nullptr, [] {
    if (boundaries(36) != 4 || boundaries(32) != 3 || boundaries(8) != 0) return false;
    if (boundaries(9) != 1) return false;
    arch_train_moe_flag() = true;
    bool off = boundaries(36) == 0;
    arch_train_moe_flag() = false;
    return off;
  });
}

TEST(EvalAccounting, WindowsPublishAtTheNextBeginAndAtEnd) {
  eval_note(EvalReason::sampling);  // no window open: not counted
  eval_token_begin();
  eval_note(EvalReason::sampling);
  eval_note(EvalReason::sampling);
  eval_note(EvalReason::logits_readback);
  eval_qmm_gpu();
  eval_qmm_cpu();
  eval_qmm_cpu();
  std::thread([] { eval_note(EvalReason::sampling); }).join();  // another thread's window
  eval_token_begin();
  EXPECT_EQ(eval_reason_last(5), 2);
  EXPECT_EQ(eval_reason_last(6), 1);
  EXPECT_EQ(eval_reason_last_calls(), 3);
  EXPECT_EQ(eval_reason_last_gpu(), 1);
  EXPECT_EQ(eval_reason_last_cpu(), 2);
  eval_note(EvalReason::kv_mutation);
  eval_token_end();
  EXPECT_EQ(eval_reason_last(2), 1);
  EXPECT_EQ(eval_reason_last(5), 0);
  EXPECT_EQ(eval_reason_last_calls(), 1);
  EXPECT_EQ(eval_reason_last_gpu(), 0);
  eval_token_end();  // closed window: the published counts stay
  eval_note(EvalReason::other);
  EXPECT_EQ(eval_reason_last_calls(), 1);
  EXPECT_EQ(eval_reason_last(9), 0);
  EXPECT_EQ(eval_reason_last(-1), 0);
}

}  // namespace
}  // namespace quon
