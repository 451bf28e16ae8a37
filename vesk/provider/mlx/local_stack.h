// What the agent can learn about local model runtimes on this machine: the stack probe and the
// default-model discovery, behind one interface so that tests can stand in for the machine.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::provider::mlx {

// A local model stack found running or installed.
struct DetectedStack {
  std::string backend;                  // "lmstudio", "auto", "openai_compat" or "mlx_tarvo"
  std::optional<std::string> provider;  // "ollama" for the two Ollama checks, else none
  std::uint16_t port = 0;
  bool autostart = false;
  bool operator==(const DetectedStack&) const = default;
};

// The machine as the configuration defaults see it. Neither operation fails: a check that
// cannot run counts as finding nothing.
class LocalStack {
 public:
  virtual ~LocalStack() = default;
  virtual std::optional<DetectedStack> probe() = 0;
  virtual std::optional<std::string> discover_default_model_id() = 0;
};

// The real machine: programs on PATH (run with their streams discarded) and loopback `curl`
// requests, through config::detect::probe::stack::probe and the default-model discovery of
// discover.h. It changes nothing. Each instance asks the machine once per operation: the
// built-in configuration, the generated per-user file and the backend choice all ask at
// start-up, and the answers do not change in the moments between them.
class SystemLocalStack final : public LocalStack {
 public:
  std::optional<DetectedStack> probe() override;
  std::optional<std::string> discover_default_model_id() override;

 private:
  // Each held while its operation runs: a second caller waits for the one answer.
  std::mutex probe_mutex_, discover_mutex_;
  std::optional<std::optional<DetectedStack>> probed_;
  std::optional<std::optional<std::string>> discovered_;
};

// The stack that `probe` and `discover_default_model_id` consult: the system one (one for the
// process, so each runs once per process) unless a ScopedLocalStack is alive.
LocalStack& current_local_stack();

// Installs `stack` for its lifetime and restores the previous one afterwards.
class ScopedLocalStack {
 public:
  explicit ScopedLocalStack(LocalStack& stack);
  ~ScopedLocalStack();
  ScopedLocalStack(const ScopedLocalStack&) = delete;
  ScopedLocalStack& operator=(const ScopedLocalStack&) = delete;

 private:
  LocalStack* previous_;
};

// The first local stack found, in the fixed order of checks (LM Studio, Ollama, llama.cpp,
// listening OpenAI-compatible ports, an Ollama server), or none.
std::optional<DetectedStack> probe();

// The id of a model a local server could serve by default, or none.
std::optional<std::string> discover_default_model_id();

namespace detail {

// The model list a loopback route printed: the first id under "data" or the first name under
// "models", when the text is a JSON object with a non-empty list there.
bool lists_models(const std::string& body);
std::optional<std::string> first_listed_model(const std::string& body);

}  // namespace detail
}  // namespace vesk::provider::mlx
