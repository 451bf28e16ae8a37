/*
 * Checks the row order of status_view and the copying of fields into a row.
 */
#include "vesk/present/status/status.h"

#include <gtest/gtest.h>

namespace vesk::present::status {
namespace {

TEST(StatusView, FlaggedRowsFirstThenBySortKeyKeepingOrder) {
  // l-a and l-c share key 5 and keep their input order, after l-b with key 1.
  const std::vector<EndpointStatus> local = {
      {"l-a", "x", "y", 5, 1, 0}, {"l-b", "", "", 1, 2, 0}, {"l-c", "", "", 5, 3, 0}};
  // r-a leads despite its key 9 because it is flagged; 4000000000 would turn negative as a signed
  // 32-bit value and sort too early.
  const std::vector<EndpointStatus> remote = {{"r-a", "", "", 9, 4, 1},
                                              {"r-b", "", "", 4000000000u, 5, 0}};
  std::vector<std::string> order;
  const auto rows = status_view(local, remote);
  for (const auto& r : rows) order.push_back(r.name + "/" + r.kind);
  EXPECT_EQ(order, (std::vector<std::string>{"r-a/remote", "l-b/local", "l-a/local", "l-c/local",
                                             "r-b/remote"}));
  EXPECT_EQ(rows[2], (StatusRow{"l-a", "x", "y", "local", 5, 1, 0}));
  EXPECT_TRUE(status_view({}, {}).empty());
}

}  // namespace
}  // namespace vesk::present::status
