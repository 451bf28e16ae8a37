// vesk: the terminal coding agent.
#include <signal.h>

#include <iostream>

#include "vesk/app/run_cli.h"

int main(int argc, char** argv) {
  // A peer that closes its end of a pipe or socket must show up as a write error, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  return vesk::app::main_body(argc, argv, std::cout, std::cerr);
}
