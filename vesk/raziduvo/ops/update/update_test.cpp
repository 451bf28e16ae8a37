// The progress line of a download and the destination's name.
#include "vesk/raziduvo/ops/update/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vesk::raziduvo::ops::update {
namespace {

// Builds a 24-cell bar whose first `full` cells are solid: cells(6) is 6 solid cells, then 18
// light ones.
std::string cells(int full) {
  std::string s;
  for (int i = 0; i < 24; ++i) s += i < full ? "\u2588" : "\u2591";
  return s;
}

TEST(UpdateProgress, FrameFormat) {
  const progress::FileProgress p("sub/config.json", 2, 5);
  struct Case {
    std::uint64_t done, total;
    double elapsed;
    std::string want;
  };
  // One MB is 1048576 bytes, so 1048576 of 4194304 in 0.5 s gives 25.0%, 6 of 24 cells and 2.0
  // MB/s. For 999 of 1000 the bar is cut, not rounded: 0.999 * 24 = 23.976 shows 23 cells. An
  // unknown total of 0 has to stay at 0.0%.
  const Case cases[] = {
      {0, 0, 0.0, "\r  [2/5] sub/config.json  " + cells(0) + "    0.0%  0.0/0.0 MB  0.0 MB/s   "},
      {1048576, 0, 2.0,
       "\r  [2/5] sub/config.json  " + cells(0) + "    0.0%  1.0/0.0 MB  0.5 MB/s   "},
      {1048576, 4194304, 0.5,
       "\r  [2/5] sub/config.json  " + cells(6) + "   25.0%  1.0/4.0 MB  2.0 MB/s   "},
      {999, 1000, 0.0,
       "\r  [2/5] sub/config.json  " + cells(23) + "   99.9%  0.0/0.0 MB  1.0 MB/s   "},
      {3145728, 3145728, 1.0,
       "\r  [2/5] sub/config.json  " + cells(24) + "  100.0%  3.0/3.0 MB  3.0 MB/s   "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.frame(c.done, c.total, c.elapsed), c.want) << c.done << "/" << c.total;
  }
}

TEST(UpdateProgress, FinishDrawsFullAndEndsTheLine) {
  progress::FileProgress p("w.safetensors", 1, 1);
  testing::internal::CaptureStderr();
  p.tick(10, 0);  // the first data draws at once
  p.tick(20, 0);  // within 100 ms of it: no draw
  p.finish(20, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // Each draw starts with a carriage return, so two of them mean the first tick and finish() drew,
  // and the second tick did not.
  ASSERT_EQ(std::count(err.begin(), err.end(), '\r'), 2) << err;
  EXPECT_NE(err.find("  [1/1] w.safetensors  " + cells(0) + "    0.0%  0.0/0.0 MB  "),
            std::string::npos)
      << err;
  // finish() shows a full bar even though the total is still 0.
  EXPECT_NE(err.find("  [1/1] w.safetensors  " + cells(24) + "  100.0%  0.0/0.0 MB  "),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with(" MB/s   \n")) << err;
}

TEST(UpdateDestination, LastPartOfTheRepository) {
  EXPECT_EQ(destination_name("org/repo"), "repo");
  EXPECT_EQ(destination_name("repo"), "repo");
  // Nothing follows the last slash, so the name is empty.
  EXPECT_EQ(destination_name("org/repo/"), "");
  EXPECT_EQ(destination_name("a/b/c"), "c");
}

}  // namespace
}  // namespace vesk::raziduvo::ops::update
