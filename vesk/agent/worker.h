// The detached process that runs a background agent's turns: it claims the agent, takes its
// inbox one message per turn, keeps the conversation in session.toml and reports in meta.toml,
// events.jsonl and the agent's session event log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk/agent/events.h"
#include "vesk/agent/inbox.h"
#include "vesk/agent/record.h"
#include "vesk/agent/store.h"
#include "vesk/log/event_sink.h"
#include "vesk/session/session.h"
#include "vesk/util/error.h"

namespace vesk::agent::worker {

// The first conversation of a new agent: a session of the workdir under the agent's id, with
// the branch, the provider stamps and a title from the prompt. No message yet: the prompt waits
// in the inbox.
session::Session seed_session(const SpawnConfig& cfg, const std::string& id);
// Provider, model and label of the meta, the workdir of the session, no prompt, 600 s.
SpawnConfig spawn_config_from_meta(const store::AgentMeta& meta, const session::Session& s);

// The next message; none once the agent is found stopped while its inbox is empty.
Result<std::optional<inbox::InboxMessage>> wait_pop(const std::string& id);
Result<void> run_one_turn(const std::string& id, const SpawnConfig& cfg, session::Session& s,
                          const std::shared_ptr<log::EventSink>& sink, events::AgentEvents& events);
// Records a failed turn; an error back means the worker ends.
Result<void> on_turn_error(const std::string& id, store::AgentMeta& meta,
                           const std::shared_ptr<log::EventSink>& sink, events::AgentEvents& events,
                           const Error& error);

// The worker to its end. A second worker of the same agent returns at once.
Result<void> run(const std::string& id);

}  // namespace vesk::agent::worker
