// Stage profiler: single writer (the model thread), no locks.
#include "win-tarvo-server/foundation/stage_profiler.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quon::prof {

namespace {
// -1 is undecided, 0 off and 1 on; enabled() settles -1 from the environment.
std::atomic<int32_t> g_switch{-1};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool enabled() {
  int32_t s = g_switch.load(std::memory_order_relaxed);
  if (s >= 0) return s == 1;
  const char* v = std::getenv("QETA_GDN_PROFILE");
  bool on = false;
  // Only unset, empty or exactly "0" leaves profiling off; "00" and "false" both turn it on.
  if (v != nullptr && *v != '\0') on = std::strlen(v) > 1 || v[0] != '0';
  g_switch.store(on ? 1 : 0, std::memory_order_relaxed);
  return on;
}

void set_enabled(bool on) { g_switch.store(on ? 1 : 0, std::memory_order_relaxed); }

Timeline& timeline() {
  // The clock starts at the first call, so without an earlier reset() the first mark books almost
  // no host time.
  static Timeline tl{{}, now_ns()};
  return tl;
}

void mark(const char* stage, const std::vector<mx::array>& arrays) {
  if (!enabled()) return;
  Timeline& tl = timeline();
  // Taken before the eval so that building the graph and waiting for it are told apart. With the
  // last mark at 0 ms, t0 at 2 ms and t1 at 5 ms, the stage gains 2 ms host and 3 ms gpu, and the
  // next one counts from 5 ms.
  const int64_t t0 = now_ns();
  {
    std::vector<mx::array> copy = arrays;
    mx::eval(std::move(copy));
  }
  const int64_t t1 = now_ns();
  StageRow* row = nullptr;
  // Repeated marks of a stage add to one row, matched by text; rows stay in first-seen order,
  // which is also the order report() prints.
  for (auto& r : tl.rows) {
    if (r.name == stage) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    tl.rows.push_back(StageRow{stage, 0, 0, 0});
    row = &tl.rows.back();
  }
  row->calls += 1;
  row->host_s += static_cast<double>(t0 - tl.last) / 1e9;
  row->gpu_s += static_cast<double>(t1 - t0) / 1e9;
  tl.last = t1;
}

void reset() {
  Timeline& tl = timeline();
  tl.rows.clear();
  tl.last = now_ns();
}

std::vector<StageRow> rows() { return timeline().rows; }

void report(std::FILE* out, int64_t tokens) {
  const std::vector<StageRow> rs = rows();
  if (rs.empty()) {
    std::fprintf(out, "[stage-profile] no samples (profile OFF?)\n");
    return;
  }
  double h = 0, g = 0;
  for (const auto& r : rs) {
    h += r.host_s;
    g += r.gpu_s;
  }
  const double t = h + g;
  // Also keeps the percentages below from dividing by zero.
  if (t <= 0) {
    std::fprintf(out, "[stage-profile] no samples (profile OFF?)\n");
    return;
  }
  // Without a token count the per-token columns show plain totals. Otherwise 0.5 s of host time
  // over 100 tokens prints as 5.000 ms.
  const double d = tokens <= 0 ? 1.0 : static_cast<double>(tokens);
  static const char* kRule =
      "  --------------------- -------- ------------- ------------ ------------ ------\n";
  std::fprintf(
      out, "\n  stage                 calls    host ms/tok   gpu ms/tok   tot ms/tok   %%tot\n");
  std::fprintf(out, "%s", kRule);
  for (const auto& r : rs) {
    const double hm = r.host_s * 1000 / d, gm = r.gpu_s * 1000 / d;
    std::fprintf(out, "  %-21s %8lld %13.3f %12.3f %12.3f %5.1f%%\n", r.name.c_str(),
                 static_cast<long long>(r.calls), hm, gm, hm + gm, (r.host_s + r.gpu_s) * 100 / t);
  }
  std::fprintf(out, "%s", kRule);
  std::fprintf(out, "  %-21s %8s %13.3f %12.3f %12.3f %5.1f%%\n", "TOTAL (instrumented)", "",
               h * 1000 / d, g * 1000 / d, t * 1000 / d, 100.0);
  std::fprintf(
      out, "\n  host share: %.1f%%   gpu share: %.1f%%   (host-dominated => dispatch/host-bound)\n",
      h * 100 / t, g * 100 / t);
}

namespace detail {
void reset_switch_for_test() { g_switch.store(-1, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace quon::prof
