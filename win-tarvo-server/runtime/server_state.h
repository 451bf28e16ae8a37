// The loaded model as the routes read it, and the door through which the model thread loads one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "win-tarvo-server/api/chat_format.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

// Default-constructed it is empty: no weights, default configuration and ChatML format.
struct ServerState {
  WeightMap weights;
  ModelConfig config;
  Tokenizer tokenizer;
  std::string generation_prompt;
  ChatFormat chat_format;
  std::string model_dir;
  bool bounded = false;
  uint64_t hard_ceiling = 0;
};

struct LoadRequest {
  std::string model;  // a model directory or a model name
  // False for a load started over HTTP: the model thread must never wait for an answer on
  // standard input then, so a large-model confirmation takes its non-interactive path.
  bool interactive = true;
};

// Loads, warms up and returns the model; raises with a message on any failure. Runs on the
// model thread only.
ServerState load_and_warmup(const LoadRequest& request);

// The model load proper lives outside this module; until one is installed every load fails
// with a message saying so, so the server never reports a model it does not hold.
using ModelLoader = std::function<ServerState(const LoadRequest&)>;
void set_model_loader(ModelLoader loader);

}  // namespace quon
