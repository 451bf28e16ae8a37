// "session.prompt" and "session.interrupt".
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "vesk/serve/core.h"
#include "vesk/serve/envelope.h"
#include "vesk/serve/methods.h"
#include "vesk/serve/turn.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::serve::methods::session {

using nlohmann::json;

std::string gen_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("req-{}-{}", ::getpid(), nanos < 0 ? 0 : nanos);
}

namespace {

std::expected<json, RpcError> prompt(json params) {
  auto text = method::str_param(params, "prompt");
  if (!text) return std::unexpected(text.error());
  // A request id that is not a string is as good as none.
  std::string id;
  if (auto it = params.find("request_id"); it != params.end() && it->is_string())
    id = it->get<std::string>();
  else
    id = gen_id();
  core::ServeCore& c = core::core();
  {
    // Started and entered under one lock, so that a turn ending at once finds its entry.
    std::lock_guard lock(c.turns_mutex);
    const std::uint64_t serial = ++c.next_serial;
    auto task = rt::spawn([id, p = std::move(*text), serial](std::stop_token stop) mutable {
      turn::run_streaming(id, std::move(p), serial, stop);
    });
    c.turns.insert_or_assign(id, core::InFlight{task.abort_handle(), serial});
    task.detach();
  }
  return json{{"request_id", id}, {"status", "started"}};
}

std::expected<json, RpcError> interrupt(json params) {
  auto id = method::str_param(params, "request_id");
  if (!id) return std::unexpected(id.error());
  core::ServeCore& c = core::core();
  std::lock_guard lock(c.turns_mutex);
  auto it = c.turns.find(*id);
  if (it == c.turns.end())
    return json{{"interrupted", false}, {"reason", "no in-flight turn for request_id"}};
  it->second.abort.abort();
  c.turns.erase(it);
  core::emit(*id, "interrupted", json{{"code", kInterrupted}});
  return json{{"interrupted", true}};
}

const method::MethodDescriptor kPrompt{"session.prompt", prompt};
const method::MethodDescriptor kInterrupt{"session.interrupt", interrupt};
const method::MethodRegistration r1(kPrompt), r2(kInterrupt);

}  // namespace
}  // namespace vesk::serve::methods::session
