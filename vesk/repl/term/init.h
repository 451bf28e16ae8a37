// Entering and leaving the full-screen terminal modes.
//
// Terminal control and frames go through a descriptor of their own, duplicated from standard
// output when first needed, so that a capture of descriptors 1 and 2 (StdoutCapture) never
// swallows a frame or the restore of a crash.
#pragma once

#include "vesk/tui/terminal.h"
#include "vesk/util/error.h"

namespace vesk::repl::term {

// The terminal descriptor (taken at the first call; -1 when standard output is closed).
int terminal_fd();

// Alternate screen, raw mode, bracketed paste, mouse capture, the keyboard enhancement flags,
// a purged screen, and a terminal handle over the whole screen, cleared. Only the alternate
// screen, raw mode, the purge and the handle's clear can fail it.
Result<tui::Terminal> init_terminal();

// Clears the scroll-back, then the screen, and homes the cursor.
Result<void> purge_screen();

// Leaves every mode init_terminal entered, each step tried whatever the others did; harmless
// when repeated or when nothing was entered. Never fails.
Result<void> restore_terminal();

// The same restore for a signal handler: precomputed bytes and the saved terminal state.
void restore_terminal_signal_safe();

}  // namespace vesk::repl::term
