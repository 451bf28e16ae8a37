// Process-wide one-shot and mode flags that architectures and the engine share.
#pragma once

namespace quon {

// Set by the fine-tuning operations while they train: forwards stay one differentiable graph,
// so no evaluation may be forced in the middle of them.
bool& arch_train_moe_flag();

}  // namespace quon
