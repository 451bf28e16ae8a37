// The weight-streaming stage of one chat request: whether its forward passes read the weights
// group by group from shard files instead of the resident weight map, and if so the source of
// the groups and the stream context the model thread makes current while it serves the request.
#pragma once

#include <memory>
#include <optional>

#include "win-tarvo-server/generate/forward_path.h"
#include "win-tarvo-server/runtime/server_state.h"
#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

// Empty (neither member) means the resident path. A context comes only with the persister it
// refers to; members go in reverse order, so the context is destroyed before the persister.
struct RequestStreamStage {
  std::unique_ptr<ModelPersister> persister;
  std::optional<WeightStreamContext> context;

  RequestStreamStage() = default;
  RequestStreamStage(RequestStreamStage&&) = default;
  RequestStreamStage& operator=(RequestStreamStage&&) = default;
  RequestStreamStage(const RequestStreamStage&) = delete;
  RequestStreamStage& operator=(const RequestStreamStage&) = delete;

  // The context to make current, or null for the resident path.
  const WeightStreamContext* current() const { return context ? &*context : nullptr; }
};

// The request's override merged over the server-wide settings, the model's split directory and
// weight size decide; a bounded server always streams (build_bounded_stream_stage). Throws with
// a message on failure; nothing built so far survives it.
RequestStreamStage build_request_stream_stage(const StreamOverride& override,
                                              const ServerState& state);

// Every request of a bounded server streams from the model's own shards through the checkpoint
// index with fixed settings; an override asking for no streaming, the RAM tier or recompression
// is refused.
RequestStreamStage build_bounded_stream_stage(const StreamOverride& override,
                                              const ServerState& state);

}  // namespace quon
