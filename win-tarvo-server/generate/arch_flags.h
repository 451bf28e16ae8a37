// Process-wide one-shot and mode flags that architectures and the engine share. Each accessor
// returns a reference so callers read and write the flag in place; all are used on the model
// thread only.
#pragma once

#include <cstdint>

namespace quon {

// The next forward starts from an empty attention state; the architecture clears the flag.
bool& arch_reset_flag();
// The next forward returns logits for every position; the output stage clears the flag.
bool& arch_all_logits_flag();
// When 0 or more, the next forward runs only that many decoder layers, then reads -1 again.
int32_t& arch_draft_exit_layer();
// The sequence whose attention state stateful architectures use; 0 is the main sequence.
uint64_t& arch_active_seq();
// Decoder layers run under gradient checkpointing.
bool& arch_grad_checkpoint_flag();
// Set by the fine-tuning operations while they train: forwards stay one differentiable graph,
// so no evaluation may be forced in the middle of them.
bool& arch_train_moe_flag();
// Switch for a separate draft cache; nothing reads it yet.
bool& arch_use_draft_cache();

}  // namespace quon
