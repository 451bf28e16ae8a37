// Per-group measurements of a streamed forward pass (load time and bytes, compute and release
// time, whether the group came from a prefetch, the resident set afterwards) and their table.
// Collection is off unless QETA_STREAM_PROFILE turns it on. Nothing here is locked: only the
// model thread records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quon::wsm {

struct LayerMetric {
  std::string group;        // group key: "embed", "layer.<n>", "norm", "head"
  double load_s = 0;        // start of the load until the group's arrays were evaluated
  uint64_t bytes = 0;       // bytes of the group's arrays; 0 when not counted
  double compute_s = 0;     // the group's computation up to its evaluation
  double evict_s = 0;       // releasing the group's weights
  bool prefetched = false;  // already loading in the background when it was needed
  uint64_t rss_bytes = 0;   // resident set when the row was made
};

struct StreamMetricsStore {
  std::vector<LayerMetric> rows;  // in recording order
  double prefill_s = 0;           // the last measured prefill, forward start to evaluated logits
  uint64_t peak_rss = 0;          // largest rss_bytes recorded since the last reset
};

// -1 until decided, then 0 (off) or 1 (on).
extern int g_on;

// Decided once from QETA_STREAM_PROFILE (unset, empty or "0" is off; any other value is on)
// unless set_enabled decided it first.
bool enabled();
void set_enabled(bool on);

StreamMetricsStore& store();
void reset();
// Appends the row and raises peak_rss to its rss_bytes.
void record(const LayerMetric& row);
void set_prefill_s(double seconds);
double prefill_s();
uint64_t peak_rss();
std::vector<LayerMetric> rows();

// The table of the rows, their totals and the prefill line; "no rows" when there are none.
void report(std::FILE* out);

// The process's resident set in bytes; 0 when it cannot be read.
uint64_t process_rss_bytes();

}  // namespace quon::wsm
