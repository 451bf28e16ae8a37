// The background model detection: a detached task that tests every detectable model once and
// reports through the session's engine-event channel.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vesk/catalog_services/services.h"
#include "vesk/model_catalog/providers.h"
#include "vesk/provider/openai_compat.h"
#include "vesk/repl/loop/run/switching/switching.h"
#include "vesk/util/http/client.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::repl::loop::run {

namespace pending_drain::apply_model {
void start_detect(AppState& state) {
  if (state.detecting) {
    state.dirty = true;
    return;
  }
  state.detecting = true;
  if (state.model_picker) {
    auto& p = *state.model_picker;
    p.detecting = true;
    p.hint = "Starting model detection...";
    p.detect_done = p.detect_total = p.detect_ok = 0;
  }
  state.dirty = true;
  model_detection::start(state.engine_tx);
}
}  // namespace pending_drain::apply_model

namespace model_detection {

std::vector<model_catalog::ModelEntry> detectable_entries() {
  std::vector<model_catalog::ModelEntry> out;
  for (const auto& e : model_catalog::catalog()) {
    if (e.provider == "Ollama" || e.provider == "Auto-Route" || e.model_id == "__detect__")
      continue;
    out.push_back(e);
  }
  return out;
}

std::string test_body(const std::string& model_id) {
  nlohmann::json body = {
      {"model", model_id},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "."}}})}};
  // OpenAI's reasoning models refuse `max_tokens`; the chat client sends them the other name.
  body[provider::openai_compat::is_reasoning_model(model_id) ? "max_completion_tokens"
                                                             : "max_tokens"] = 1;
  return body.dump();
}

bool test_entry(const model_catalog::ModelEntry& e) {
  namespace keyed = model_catalog::keyed;
  if (!model_catalog::is_keyed(e.provider)) return model_catalog::local::is_served(e.model_id);
  // The env file is read into a map of this task's own: the interface thread reads the
  // environment meanwhile, and changing it from here would race with those reads.
  auto env = keyed::read_provider_env(e.provider);
  if (!env) return false;
  auto base = keyed::base_url(e.provider, *env);
  if (!base) return false;
  const std::string key = keyed::api_key(e.provider, *env);
  if (key.empty()) return false;
  http::ClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(8);
  opts.total_timeout = std::chrono::seconds(8);
  auto client = http::Client::create(opts);
  if (!client) return false;
  http::Request req;
  req.method = "POST";
  req.url = *base + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  req.body = test_body(e.model_id);
  auto resp = client->fetch(req);
  return resp && resp->head.status >= 200 && resp->head.status <= 299;
}

void run(std::vector<model_catalog::ModelEntry> entries, EngineEventSender tx) {
  const std::uint64_t total = entries.size();
  std::uint64_t working = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    const auto& e = entries[i];
    const bool ok = test_entry(e);
    model_catalog::detect::set_detected(e.model_id, ok);
    if (ok) ++working;
    (void)tx.send(EngineEvent::DetectionProgress{
        ok, i + 1, total, fmt::format("{} / {}", e.provider, e.display_name)});
  }
  (void)tx.send(EngineEvent::DetectionComplete{total, working});
}

void start(EngineEventSender tx) {
  auto entries = detectable_entries();
  // Detached: nothing waits for it or cancels it; its events are lost once the session ends.
  (void)rt::runtime().spawn_blocking([entries = std::move(entries), tx = std::move(tx)]() mutable {
    run(std::move(entries), std::move(tx));
  });
}

}  // namespace model_detection
}  // namespace vesk::repl::loop::run
