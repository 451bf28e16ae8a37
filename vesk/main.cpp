// vesk: the terminal coding agent.
#include <iostream>

#include "vesk/app/run_cli.h"
#include "vesk/streaming_ui/streaming.h"
#include "vesk/util/rt/runtime.h"

int main(int argc, char** argv) {
  // A peer that closes its end of a pipe or socket must show up as a write error, not kill us.
  vesk::rt::ignore_sigpipe();
  // --help, --version and a command line that does not parse end here, before the runtime's
  // pools start or any configuration is read: they are most of what is run to check a set-up.
  if (auto early = vesk::app::early_main(argc, argv, std::cout, std::cerr)) return *early;
  // `vesk "q" > out.txt` gets the answer and plain lines, without spinner frames or colours.
  vesk::streaming_ui::set_output_style(vesk::streaming_ui::detect_output_style());
  // Everything runs inside the runtime; a runtime that cannot be built ends the process here.
  vesk::rt::init_runtime();
  // The body runs on this thread and the runtime's pools take what it spawns. Handing the body
  // to a pool thread and waiting for it would put two thread wake-ups into every start, which
  // on a busy machine cost more than the rest of `--version`.
  int status = 1;
  try {
    status = vesk::app::main_body(argc, argv, std::cout, std::cerr);
  } catch (...) {
    // As a panicked task: the run failed, and there is nothing more to say about it.
  }
  std::cout.flush();
  return status;
}
