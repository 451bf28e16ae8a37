// The totals hub over finished requests and its texts.
#include "win-tarvo-server/kvcache/cache_telemetry.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// The hub is one process-wide object, so the test resets it first and last to keep totals from
// crossing between tests.
TEST(CacheTelemetry, TotalsCountOnlyFilledRecords) {
  CacheTelemetryHub& hub = CacheTelemetryHub::instance();
  hub.reset();
  EXPECT_EQ(
      hub.json(),
      R"({"requests":0,"hit_chunks":0,"miss_chunks":0,"hit_rate":0.0000,"bytes":0,)"
      R"("prefill_tokens_skipped":0,"tiers":{"session":0,"gpu":0,"host":0,"disk":0,"mixed":0}})");
  hub.turn(RequestCacheTelemetry{});  // never filled: nothing
  hub.turn({true, 2, 0, "session", 0, 512});
  hub.turn({true, 0, 1, "none", 7, 0});
  // Two hits and one miss give 2 / 3, printed as 0.6667. The two hit chunks land under "session",
  // the tier named by their record, and the "none" record adds its 7 bytes but no tier count.
  EXPECT_EQ(
      hub.json(),
      R"({"requests":2,"hit_chunks":2,"miss_chunks":1,"hit_rate":0.6667,"bytes":7,)"
      R"("prefill_tokens_skipped":512,"tiers":{"session":2,"gpu":0,"host":0,"disk":0,"mixed":0}})");
  EXPECT_EQ(
      cache_telemetry_json({true, 1, -2, "disk", 10, 3}),
      R"({"hit_chunks":1,"miss_chunks":-2,"tier":"disk","bytes":10,"prefill_tokens_skipped":3})");
  hub.reset();
}

}  // namespace
}  // namespace quon
