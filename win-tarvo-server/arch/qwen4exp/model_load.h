// What a model load does to Qwen4Exp's process-wide state: the shard tables and the expert cache
// are forgotten (the next model's cache is sized from its own settings) and the snapshot pair is
// handed to the engine again by the next forward.
#pragma once

namespace quon::qwen4exp {

// Puts on_model_load among the model-load hooks, once per process. Called on first use of any of
// the state it resets, so the module needs no static initialiser of its own.
void install_model_load_hooks();
void on_model_load();

}  // namespace quon::qwen4exp
