// vesk: the terminal coding agent.
#include <iostream>

#include "vesk/app/run_cli.h"
#include "vesk/streaming_ui/streaming.h"
#include "vesk/util/rt/runtime.h"

int main(int argc, char** argv) {
  // A peer that closes its end of a pipe or socket must show up as a write error, not kill us.
  vesk::rt::ignore_sigpipe();
  // `vesk "q" > out.txt` gets the answer and plain lines, without spinner frames or colours.
  vesk::streaming_ui::set_output_style(vesk::streaming_ui::detect_output_style());
  // Everything runs inside the runtime; a runtime that cannot be built ends the process here.
  vesk::rt::Runtime& runtime = vesk::rt::init_runtime();
  auto body = runtime.spawn(
      [argc, argv] { return vesk::app::main_body(argc, argv, std::cout, std::cerr); });
  auto status = body.join();
  std::cout.flush();
  return status ? *status : 1;
}
