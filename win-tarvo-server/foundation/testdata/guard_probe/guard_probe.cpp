// Runs the allocation guard in a process of its own and prints what it answered; built once with
// the marker exported and once without.
#include <cstdio>
#include <exception>

#include "win-tarvo-server/foundation/allocation_guard.h"

int main() {
  try {
    quon::configure_allocation_guard(1ULL << 30);
    std::printf("accepted\n");
  } catch (const std::exception& e) {
    std::printf("refused: %s\n", e.what());
  }
  return 0;
}
