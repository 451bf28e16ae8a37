// Detection of the local model runtime that is installed or answering: LM Studio's tool, Ollama,
// llama.cpp, an OpenAI-compatible server on a well-known port, or the local inference server.
// Every check that cannot run counts as finding nothing; nothing here changes any state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/provider/mlx/local_stack.h"

namespace vesk::provider::mlx::config {

using DetectedRuntime = DetectedStack;

// Runs the program with its three streams discarded; true when it exits with status 0.
bool command_ok(const std::string& program, const std::vector<std::string>& args);

namespace lms {
// `lms version` succeeds, or the model-roots file's `lms_bin` is a file whose `version` does.
bool lms_on_path();
// `which lms`, trimmed, or "lms" when that gives nothing usable.
std::string which_lms();
}  // namespace lms

namespace detect {

// LM Studio as the probe sees it: `lms version` succeeds and `which lms` prints a path, or the
// model-roots file's `lms_bin` is a file whose `version` does.
bool lms_available();

namespace ollama {
bool ollama_available();
// /api/tags at 11434 lists at least one model.
bool ollama_has_models();
bool ollama_http_up();
}  // namespace ollama

namespace llama {
bool llama_cpp_on_path();
}  // namespace llama

namespace openai {
// `curl -sS -m 2 url` prints a JSON object with a non-empty "data" or "models" array.
bool curl_json_has_models(const std::string& url);
bool openai_models_up(std::uint16_t port);
}  // namespace openai

namespace probe {
namespace openai_ports {
// The first of 1234, 8000, 8080, 8765 whose /v1/models lists models.
std::optional<DetectedRuntime> probe_openai_ports();
}  // namespace openai_ports
namespace stack {
// The whole detection, first hit wins: LM Studio's tool, Ollama's program, llama.cpp's program,
// a server on 8080, a well-known port, Ollama over HTTP. The checks run side by side, so it
// takes about as long as the slowest of them; every call asks the machine afresh.
std::optional<DetectedRuntime> probe();
}  // namespace stack
}  // namespace probe

}  // namespace detect
}  // namespace vesk::provider::mlx::config
