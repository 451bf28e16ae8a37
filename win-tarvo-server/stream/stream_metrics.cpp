// Stream metrics store and report.
#include "win-tarvo-server/stream/stream_metrics.h"

#include <cstdlib>
#include <cstring>

#include "win-tarvo-server/foundation/os.h"

namespace quon::wsm {

// Collects per-group timings in one process-wide store and prints them as a table with totals.
// record adds rows and tracks the peak, report only reads, and reset empties the store before a
// new measurement. The switch is separate: record does not consult it, so callers that want no
// rows must ask enabled() first.
int g_on = -1;

// Any g_on other than 0 or 1 makes the next call read the environment again.
bool enabled() {
  if (g_on == 0 || g_on == 1) return g_on == 1;
  const char* v = std::getenv("QETA_STREAM_PROFILE");
  g_on = (v == nullptr || v[0] == '\0' || std::strcmp(v, "0") == 0) ? 0 : 1;
  return g_on == 1;
}

void set_enabled(bool on) { g_on = on ? 1 : 0; }

StreamMetricsStore& store() {
  static StreamMetricsStore s;
  return s;
}

// Leaves g_on alone: clearing the rows does not change whether profiling is on.
void reset() {
  StreamMetricsStore& s = store();
  s.rows.clear();
  s.prefill_s = 0;
  s.peak_rss = 0;
}

void record(const LayerMetric& row) {
  StreamMetricsStore& s = store();
  s.rows.push_back(row);
  if (row.rss_bytes > s.peak_rss) s.peak_rss = row.rss_bytes;
}

void set_prefill_s(double seconds) { store().prefill_s = seconds; }
double prefill_s() { return store().prefill_s; }
uint64_t peak_rss() { return store().peak_rss; }
std::vector<LayerMetric> rows() { return store().rows; }

namespace {
constexpr double kMiB = 1024.0 * 1024.0;
// The widths match kRule and the heading in report; change the three together.
constexpr const char* kRow = "  %-12s %-3s %9.3f %7.1f %8.2f %11.3f %9.3f %9.1f\n";
constexpr const char* kRule =
    "  ------------ --- --------- ------- -------- ----------- --------- ---------\n";

// 512 MiB in 0.25 s gives 0.5 / 0.25 = 2 GiB/s. Zero time gives 0 instead of a division by zero.
double rate(double mib, double seconds) { return seconds > 0 ? mib / 1024.0 / seconds : 0.0; }
}  // namespace

void report(std::FILE* out) {
  const StreamMetricsStore& s = store();
  if (s.rows.empty()) {
    std::fprintf(out, "[stream-metrics] no rows (profile OFF?)\n");
    return;
  }
  std::fprintf(out,
               "\n  group        pf   load ms   MiB     GiB/s    compute ms  evict ms   RSS MiB\n");
  std::fputs(kRule, out);
  double load = 0, compute = 0, evict = 0;
  uint64_t bytes = 0;
  for (const LayerMetric& r : s.rows) {
    const double mib = static_cast<double>(r.bytes) / kMiB;
    std::fprintf(out, kRow, r.group.c_str(), r.prefetched ? "y" : "-", r.load_s * 1000.0, mib,
                 rate(mib, r.load_s), r.compute_s * 1000.0, r.evict_s * 1000.0,
                 static_cast<double>(r.rss_bytes) / kMiB);
    load += r.load_s;
    bytes += r.bytes;
    compute += r.compute_s;
    evict += r.evict_s;
  }
  std::fputs(kRule, out);
  const double total_mib = static_cast<double>(bytes) / kMiB;
  const double peak_mib = static_cast<double>(s.peak_rss) / kMiB;
  // The total rate is summed bytes over summed load time, not a mean of the row rates. The last
  // column shows the peak, as resident sizes do not add up.
  std::fprintf(out, kRow, "TOTAL", "", load * 1000.0, total_mib, rate(total_mib, load),
               compute * 1000.0, evict * 1000.0, peak_mib);
  std::fprintf(out,
               "\n  TTFT / prefill: %.3f ms   peak RSS: %.1f MiB   read: %.1f MiB @ %.2f GiB/s\n",
               s.prefill_s * 1000.0, peak_mib, total_mib, rate(total_mib, load));
}

uint64_t process_rss_bytes() { return os::process_rss_bytes(); }

}  // namespace quon::wsm
