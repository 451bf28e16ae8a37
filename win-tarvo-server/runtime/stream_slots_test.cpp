// Stream slots: the cap holds, a slot comes back once, and the process-wide cap leaves threads
// of the HTTP pool to the polled routes.
#include "win-tarvo-server/runtime/stream_slots.h"

#include <gtest/gtest.h>

#include <vector>

#include "win-tarvo-server/runtime/server_run.h"

namespace quon {
namespace {

TEST(StreamSlots, CapHoldsAndSlotsComeBackOnce) {
  StreamSlots slots(2);
  StreamSlot a = slots.try_acquire();
  StreamSlot b = slots.try_acquire();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(slots.try_acquire());
  StreamSlot moved = std::move(a);
  a.release();
  EXPECT_EQ(slots.open(), 2u);
  moved.release();
  moved.release();
  EXPECT_EQ(slots.open(), 1u);
  {
    StreamSlot c = slots.try_acquire();
    EXPECT_TRUE(c);
  }
  EXPECT_EQ(slots.open(), 1u);
}

TEST(StreamSlots, ProcessCapLeavesThreadsForPolling) {
  EXPECT_LT(stream_slots().capacity(), kHttpWorkerThreads);
  EXPECT_GE(kHttpWorkerThreads - stream_slots().capacity(), 16u);
}

}  // namespace
}  // namespace quon
