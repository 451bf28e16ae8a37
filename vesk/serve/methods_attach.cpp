// "session.state" and "session.queue".
#include "vesk/serve/core.h"
#include "vesk/serve/envelope.h"

namespace vesk::serve::methods::attach {
namespace {

using nlohmann::json;

std::expected<json, RpcError> state(json) {
  const config::AppConfig& app = core::core().config.config;
  // The params are ignored. The turn count and the queue come from separate calls with no lock
  // held here, so they may describe different moments.
  return json{{"active_turns", core::turn_count()},
              {"model", app.provider.model},
              {"provider", app.provider.default_},
              {"queued", core::queue_snapshot()}};
}

std::expected<json, RpcError> queue(json params) {
  auto text = method::str_param(params, "text");
  if (!text) return std::unexpected(text.error());
  core::ServeCore& c = core::core();
  std::size_t length = 0;
  {
    std::lock_guard lock(c.queue_mutex);
    c.queue.push_back(std::move(*text));
    // Read under the same lock as the push, so the reply counts this text: with two already queued
    // it says 3, whatever other threads do after the unlock.
    length = c.queue.size();
  }
  return json{{"queued", length}};
}

const method::MethodDescriptor kState{"session.state", state};
const method::MethodDescriptor kQueue{"session.queue", queue};
// Stays below the descriptors: objects at namespace scope in one file are initialized in order of
// definition.
const method::MethodRegistration r1(kState), r2(kQueue);

}  // namespace
}  // namespace vesk::serve::methods::attach
