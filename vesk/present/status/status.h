// The endpoint status table: local and remote endpoints as rows, flagged rows first, then by
// sort key. A library operation; no producer of the records exists yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::present::status {

struct EndpointStatus {
  std::string name;
  std::string text_a;
  std::string text_b;
  std::uint32_t sort_key = 0;
  std::uint32_t number_b = 0;
  std::uint8_t flag = 0;
};

struct StatusRow {
  std::string name;
  std::string text_a;
  std::string text_b;
  std::string kind;  // "local" or "remote"
  std::uint32_t sort_key = 0;
  std::uint32_t number_b = 0;
  std::uint8_t flag = 0;
  bool operator==(const StatusRow&) const = default;
};

StatusRow row(const EndpointStatus& e, std::string_view kind);
std::vector<StatusRow> status_view(const std::vector<EndpointStatus>& local,
                                   const std::vector<EndpointStatus>& remote);

}  // namespace vesk::present::status
