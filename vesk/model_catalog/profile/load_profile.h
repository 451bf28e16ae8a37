// The user's one load profile for local runtimes (`~/.vesk/load_profile.toml`), its JSON form
// for forwarding and the check that a speculative-decoding draft suits the main model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vesk::model_catalog::load_profile {

namespace types {
struct LoadProfile {
  std::optional<bool> gpu_enabled;
  std::optional<std::vector<std::uint32_t>> gpu_priority;
  std::optional<bool> flash_attention;
  std::optional<std::string> chat_template;
  std::optional<std::string> kv_placement;
  std::optional<std::string> kv_quant;
  std::optional<std::uint32_t> batch_logical;
  std::optional<std::uint32_t> batch_physical;
  std::optional<std::uint32_t> max_parallel;
  std::optional<std::uint32_t> tensor_parallel;
  std::optional<bool> cpu_moe;
  std::optional<std::string> draft_model;
  std::optional<bool> draft_is_vlm;
  std::optional<bool> main_is_vlm;
  std::optional<bool> mtp;
  std::optional<bool> jit;
  std::optional<std::uint32_t> ttl_seconds;
  bool operator==(const LoadProfile&) const = default;
};
}  // namespace types
using types::LoadProfile;

namespace store {
// Under `$HOME` alone; none without it.
std::optional<std::filesystem::path> path();
// The default profile whenever the file is missing, unreadable or holds a wrong value.
LoadProfile load();
std::expected<void, std::string> save(const LoadProfile& profile);
// The file's text: keys in a fixed order, unset ones left out, arrays one item a line.
std::string encode(const LoadProfile& profile);
}  // namespace store

LoadProfile current();
std::expected<void, std::string> save(const LoadProfile& profile);
// Set settings under their keys, sorted, without the two model-kind flags.
nlohmann::json forward_json(const LoadProfile& profile);

namespace vlm_guard {
std::expected<void, std::string> check_vlm_pairing(const LoadProfile& profile);
}  // namespace vlm_guard

}  // namespace vesk::model_catalog::load_profile
