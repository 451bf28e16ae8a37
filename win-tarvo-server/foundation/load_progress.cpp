// Load progress, cancellation and confirmation on standard error.
#include "win-tarvo-server/foundation/load_progress.h"

#include <cstdio>

#include "win-tarvo-server/foundation/os.h"

namespace quon {

// Reports a model load on standard error and decides whether it may start or continue. An
// interrupt only raises a shared flag, which the loading code has to poll; installing the handler
// clears the flag, and restoring the signal leaves it as it was. The confirmation prints its
// notice, refuses a resident load that cannot fit, and only then either proceeds unasked or reads
// an answer.
std::atomic<bool> g_load_cancelled{false};

namespace {
// Relaxed access is enough because no other data is published through this switch.
std::atomic<bool> g_confirm_interactive{true};
constexpr double kGiB = 1073741824.0;
}  // namespace

void cancel_handler(int) { g_load_cancelled.store(true, std::memory_order_release); }

bool install_load_cancel_handler() {
  // Cleared before the handler goes in, so an old interrupt cannot cancel this load and one
  // arriving right after installation is not wiped out.
  g_load_cancelled.exchange(false);
  return os::install_interrupt(&cancel_handler);
}

void restore_default_signal_handler() { os::restore_interrupt(); }

void print_load_progress(int32_t done, int32_t total, uint64_t bytes_done, uint64_t bytes_total) {
  // Also keeps the shard division below from dividing by zero.
  if (total <= 0) return;
  // The product is taken in 128 bits because bytes times 100 can exceed 64 bits.
  int64_t pct =
      bytes_total != 0
          ? static_cast<int64_t>(static_cast<unsigned __int128>(bytes_done) * 100 / bytes_total)
          : static_cast<int64_t>(done) * 100 / total;
  const int64_t filled = pct * 30 / 100;
  std::string bar = "\r  [";
  int64_t width = 0;
  // The cap keeps the bar at 30 columns even if more bytes than the total are reported.
  for (; width < filled && width < 30; ++width) bar += '=';
  // Below 100% at most 29 columns are filled (99 * 30 / 100), so the arrow always fits.
  if (pct < 100) {
    bar += '>';
    ++width;
    for (; width < 30; ++width) bar += ' ';
  }
  std::fprintf(stderr, "%s] %3d%% (shard %d/%d, %.1f/%.1f GiB)", bar.c_str(), static_cast<int>(pct),
               done, total, bytes_done / kGiB, bytes_total / kGiB);
  // Until the last shard the line stays open, so the next call's carriage return overwrites it.
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void set_load_confirm_interactive(bool interactive) {
  g_confirm_interactive.store(interactive, std::memory_order_relaxed);
}

bool load_confirm_interactive() { return g_confirm_interactive.load(std::memory_order_relaxed); }

bool confirm_large_model_load(const std::string& model_dir, uint64_t weight_bytes,
                              uint64_t available_bytes, uint64_t estimated_bytes,
                              bool bounded_startup) {
  std::fprintf(stderr,
               "\n--- Large model detected ---\n"
               "  Model:     %s\n"
               "  Weights:   %.2f GiB on disk\n"
               "  Estimated: %.2f GiB total (weights + KV + overhead)\n"
               "  Available: %.2f GiB system RAM\n"
               "  Mode:      %s\n"
               "----------------------------\n",
               model_dir.c_str(), weight_bytes / kGiB, estimated_bytes / kGiB,
               available_bytes / kGiB,
               bounded_startup ? "layer-streaming (slower, SSD-backed)" : "resident (full RAM)");
  if (!bounded_startup) {
    // Holds back 1 GiB; the comparison stops the unsigned subtraction from wrapping when less is
    // available. With 17 GiB available, 16 count as usable, and an estimate of exactly 16 still
    // fits.
    const uint64_t safe = available_bytes > (1ULL << 30) ? available_bytes - (1ULL << 30) : 0;
    if (safe < estimated_bytes) {
      std::fprintf(stderr,
                   "  REFUSED: resident load needs %.2f GiB but only %.2f GiB is safely "
                   "available.\n"
                   "  This model does not fit resident here. Relaunch with layer-streaming:\n"
                   "  mlx-tarvo-server --config <model_dir>/stream.toml\n\n",
                   estimated_bytes / kGiB, safe / kGiB);
      return false;
    }
  }
  // A load asked for over HTTP must not block the model thread on a question nobody sees.
  if (!load_confirm_interactive() || !os::stdin_is_tty()) {
    std::fprintf(stderr, "  (non-interactive -- proceeding automatically)\n\n");
    return true;
  }
  std::fprintf(stderr, "  Proceed? [Y/n] ");
  std::fflush(stderr);
  const int c = std::getchar();
  // Enter alone and end of input count as yes; any other first character, even a space, declines.
  if (c == 'Y' || c == 'y' || c == '\n' || c == EOF) return true;
  std::fprintf(stderr, "  Cancelled by user.\n");
  return false;
}

}  // namespace quon
