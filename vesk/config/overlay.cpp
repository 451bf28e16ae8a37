// The overlay rules, one per key.
#include "vesk/config/overlay.h"

#include <fmt/format.h>

#include "vesk/config/paths.h"

namespace vesk::config {
namespace {

// Layers one configuration file over an AppConfig that already holds lower-priority values. The
// file is read as text, parsed into a record whose fields are all optional, and the values that
// are present are then moved section by section into the target. Reading and parsing are the steps
// that can fail, and both finish before the target is touched, so a failed file leaves it as it
// was. Calling the merge once per file, lowest priority first, gives the later file the last word
// on each key.
template <class T>
void put(T& target, std::optional<T>& value) {
  // Presence decides, not content: an empty string, a zero, `false` or an empty list still
  // replaces the target.
  if (value) target = std::move(*value);
}

}  // namespace

void apply_backends(std::map<std::string, BackendToggle>& backends,
                    std::map<std::string, PartialBackendToggle>&& file_backends) {
  for (auto& [name, toggle] : file_backends) {
    // An entry already there is left alone by try_emplace. With `fts` enabled below, an empty
    // `fts` table keeps it enabled, while an unknown `vec` starts disabled.
    BackendToggle& entry = backends.try_emplace(name, BackendToggle{false}).first->second;
    if (toggle.enabled) entry.enabled = *toggle.enabled;
  }
}

void apply_partial(AppConfig& c, PartialAppConfig&& p) {
  // Each section is itself optional, and the reference avoids copying it before its values are
  // moved out.
  if (auto& s = p.provider) {
    put(c.provider.default_, s->default_);
    put(c.provider.model, s->model);
  }
  if (auto& s = p.identity) {
    put(c.identity.name, s->name);
    put(c.identity.tagline, s->tagline);
    put(c.identity.identity_response, s->identity_response);
    put(c.identity.system_rules, s->system_rules);
    put(c.identity.chat_only_rules, s->chat_only_rules);
    put(c.identity.hide_provider, s->hide_provider);
  }
  if (auto& s = p.performance) {
    put(c.performance.startup_budget_ms, s->startup_budget_ms);
    put(c.performance.max_parallel_tools, s->max_parallel_tools);
    put(c.performance.stream_buffer_bytes, s->stream_buffer_bytes);
  }
  if (auto& s = p.security) {
    put(c.security.permission_mode, s->permission_mode);
    put(c.security.require_explicit_write_approval, s->require_explicit_write_approval);
    put(c.security.enable_command_policy, s->enable_command_policy);
  }
  if (auto& s = p.session) {
    put(c.session.persist, s->persist);
    put(c.session.auto_compact_ratio, s->auto_compact_ratio);
  }
  if (auto& s = p.checkpoint) put(c.checkpoint.enabled, s->enabled);
  if (auto& s = p.mlx) {
    put(c.mlx.backend, s->backend);
    put(c.mlx.host, s->host);
    put(c.mlx.port, s->port);
    put(c.mlx.model, s->model);
    put(c.mlx.autostart, s->autostart);
    put(c.mlx.auto_unload, s->auto_unload);
    put(c.mlx.auto_stop_server, s->auto_stop_server);
    put(c.mlx.ttl_seconds, s->ttl_seconds);
  }
  if (auto& s = p.search) put(c.search.backend, s->backend);
  if (auto& s = p.tips) {
    put(c.tips.enabled, s->enabled);
    put(c.tips.mode, s->mode);
    put(c.tips.on_start, s->on_start);
    put(c.tips.during_chat, s->during_chat);
    put(c.tips.turn_cooldown, s->turn_cooldown);
  }
  if (auto& s = p.memory) {
    put(c.memory.enabled, s->enabled);
    put(c.memory.capture, s->capture);
    put(c.memory.inject, s->inject);
    put(c.memory.auto_generate, s->auto_generate);
    put(c.memory.scope, s->scope);
    put(c.memory.inject_limit, s->inject_limit);
    put(c.memory.distill_threshold, s->distill_threshold);
    put(c.memory.truncate_buffer, s->truncate_buffer);
    put(c.memory.max_distill_failures, s->max_distill_failures);
    put(c.memory.write_mode, s->write_mode);
    // Two levels of presence: a `paths` table without `root` passes the outer test and still
    // changes nothing.
    if (s->paths) put(c.memory.paths.root, s->paths->root);
    if (s->backends) apply_backends(c.memory.backends, std::move(*s->backends));
  }
  if (auto& s = p.training) {
    put(c.training.self_update_mode, s->self_update_mode);
    put(c.training.auto_consume_data, s->auto_consume_data);
  }
  put(c.user_context, p.user_context);
  if (p.toggles) {
    // Toggles the file doesn't name survive. The key is copied because map keys are const, while
    // the value can be moved.
    for (auto& [name, value] : *p.toggles) c.toggles.insert_or_assign(name, std::move(value));
  }
}

Result<void> merge_from_file(AppConfig& config, const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text.error()));
  auto partial = read_partial(path, *text);
  if (!partial) {
    // The reader's text already holds the position within the document, so only the path is added
    // here.
    return fail(Error::config(
        fmt::format("failed to parse config '{}': {}", path.string(), partial.error().text)));
  }
  apply_partial(config, std::move(*partial));
  return {};
}

}  // namespace vesk::config
