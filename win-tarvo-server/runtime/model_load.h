// The model load that the inference worker runs on the model thread: configuration, weights,
// tokenizer and its side files, chat format, then a one-token warm-up generation.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/runtime/server_state.h"

namespace quon {

// Every step writes its progress lines to standard output; failures raise with a message.
ServerState load_model_state(const std::string& model);
// Reads tokenizer_config.json and generation_config.json beside the loaded tokenizer, checks the
// tokenizer against the model's vocabulary, sets up the chat format and checks the architecture.
void load_tokenizer_sidecars(ServerState& state);
// One greedy token through the loaded model so that the first request does not pay for it. A
// failed generation is reported and the load goes on; a failed rendering raises.
void run_metal_warmup(ServerState& state);
// Whether the whole model comfortably fits in physical memory (unknown sizes count as fitting).
bool resident_warmup_fits(const std::string& model_dir);

// Installs load_model_state plus warm-up as the worker's model loader. A load asked for over
// HTTP never waits on standard input for the large-model confirmation.
void install_model_loader();

}  // namespace quon
