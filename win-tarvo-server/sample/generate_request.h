// What one generation produces and how: the request record the chat route fills and the
// engine and its row decoders only read, and the statistics a single-sequence generation hands
// back. It lives with the row decoder, the lowest of its readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win-tarvo-server/kvcache/request_cache_telemetry.h"
#include "win-tarvo-server/media/processed_image.h"

namespace quon {

// The tool and reasoning policy of a request.
struct GeneratePolicyParams {
  // The rendered prompt ends inside an opened "<think>" block.
  bool think_primed = false;
  // The prompt was rendered with the no-thinking generation prompt.
  bool no_think = false;
  // "auto", "none", "required", or "named" for a named function.
  std::string tool_choice = "auto";
  std::string tool_name;
  // Texts that end the answer where they appear.
  std::vector<std::string> stop;
};

// Images of a vision request, in prompt order, with the pad-token count each one was given.
using GenerateVision = VisionForwardData;

// Defaults are those the request parser applies when the body is silent.
struct GenerateRequest {
  int32_t max_tokens = 512;
  int32_t top_k = 40;
  float temperature = 0.7f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float repetition_penalty = 1.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  std::map<int32_t, float> logit_bias;
  uint64_t seed = 0;
  bool has_seed = false;
  GeneratePolicyParams policy;
  bool include_usage = false;
  bool logprobs = false;
  int32_t top_logprobs = 0;  // 0..20
  bool has_response_format = false;
  std::string prompt;
  std::string session_id;  // empty: no restore and no snapshot
  std::optional<GenerateVision> vision;
};

struct GenerateStats {
  uint32_t prompt_tokens = 0;
  int32_t restored_tokens = 0;
  // The tokens the row generated; -1 when the generator does not count them. The text of a
  // character still incomplete at the end of the row comes as one more piece, which is no token.
  int32_t completion_tokens = -1;
  RequestCacheTelemetry telemetry;
};

}  // namespace quon
