// Field lists of the partial configuration records and the choice of reader by extension.
#include "vesk/config/partial.h"

namespace vesk::config {

// Tells the record reader which keys each partial configuration struct has, and picks the TOML or
// YAML reader for a file. Each describe function registers a struct name and pairs key names with
// members; the readers work from these lists, starting at PartialAppConfig and descending into the
// nested records. The registered details are visible to users: struct names and field counts
// appear in error messages, and field order gives the meaning of a section written as an array. A
// new setting needs a member, an entry here and a line in apply_partial before it takes effect.
void PartialProviderConfig::describe(rec::Fields<PartialProviderConfig>& f) {
  f.name("PartialProviderConfig");
  // The key is `default`; the member has an underscore because the word is reserved in C++. Being
  // first, it also takes the first element when the section is written as an array.
  f.field("default", &PartialProviderConfig::default_);
  f.field("model", &PartialProviderConfig::model);
}

void PartialIdentityConfig::describe(rec::Fields<PartialIdentityConfig>& f) {
  f.name("PartialIdentityConfig");
  f.field("name", &PartialIdentityConfig::name);
  f.field("tagline", &PartialIdentityConfig::tagline);
  f.field("identity_response", &PartialIdentityConfig::identity_response);
  f.field("system_rules", &PartialIdentityConfig::system_rules);
  f.field("chat_only_rules", &PartialIdentityConfig::chat_only_rules);
  f.field("hide_provider", &PartialIdentityConfig::hide_provider);
}

void PartialPerformanceConfig::describe(rec::Fields<PartialPerformanceConfig>& f) {
  f.name("PartialPerformanceConfig");
  // Unsigned 64-bit fields: `-1` is refused as an invalid value and `1.5` as an invalid type.
  f.field("startup_budget_ms", &PartialPerformanceConfig::startup_budget_ms);
  f.field("max_parallel_tools", &PartialPerformanceConfig::max_parallel_tools);
  f.field("stream_buffer_bytes", &PartialPerformanceConfig::stream_buffer_bytes);
}

void PartialSecurityConfig::describe(rec::Fields<PartialSecurityConfig>& f) {
  f.name("PartialSecurityConfig");
  // Plain text at this stage, so an unknown mode is not a read error.
  f.field("permission_mode", &PartialSecurityConfig::permission_mode);
  f.field("require_explicit_write_approval",
          &PartialSecurityConfig::require_explicit_write_approval);
  f.field("enable_command_policy", &PartialSecurityConfig::enable_command_policy);
}

void PartialSessionConfig::describe(rec::Fields<PartialSessionConfig>& f) {
  f.name("PartialSessionConfig");
  f.field("persist", &PartialSessionConfig::persist);
  f.field("auto_compact_ratio", &PartialSessionConfig::auto_compact_ratio);
}

void PartialCheckpointConfig::describe(rec::Fields<PartialCheckpointConfig>& f) {
  f.name("PartialCheckpointConfig");
  // The field count shows up in messages: `checkpoint = []` fails with length 0 where 1 element is
  // expected.
  f.field("enabled", &PartialCheckpointConfig::enabled);
}

void PartialMlxConfig::describe(rec::Fields<PartialMlxConfig>& f) {
  f.name("PartialMlxConfig");
  f.field("backend", &PartialMlxConfig::backend);
  f.field("host", &PartialMlxConfig::host);
  // The 16-bit member sets the range, so 70000 is refused. A quoted `"80"` in YAML is refused too,
  // as it is a string.
  f.field("port", &PartialMlxConfig::port);
  f.field("model", &PartialMlxConfig::model);
  f.field("autostart", &PartialMlxConfig::autostart);
  f.field("auto_unload", &PartialMlxConfig::auto_unload);
  f.field("auto_stop_server", &PartialMlxConfig::auto_stop_server);
  f.field("ttl_seconds", &PartialMlxConfig::ttl_seconds);
}

void PartialSearchConfig::describe(rec::Fields<PartialSearchConfig>& f) {
  f.name("PartialSearchConfig");
  f.field("backend", &PartialSearchConfig::backend);
}

void PartialTipsConfig::describe(rec::Fields<PartialTipsConfig>& f) {
  f.name("PartialTipsConfig");
  f.field("enabled", &PartialTipsConfig::enabled);
  f.field("mode", &PartialTipsConfig::mode);
  f.field("on_start", &PartialTipsConfig::on_start);
  f.field("during_chat", &PartialTipsConfig::during_chat);
  f.field("turn_cooldown", &PartialTipsConfig::turn_cooldown);
}

void PartialMemoryPaths::describe(rec::Fields<PartialMemoryPaths>& f) {
  f.name("PartialMemoryPaths");
  f.field("root", &PartialMemoryPaths::root);
}

// A backend has to be a table: `fts = true` is an error, while an empty table is fine and leaves
// `enabled` absent. That absence lets the overlay keep an existing backend's state.
void PartialBackendToggle::describe(rec::Fields<PartialBackendToggle>& f) {
  f.name("PartialBackendToggle");
  f.field("enabled", &PartialBackendToggle::enabled);
}

void PartialMemoryConfig::describe(rec::Fields<PartialMemoryConfig>& f) {
  f.name("PartialMemoryConfig");
  f.field("enabled", &PartialMemoryConfig::enabled);
  f.field("capture", &PartialMemoryConfig::capture);
  f.field("inject", &PartialMemoryConfig::inject);
  f.field("auto_generate", &PartialMemoryConfig::auto_generate);
  f.field("scope", &PartialMemoryConfig::scope);
  f.field("inject_limit", &PartialMemoryConfig::inject_limit);
  f.field("distill_threshold", &PartialMemoryConfig::distill_threshold);
  f.field("truncate_buffer", &PartialMemoryConfig::truncate_buffer);
  f.field("max_distill_failures", &PartialMemoryConfig::max_distill_failures);
  f.field("write_mode", &PartialMemoryConfig::write_mode);
  f.field("paths", &PartialMemoryConfig::paths);
  // A map of records, so backend names are free-form and only the keys inside each entry are
  // fixed.
  f.field("backends", &PartialMemoryConfig::backends);
}

void PartialTrainingConfig::describe(rec::Fields<PartialTrainingConfig>& f) {
  f.name("PartialTrainingConfig");
  f.field("self_update_mode", &PartialTrainingConfig::self_update_mode);
  f.field("auto_consume_data", &PartialTrainingConfig::auto_consume_data);
}

// The root record. Its name is what a user sees when the document isn't a mapping, for example a
// YAML file that holds a list.
void PartialAppConfig::describe(rec::Fields<PartialAppConfig>& f) {
  f.name("PartialAppConfig");
  f.field("provider", &PartialAppConfig::provider);
  f.field("identity", &PartialAppConfig::identity);
  f.field("performance", &PartialAppConfig::performance);
  f.field("security", &PartialAppConfig::security);
  f.field("session", &PartialAppConfig::session);
  f.field("checkpoint", &PartialAppConfig::checkpoint);
  f.field("mlx", &PartialAppConfig::mlx);
  f.field("search", &PartialAppConfig::search);
  f.field("tips", &PartialAppConfig::tips);
  f.field("memory", &PartialAppConfig::memory);
  f.field("training", &PartialAppConfig::training);
  f.field("user_context", &PartialAppConfig::user_context);
  // Values are strings. YAML turns a plain `true` into the text "true", but a TOML boolean is
  // refused and must be quoted.
  f.field("toggles", &PartialAppConfig::toggles);
}

std::expected<PartialAppConfig, rec::ReadError> read_partial(const std::filesystem::path& path,
                                                             std::string_view text) {
  // The path serves only for its extension and nothing is opened here. The comparison is
  // case-sensitive, so `c.TOML` goes to the YAML reader. The choice also matters for empty text:
  // TOML yields a record with everything absent, YAML fails with an end-of-file error.
  if (path.extension() == ".toml") return rec::read_toml<PartialAppConfig>(text);
  return rec::read_yaml<PartialAppConfig>(text);
}

}  // namespace vesk::config
