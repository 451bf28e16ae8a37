/*
 * Supplies the identity and starting state of an agent run: a fresh id, a record in its first
 * phase stamped from the steady clock, and the printable phase names.
 */
#include "vesk/agent/record.h"

#include <fmt/format.h>

#include <atomic>

#include "vesk/log/event_sink.h"

namespace vesk::agent {

const char* phase_name(AgentPhase p) {
  switch (p) {
    case AgentPhase::Starting:
      return "starting";
    case AgentPhase::Running:
      return "running";
    case AgentPhase::Complete:
      return "complete";
    case AgentPhase::Failed:
      return "failed";
  }
  // Reached just for a value outside the four enumerators, such as one cast from another number.
  return "starting";
}

record::AgentRecord record::AgentRecord::make(std::string id, std::string label,
                                              std::string provider, std::string model) {
  AgentRecord r;
  r.id = std::move(id);
  r.label = std::move(label);
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.started = std::chrono::steady_clock::now();
  r.phase = AgentPhase::Starting;
  return r;
}

namespace id {
namespace {
std::atomic<std::uint64_t> g_agent_seq{0};
}  // namespace

std::string new_agent_id() {
  // Gives the value before the increment, in one atomic step, so threads cannot draw the same
  // number; the first id of a process ends in "-0".
  const std::uint64_t seq = g_agent_seq.fetch_add(1);
  return fmt::format("agent-{}-{}", log::sink::now_ms(), seq);
}
}  // namespace id

}  // namespace vesk::agent
