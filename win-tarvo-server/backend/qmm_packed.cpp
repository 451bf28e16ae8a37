// Routing of the packed quantised products and the host path around the low-bit kernels.
#include "win-tarvo-server/backend/qmm_packed.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/backend/lowbit_kernels.h"
#include "win-tarvo-server/backend/qmm_switch.h"

namespace mx = ::tensor;

namespace quon {
namespace {

// Touched only on the model thread.
bool g_try_native_b1 = true;

// An empty function means that the framework's own product is used. The function-local static is
// built on first use, so it does not depend on the order of static initialisation.
detail::NativeQmm& native_override() {
  static detail::NativeQmm fn;
  return fn;
}

mx::array framework_qmm(const mx::array& x, const mx::array& w, const mx::array& scales,
                        const mx::array& biases, int group_size, int bits) {
  if (native_override()) return native_override()(x, w, scales, biases, group_size, bits);
  return mx::quantized_matmul(x, w, scales, biases, /*transpose=*/true, group_size, bits, "affine");
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

// Atomic because a test may swap the clock while another thread is asking for the verdict.
std::atomic<int64_t (*)()> g_flag_clock{&steady_ms};
// The flag-file verdict is shared with the health route's HTTP thread.
std::atomic<int64_t> g_last_ms{0};
std::atomic<bool> g_cpu{false};
std::atomic<int64_t> g_flag_reads{0};

// Restores the default device and stream however the host path is left.
class CpuDefaults {
 public:
  // Both defaults are recorded before the body switches to the CPU; reading the stream after the
  // switch would save the CPU's stream instead.
  CpuDefaults() : device_(mx::default_device()), stream_(mx::default_stream(mx::default_device())) {
    mx::set_default_device(mx::Device::cpu);
    mx::set_default_stream(mx::default_stream(mx::Device::cpu));
  }
  ~CpuDefaults() {
    mx::set_default_device(device_);
    mx::set_default_stream(stream_);
  }
  CpuDefaults(const CpuDefaults&) = delete;
  CpuDefaults& operator=(const CpuDefaults&) = delete;

 private:
  mx::Device device_;
  mx::Stream stream_;
};

}  // namespace

mx::array qmm_packed(const mx::array& x, const mx::array& w, const mx::array& scales,
                     const std::optional<mx::array>& biases, int group_size, int bits,
                     bool ternary) {
  return qmm_route(x, w, scales, biases, group_size, bits, ternary);
}

mx::array qmm_route(const mx::array& x, const mx::array& w, const mx::array& scales,
                    const std::optional<mx::array>& biases, int group_size, int bits,
                    bool ternary) {
  // Tested before the bit range, so ternary weights go to the GPU whatever bits says. Biases are
  // not passed on.
  if (qmm_use_metal() && ternary) return qmm_dispatch_metal_ternary(x, w, scales, group_size);
  if (bits < 1 || bits > 8) return qmm_cpu(x, w, scales, biases, group_size, bits, ternary);
  // Ternary weights are kept from the framework, whose product here is fixed to the affine mode.
  if (!ternary) {
    if (std::optional<mx::array> y = qmm_native(x, w, scales, biases, group_size, bits)) {
      return *y;
    }
  }
  const bool gpu = qmm_use_metal();  // asked again: the flag file may have changed meanwhile
  if (bits == 1 && gpu) return qmm_dispatch_metal(x, w, scales, biases, group_size);
  return qmm_cpu(x, w, scales, biases, group_size, bits, ternary);
}

std::optional<mx::array> qmm_native(const mx::array& x, const mx::array& w, const mx::array& scales,
                                    const std::optional<mx::array>& biases, int group_size,
                                    int bits) {
  if (bits == 1 && !g_try_native_b1) return std::nullopt;
  // The product takes a biases array in every case, so absent ones become zeros with the scales'
  // shape and type.
  mx::array b = biases ? *biases : mx::zeros(scales.shape(), scales.dtype());
  try {
    return framework_qmm(x, w, scales, b, group_size, bits);
  } catch (const std::exception& e) {
    // Recognised by its text alone. The flag then spares later 1-bit calls the failing attempt;
    // any other error, or this one at another width, goes on to the caller.
    if (bits == 1 && std::string(e.what()).find("Unable to load kernel") != std::string::npos) {
      g_try_native_b1 = false;
      return std::nullopt;
    }
    throw;
  }
}

mx::array qmm_cpu(const mx::array& x, const mx::array& w, const mx::array& scales,
                  const std::optional<mx::array>& biases, int group_size, int bits, bool ternary) {
  CpuDefaults defaults;
  const mx::Stream cpu = mx::default_stream(mx::Device::cpu);
  const int K = x.shape(-1);
  const int N = w.shape(0);
  // The two supported formats: ternary at 2 bits and affine at 1 bit.
  const bool kernel = (ternary && bits == 2) || (!ternary && bits == 1);
  // An unsupported format is the dispatcher's error; a supported one must fit its buffers.
  if (kernel) {
    check_lowbit_shapes("qmm_cpu", w, scales, ternary ? std::nullopt : biases, K, group_size,
                        ternary ? 16 : 32, ternary ? 16 : 32);
  }
  // Leading dimensions are folded into rows: x of [2, 3, 64] has 384 elements, so K = 64 gives M =
  // 6. The test for zero avoids a division by zero.
  const int M = K == 0 ? 0 : static_cast<int>(x.size() / static_cast<size_t>(K));
  mx::array xf =
      mx::contiguous(mx::reshape(mx::astype(x, mx::float32, cpu), {M, K}, cpu), false, cpu);
  mx::array sf = mx::contiguous(mx::astype(scales, mx::float32, cpu), false, cpu);
  mx::array bf = biases ? mx::contiguous(mx::astype(*biases, mx::float32, cpu), false, cpu)
                        : mx::zeros(scales.shape(), mx::float32, cpu);
  // Not converted like the others: the packed words are read as uint32 below, and a cast to float
  // would destroy the bit fields.
  mx::array wc = mx::contiguous(w, false, cpu);
  eval_note(EvalReason::qmm_realization);
  // The arrays are lazy; their data pointers may be read only after this evaluation, and one call
  // realises all four.
  mx::eval({xf, wc, sf, bf});
  // Widened before multiplying, so a large M times N does not overflow int.
  std::vector<float> out(static_cast<size_t>(M) * static_cast<size_t>(N), 0.0f);
  qmm_dispatch(out.data(), xf.data<float>(), wc.data<uint32_t>(), sf.data<float>(),
               bf.data<float>(), M, N, K, group_size, bits, ternary);
  mx::array y(out.begin(), mx::Shape{M, N}, mx::float32);
  // Undoes the folding: with x of [2, 3, 64] and N = 128, y of [6, 128] becomes [2, 3, 128].
  mx::Shape shape = x.shape();
  shape.back() = N;
  return mx::astype(mx::reshape(y, shape, cpu), x.dtype(), cpu);
}

std::string flag_path() {
  // Read on each call, so a changed variable takes effect at the next file read, unlike the
  // default path.
  const char* env = std::getenv("QETA_GPU_AROUND_FLAG");
  if (env != nullptr && *env != '\0') return env;
  // HOME is read once, the first time the default is needed.
  static const std::string p = [] {
    const char* home = std::getenv("HOME");
    const std::string base = home != nullptr && *home != '\0' ? home : "/tmp";
    return base + "/.config/mlx-tarvo/gpu-around.flag";
  }();
  return p;
}

// Returns the cached verdict while it is fresh. With a last read at 1000 ms, a call at 1249 uses
// the cache and one at 1250 reads the file. A caller that loses the race returns the cached value,
// which may still be the previous one.
bool gpu_around_cpu_qmm() {
  const int64_t now = g_flag_clock.load()();
  int64_t last = g_last_ms.load();
  // Of two racing callers only the one that moves last_ms reads the file.
  if (now - last <= 249 || !g_last_ms.compare_exchange_strong(last, now)) return g_cpu.load();
  g_flag_reads.fetch_add(1);
  std::ifstream in(flag_path());
  std::string word;
  // A file that is absent, unreadable or blank gives false. Only the first word counts and case
  // matters: "cpu please" is true, "CPU" is false.
  const bool cpu = in && (in >> word) && (word == "cpu" || word == "0");
  g_cpu.store(cpu);
  return cpu;
}

namespace detail {
void set_native_qmm(NativeQmm fn) { native_override() = std::move(fn); }
void reset_native_b1() { g_try_native_b1 = true; }
void set_flag_clock(int64_t (*now_ms)()) { g_flag_clock.store(now_ms ? now_ms : &steady_ms); }
int64_t flag_reads() { return g_flag_reads.load(); }
// With the last time at 0, the next call reads the file as soon as the clock is past 249. The
// clock and the read count are kept.
void reset_flag_state() {
  g_last_ms.store(0);
  g_cpu.store(false);
}
}  // namespace detail

}  // namespace quon
