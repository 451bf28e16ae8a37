// Tests of the allocation guard's hard cap and wired limit, and the load progress bar.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/allocation_guard.h"
#include "win-tarvo-server/foundation/load_progress.h"
#include "win-tarvo-server/foundation/os.h"

namespace quon {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Env = testkit::ScopedEnv;

// Pins the figures and exact texts of the allocation limits, the shard progress bar and the
// large-load confirmation. The limit tests set an environment variable for a scope and check the
// returned number, the exception or the line written to standard error. The marker test instead
// runs two helper programs and compares what they print. Captured standard error belongs to the
// whole process, so each capture is read back before the next one starts.
constexpr uint64_t kGiB = 1ULL << 30;

TEST(AllocationGuard, HardCap) {
  {
    Env v("QETA_HARD_MEMORY_BYTES", nullptr);
    EXPECT_EQ(requested_allocation_limit(123), 123u);
  }
  {
    Env v("QETA_HARD_MEMORY_BYTES", "8000000000");
    // The cap only lowers a request: 10000000000 comes down to 8000000000, while 5000000000 is
    // already below it and passes unchanged.
    EXPECT_EQ(requested_allocation_limit(10000000000ULL), 8000000000ULL);
    EXPECT_EQ(requested_allocation_limit(5000000000ULL), 5000000000ULL);
  }
  {
    // The largest 64-bit value is still accepted; one more, in the list below, must be rejected
    // rather than wrap to 0.
    Env v("QETA_HARD_MEMORY_BYTES", "18446744073709551615");
    EXPECT_EQ(requested_allocation_limit(7), 7u);
  }
  for (const char* bad : {"8e9", "8GB", " 8", "+8", "-8", "0", "", "18446744073709551616"}) {
    Env v("QETA_HARD_MEMORY_BYTES", bad);
    try {
      requested_allocation_limit(1);
      // Reached only when nothing was thrown, so a silently accepted value fails the test.
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "QETA_HARD_MEMORY_BYTES must be a positive byte count");
    }
  }
}

TEST(AllocationGuard, WiredLimit) {
  {
    Env v("QETA_WIRED_LIMIT_GB", "-2");
    CaptureStderr();
    apply_wired_limit();
    EXPECT_EQ(GetCapturedStderr(), "[wired-limit] skipped (QETA_WIRED_LIMIT_GB=-2)\n");
  }
  {
    Env v("QETA_WIRED_LIMIT_GB", "0");
    CaptureStderr();
    apply_wired_limit();
    EXPECT_EQ(GetCapturedStderr(), "[wired-limit] skipped (QETA_WIRED_LIMIT_GB=0)\n");
  }
  // This device reports no working-set recommendation: the whole wanted amount is set.
  Env v("QETA_WIRED_LIMIT_GB", "8");
  CaptureStderr();
  apply_wired_limit();
  const std::string line = GetCapturedStderr();
  // 8 x 2^30 is 8589934592. Only the start of the line is compared, because the previous limit
  // that follows differs between machines.
  EXPECT_EQ(line.rfind("[wired-limit] 8.000 GiB -> 8589934592 bytes (prev ", 0), 0u) << line;
  EXPECT_NE(line.find(", metal_cap 0)\n"), std::string::npos) << line;
}

TEST(AllocationGuard, RefusesWithoutMarkerAndAcceptsTheExportedOne) {
  const std::string bin = QETA_BINARY_DIR;
  auto run = [](const std::string& exe) {
    std::string out;
    // Standard error is discarded, so the expected verdicts must arrive on standard output.
    FILE* p = popen((exe + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  };
  EXPECT_EQ(run(bin + "/quon_guard_probe"),
            "refused: strict MLX allocator required before loading weights\n");
  EXPECT_EQ(run(bin + "/quon_guard_probe_marked"), "accepted\n");
}

TEST(AllocationGuard, CeilingZeroIsRefusedEvenWithMarker) {
  EXPECT_THROW(configure_allocation_guard(0), std::runtime_error);
}

TEST(LoadProgress, Bar) {
  // Bytes take precedence over shards: 1 of 3 GiB gives 33% and nine '=' although half the shards
  // are done. With a byte total of 0 the shards decide, so 1 of 4 gives 25% and seven '='.
  struct Case {
    int done, total;
    uint64_t bytes, all;
    std::string out;
  } cases[] = {
      {0, 0, 0, 0, ""},
      {1, 2, 1ULL << 30, 3ULL << 30,
       "\r  [=========>                    ]  33% (shard 1/2, 1.0/3.0 GiB)"},
      {2, 2, 3ULL << 30, 3ULL << 30,
       "\r  [==============================] 100% (shard 2/2, 3.0/3.0 GiB)\n"},
      {1, 4, 0, 0, "\r  [=======>                      ]  25% (shard 1/4, 0.0/0.0 GiB)"},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    print_load_progress(c.done, c.total, c.bytes, c.all);
    EXPECT_EQ(GetCapturedStderr(), c.out);
  }
}

TEST(LoadProgress, ConfirmRefusesWhatCannotFitAndProceedsWithoutATerminal) {
  CaptureStderr();
  // One GiB of the 16 is held back, leaving 15, which is less than the 15.5 needed. The same sizes
  // pass in the next call because streaming skips that check.
  EXPECT_FALSE(confirm_large_model_load("/m", 1, 16 * kGiB, 15 * kGiB + kGiB / 2, false));
  EXPECT_TRUE(confirm_large_model_load("/m", 1, 16 * kGiB, 15 * kGiB + kGiB / 2, true));
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("\n--- Large model detected ---\n", 0), 0u);
  // On a terminal the second call asks its question instead of printing this text.
  if (!os::stdin_is_tty()) {
    EXPECT_NE(err.find("  (non-interactive -- proceeding automatically)\n\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace quon
