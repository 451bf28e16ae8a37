// The stack probe and default-model discovery against the real machine.
#include "vesk/provider/mlx/local_stack.h"

#include <array>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "vesk/util/rt/process.h"

namespace vesk::provider::mlx {
namespace {

using namespace std::chrono_literals;

// A runtime's CLI that hangs (a daemon it waits for, a licence prompt) must not hold start-up
// forever; every answer we need comes back well within this.
constexpr auto kCommandLimit = 10s;

std::atomic<LocalStack*>& installed() {
  static std::atomic<LocalStack*> stack{nullptr};
  return stack;
}

// True when the program started and exited with status 0; its streams are discarded.
bool succeeds(std::vector<std::string> argv) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  cmd.timeout = kCommandLimit;
  auto out = rt::run(cmd);
  return out && !out->timed_out && out->status.success();
}

// The standard output of a program that exited with status 0.
std::optional<std::string> output_of(std::vector<std::string> argv) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  cmd.err = rt::Stdio::Null;
  cmd.timeout = kCommandLimit;
  auto out = rt::run(cmd);
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  return std::move(out->out);
}

std::optional<std::string> loopback_get(std::uint16_t port, const char* route) {
  return output_of({"curl", "-sS", "-m", "2", "http://127.0.0.1:" + std::to_string(port) + route});
}

bool route_lists_models(std::uint16_t port, const char* route) {
  auto body = loopback_get(port, route);
  return body && detail::lists_models(*body);
}

bool lms_available() {
  if (!succeeds({"lms", "version"})) return false;
  auto path = output_of({"which", "lms"});
  if (!path) return false;
  return path->find_first_not_of(" \t\r\n") != std::string::npos;
}

const nlohmann::json* model_list(const nlohmann::json& v) {
  if (!v.is_object()) return nullptr;
  for (const char* key : {"data", "models"}) {
    auto it = v.find(key);
    if (it != v.end() && it->is_array() && !it->empty()) return &*it;
  }
  return nullptr;
}

}  // namespace

namespace detail {

bool lists_models(const std::string& body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  return !v.is_discarded() && model_list(v) != nullptr;
}

std::optional<std::string> first_listed_model(const std::string& body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  const nlohmann::json* list = model_list(v);
  if (list == nullptr) return std::nullopt;
  const nlohmann::json& first = list->front();
  for (const char* key : {"id", "name", "model"}) {
    auto it = first.is_object() ? first.find(key) : first.end();
    if (first.is_object() && it != first.end() && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<DetectedStack> SystemLocalStack::probe() {
  if (lms_available()) return DetectedStack{"lmstudio", std::nullopt, 1234, true};
  const DetectedStack ollama{"auto", std::string("ollama"), 11434, false};
  if (succeeds({"ollama", "--version"}) || succeeds({"ollama", "ps"})) return ollama;
  if (succeeds({"llama-server", "--version"}) || succeeds({"llama-server", "-h"}) ||
      succeeds({"llama-cpp", "--version"}) || route_lists_models(8080, "/v1/models")) {
    return DetectedStack{"openai_compat", std::nullopt, 8080, false};
  }
  struct PortLabel {
    std::uint16_t port;
    const char* backend;
  };
  constexpr std::array<PortLabel, 4> kPorts{
      {{1234, "lmstudio"}, {8000, "openai_compat"}, {8080, "openai_compat"}, {8765, "mlx_tarvo"}}};
  for (const PortLabel& p : kPorts) {
    if (route_lists_models(p.port, "/v1/models")) {
      return DetectedStack{p.backend, std::nullopt, p.port, false};
    }
  }
  if (route_lists_models(11434, "/api/tags") || route_lists_models(11434, "/v1/models")) {
    return ollama;
  }
  return std::nullopt;
}

// Of the discovery sources, this build has the ones that need no other subsystem: the model
// list of a running local inference server, then the models Ollama has installed.
std::optional<std::string> SystemLocalStack::discover_default_model_id() {
  if (auto body = loopback_get(8765, "/v1/models")) {
    if (auto id = detail::first_listed_model(*body)) return id;
  }
  if (auto body = loopback_get(11434, "/api/tags")) {
    if (auto id = detail::first_listed_model(*body)) return id;
  }
  return std::nullopt;
}

LocalStack& current_local_stack() {
  static SystemLocalStack system;
  LocalStack* s = installed().load();
  return s != nullptr ? *s : system;
}

ScopedLocalStack::ScopedLocalStack(LocalStack& stack) : previous_(installed().exchange(&stack)) {}

ScopedLocalStack::~ScopedLocalStack() { installed().store(previous_); }

std::optional<DetectedStack> probe() { return current_local_stack().probe(); }

std::optional<std::string> discover_default_model_id() {
  return current_local_stack().discover_default_model_id();
}

}  // namespace vesk::provider::mlx
