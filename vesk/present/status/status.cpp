/*
 * Merges local and remote endpoints into one table, copying each record through row() and sorting
 * flagged rows to the front.
 */
#include "vesk/present/status/status.h"

#include <algorithm>

namespace vesk::present::status {

StatusRow row(const EndpointStatus& e, std::string_view kind) {
  return {e.name, e.text_a, e.text_b, std::string(kind), e.sort_key, e.number_b, e.flag};
}

std::vector<StatusRow> status_view(const std::vector<EndpointStatus>& local,
                                   const std::vector<EndpointStatus>& remote) {
  std::vector<StatusRow> rows;
  rows.reserve(local.size() + remote.size());
  // Local rows go in first, and the stable sort keeps them ahead of remote rows that tie with
  // them.
  for (const EndpointStatus& e : local) rows.push_back(row(e, "local"));
  for (const EndpointStatus& e : remote) rows.push_back(row(e, "remote"));
  std::stable_sort(rows.begin(), rows.end(), [](const StatusRow& a, const StatusRow& b) {
    // Flags are compared as set or unset, so 1 and 2 rank alike and sort_key decides.
    if ((a.flag != 0) != (b.flag != 0)) return a.flag != 0;
    return a.sort_key < b.sort_key;
  });
  return rows;
}

}  // namespace vesk::present::status
