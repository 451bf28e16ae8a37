// Building an in-process agent's engine and first session from its configuration.
#pragma once

#include <memory>

#include "vesk/agent/record.h"
#include "vesk/engine/engine.h"
#include "vesk/session/session.h"
#include "vesk/util/error.h"

namespace vesk::agent::setup {

// The full tool registry and the default round limit; the rules of the workdir's rules file,
// or, without one, the defaults in the ask mode. No terminal sender and no embed sender.
Result<std::unique_ptr<engine::Engine>> build_engine(const SpawnConfig& cfg);
// A new session for the workdir with its branch, provider stamps, title and the prompt as its
// one user message (an empty prompt too).
session::Session build_session(const SpawnConfig& cfg);

}  // namespace vesk::agent::setup
