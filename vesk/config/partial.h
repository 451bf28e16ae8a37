// The all-optional mirror of AppConfig that one layered configuration file is read into: a key
// the file leaves out (or sets to null in YAML and JSON) is absent and keeps the lower layer's
// value when the record is overlaid.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/record/record.h"

namespace vesk::config {

namespace rec = vesk::record;

template <class T>
using Opt = std::optional<T>;

struct PartialProviderConfig {
  Opt<std::string> default_;
  Opt<std::string> model;
  static void describe(rec::Fields<PartialProviderConfig>& f);
};

struct PartialIdentityConfig {
  Opt<std::string> name;
  Opt<std::string> tagline;
  Opt<std::string> identity_response;
  Opt<std::vector<std::string>> system_rules;
  Opt<std::vector<std::string>> chat_only_rules;
  Opt<bool> hide_provider;
  static void describe(rec::Fields<PartialIdentityConfig>& f);
};

struct PartialPerformanceConfig {
  Opt<std::uint64_t> startup_budget_ms;
  Opt<std::uint64_t> max_parallel_tools;
  Opt<std::uint64_t> stream_buffer_bytes;
  static void describe(rec::Fields<PartialPerformanceConfig>& f);
};

struct PartialSecurityConfig {
  Opt<std::string> permission_mode;
  Opt<bool> require_explicit_write_approval;
  Opt<bool> enable_command_policy;
  static void describe(rec::Fields<PartialSecurityConfig>& f);
};

struct PartialSessionConfig {
  Opt<bool> persist;
  Opt<float> auto_compact_ratio;
  static void describe(rec::Fields<PartialSessionConfig>& f);
};

struct PartialCheckpointConfig {
  Opt<bool> enabled;
  static void describe(rec::Fields<PartialCheckpointConfig>& f);
};

struct PartialMlxConfig {
  Opt<std::string> backend;
  Opt<std::string> host;
  Opt<std::uint16_t> port;
  Opt<std::string> model;
  Opt<bool> autostart;
  Opt<bool> auto_unload;
  Opt<bool> auto_stop_server;
  Opt<std::uint32_t> ttl_seconds;
  static void describe(rec::Fields<PartialMlxConfig>& f);
};

struct PartialSearchConfig {
  Opt<std::string> backend;
  static void describe(rec::Fields<PartialSearchConfig>& f);
};

struct PartialTipsConfig {
  Opt<bool> enabled;
  Opt<std::string> mode;
  Opt<bool> on_start;
  Opt<bool> during_chat;
  Opt<std::uint32_t> turn_cooldown;
  static void describe(rec::Fields<PartialTipsConfig>& f);
};

struct PartialMemoryPaths {
  Opt<std::filesystem::path> root;
  static void describe(rec::Fields<PartialMemoryPaths>& f);
};

struct PartialBackendToggle {
  Opt<bool> enabled;
  static void describe(rec::Fields<PartialBackendToggle>& f);
};

struct PartialMemoryConfig {
  Opt<bool> enabled;
  Opt<bool> capture;
  Opt<bool> inject;
  Opt<bool> auto_generate;
  Opt<std::string> scope;
  Opt<std::uint64_t> inject_limit;
  Opt<std::uint64_t> distill_threshold;
  Opt<std::uint64_t> truncate_buffer;
  Opt<std::uint64_t> max_distill_failures;
  Opt<std::string> write_mode;
  Opt<PartialMemoryPaths> paths;
  Opt<std::map<std::string, PartialBackendToggle>> backends;
  static void describe(rec::Fields<PartialMemoryConfig>& f);
};

struct PartialTrainingConfig {
  Opt<std::string> self_update_mode;
  Opt<bool> auto_consume_data;
  static void describe(rec::Fields<PartialTrainingConfig>& f);
};

// Thirteen keys: a layered file cannot set `toggles_by_model` (the key is skipped as unknown).
struct PartialAppConfig {
  Opt<PartialProviderConfig> provider;
  Opt<PartialIdentityConfig> identity;
  Opt<PartialPerformanceConfig> performance;
  Opt<PartialSecurityConfig> security;
  Opt<PartialSessionConfig> session;
  Opt<PartialCheckpointConfig> checkpoint;
  Opt<PartialMlxConfig> mlx;
  Opt<PartialSearchConfig> search;
  Opt<PartialTipsConfig> tips;
  Opt<PartialMemoryConfig> memory;
  Opt<PartialTrainingConfig> training;
  Opt<std::vector<std::string>> user_context;
  Opt<std::map<std::string, std::string>> toggles;
  static void describe(rec::Fields<PartialAppConfig>& f);
};

// Reads one configuration file's text: TOML when the extension is exactly "toml", else YAML
// (which also reads JSON). The error carries the reader's text with its location.
std::expected<PartialAppConfig, rec::ReadError> read_partial(const std::filesystem::path& path,
                                                             std::string_view text);

}  // namespace vesk::config
