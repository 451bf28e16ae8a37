// Load-time interaction of the server: the Ctrl+C flag and handler around weight reads, the shard
// progress bar, and the confirmation asked before a large model is loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quon {

// Set by the load-cancel interrupt handler; weight loading only reads it.
extern std::atomic<bool> g_load_cancelled;

// The interrupt handler of a load: sets the flag and nothing else (safe in a signal handler).
void cancel_handler(int signal_number);
// Clears the flag and installs cancel_handler for the interrupt signal.
bool install_load_cancel_handler();  // false: the load goes on without Ctrl+C cancelling it
void restore_default_signal_handler();
// Redraws one progress bar in place on standard error; never fails.
void print_load_progress(int32_t shards_done, int32_t shards_total, uint64_t bytes_done,
                         uint64_t bytes_total);
// While off, the confirmation never reads standard input and proceeds as without a terminal.
// On by default; loads started over HTTP turn it off for their duration.
void set_load_confirm_interactive(bool interactive);
bool load_confirm_interactive();
// False when a resident load cannot fit or the operator declines.
bool confirm_large_model_load(const std::string& model_dir, uint64_t weight_bytes,
                              uint64_t available_bytes, uint64_t estimated_bytes,
                              bool bounded_startup);

}  // namespace quon
