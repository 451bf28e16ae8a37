// Per-stage timing of a forward pass on the lazy array framework: each mark forces its stage's
// outputs and splits the elapsed time into host (graph building, dispatch) and device (waiting).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon::prof {

struct StageRow {
  std::string name;
  int64_t calls = 0;
  double host_s = 0;
  double gpu_s = 0;
};

struct Timeline {
  std::vector<StageRow> rows;
  int64_t last = 0;  // steady-clock nanoseconds
};

// Decided once from QETA_GDN_PROFILE unless set explicitly.
bool enabled();
void set_enabled(bool on);
Timeline& timeline();
// Returns at once when profiling is off: nothing is forced, the graph runs unchanged.
void mark(const char* stage, const std::vector<mx::array>& arrays);
void reset();
std::vector<StageRow> rows();
void report(std::FILE* out, int64_t tokens);

namespace detail {
// Makes the next enabled() read QETA_GDN_PROFILE again (tests only).
void reset_switch_for_test();
}  // namespace detail

}  // namespace quon::prof
