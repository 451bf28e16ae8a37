// CPU gated-delta kernel: one framework node per segment, heads on a private pool.
#include "win-tarvo-server/backend/gated_delta.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tensor/detail/copy.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/backend/qwen35_gated_delta.h"

namespace mx = ::tensor;

namespace quon {
namespace {

class Pool {
 public:
  explicit Pool(int workers) : workers_(workers) {
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { worker(); });
  }

  void run(int n, const std::function<void(int)>& fn) {
    std::lock_guard<std::mutex> submit(submit_mutex_);
    if (workers_ == 0 || n <= 1) {
      for (int i = 0; i < n; ++i) fn(i);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(job_mutex_);
      job_ = &fn;
      items_ = n;
      next_.store(0);
      pending_ = workers_;
      ++generation_;
    }
    work_.notify_all();
    claim(fn, n);
    std::unique_lock<std::mutex> lock(job_mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void claim(const std::function<void(int)>& fn, int n) {
    for (int i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) fn(i);
  }

  void worker() {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* fn;
      int n;
      uint64_t gen;
      {
        std::unique_lock<std::mutex> lock(job_mutex_);
        work_.wait(lock, [&] { return generation_ != seen; });
        gen = generation_;
        fn = job_;
        n = items_;
      }
      claim(*fn, n);
      {
        std::lock_guard<std::mutex> lock(job_mutex_);
        if (--pending_ == 0) done_.notify_one();
      }
      seen = gen;
    }
  }

  const int workers_;
  int items_ = 0;
  int pending_ = 0;
  uint64_t generation_ = 0;
  std::vector<std::thread> threads_;
  std::mutex job_mutex_;
  std::mutex submit_mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  const std::function<void(int)>* job_ = nullptr;
  std::atomic<int> next_{0};
};

Pool& pool() {
  // Never destroyed: its threads stay blocked until the process ends, and destroying a joinable
  // thread at exit would abort.
  static Pool* p = [] {
    const unsigned c = std::thread::hardware_concurrency();
    return new Pool(c >= 2 ? static_cast<int>(c) - 1 : 0);
  }();
  return *p;
}

std::atomic<int64_t> g_pooled_jobs{0};

#define QUON_AVX2 __attribute__((target("avx2,fma")))

QUON_AVX2 inline float lane_total(__m256 v) {
  const __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
  return _mm_cvtss_f32(_mm_add_ss(b, _mm_shuffle_ps(b, b, 1)));
}

// Writes row `from` decayed by gamma into row s (the same row, or the state's previous copy)
// and returns its dot product with k, in the header's order.
QUON_AVX2 float decay_dot(const float* from, float* s, const float* k, float gamma, int n) {
  const int n8 = n - n % 8;
  const __m256 gv = _mm256_set1_ps(gamma);
  __m256 acc = _mm256_setzero_ps();
  for (int i = 0; i < n8; i += 8) {
    const __m256 d = _mm256_mul_ps(_mm256_loadu_ps(from + i), gv);
    _mm256_storeu_ps(s + i, d);
    acc = _mm256_fmadd_ps(d, _mm256_loadu_ps(k + i), acc);
  }
  float total = lane_total(acc);
  for (int i = n8; i < n; ++i) {
    s[i] = from[i] * gamma;
    total = std::fma(s[i], k[i], total);
  }
  return total;
}

// Adds delta·k to row s and returns its dot product with q.
QUON_AVX2 float write_dot(float* s, const float* k, const float* q, float delta, int n) {
  const int n8 = n - n % 8;
  const __m256 dv = _mm256_set1_ps(delta);
  __m256 acc = _mm256_setzero_ps();
  for (int i = 0; i < n8; i += 8) {
    const __m256 w = _mm256_fmadd_ps(dv, _mm256_loadu_ps(k + i), _mm256_loadu_ps(s + i));
    _mm256_storeu_ps(s + i, w);
    acc = _mm256_fmadd_ps(w, _mm256_loadu_ps(q + i), acc);
  }
  float total = lane_total(acc);
  for (int i = n8; i < n; ++i) {
    s[i] = std::fma(delta, k[i], s[i]);
    total = std::fma(s[i], q[i], total);
  }
  return total;
}

// write_dot of the row held in `from`, its new values streamed to s (32-byte aligned) past the
// caches; n a multiple of 8. The same bits as write_dot on s holding from's values.
QUON_AVX2 float write_dot_streamed(const float* from, float* s, const float* k, const float* q,
                                   float delta, int n) {
  const __m256 dv = _mm256_set1_ps(delta);
  __m256 acc = _mm256_setzero_ps();
  for (int i = 0; i < n; i += 8) {
    const __m256 w = _mm256_fmadd_ps(dv, _mm256_loadu_ps(k + i), _mm256_loadu_ps(from + i));
    _mm256_stream_ps(s + i, w);
    acc = _mm256_fmadd_ps(w, _mm256_loadu_ps(q + i), acc);
  }
  return lane_total(acc);
}

struct Task {
  const float *q, *k, *v, *g, *beta, *state_in;
  float *y, *state_out;
  int T, Dk, Dv, Hk, Hv;
};

void run_task(const Task& t) {
  const int G = t.Hv / t.Hk;
  // Each head reads its rows of the previous state in its first step and writes the new state
  // as it goes, so the state is not copied first (one pass over it instead of two).
  auto head = [&t, G](int h) {
    const int64_t s = static_cast<int64_t>(h) * t.Dv * t.Dk;
    cpu::gated_delta_head_from(
        t.q + static_cast<int64_t>(h / G) * t.Dk, t.k + static_cast<int64_t>(h / G) * t.Dk,
        t.v + static_cast<int64_t>(h) * t.Dv, t.g + h, t.beta + h,
        t.y + static_cast<int64_t>(h) * t.Dv, t.state_in + s, t.state_out + s, t.T, t.Dk, t.Dv,
        static_cast<int64_t>(t.Hk) * t.Dk, static_cast<int64_t>(t.Hv) * t.Dv, t.Hv);
  };
  if (static_cast<int64_t>(t.T) * t.Dk * t.Dv > cpu::kGdnInlineMax) {
    g_pooled_jobs.fetch_add(1);
    parallel_for(t.Hv, head);
    return;
  }
  // Short segments (a decode step) share the heads out on the framework's pool, a few heads a
  // chunk: a head moves its whole state (Dv x Dk floats) for little arithmetic, which one
  // thread alone streams far below the memory's rate. A head's bits do not depend on who runs it.
  const size_t per_head = static_cast<size_t>(t.T) * t.Dk * t.Dv;
  const size_t grain = std::max<size_t>(1, (size_t{32} << 10) / std::max<size_t>(per_head, 1));
  ::tensor::parallel_for(static_cast<size_t>(t.Hv), grain, [&head](size_t h0, size_t h1) {
    for (size_t h = h0; h < h1; ++h) head(static_cast<int>(h));
  });
}

std::string dims(const mx::array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

void check_shapes(const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& g,
                  const mx::array& beta, const mx::array& state, int Hk, int Hv) {
  auto fail = [](const std::string& what) {
    throw std::invalid_argument("gated_delta_cpu: " + what);
  };
  if (Hk <= 0 || Hv <= 0 || Hv % Hk != 0) {
    fail("value heads (" + std::to_string(Hv) + ") must be a positive multiple of key heads (" +
         std::to_string(Hk) + ")");
  }
  if (q.ndim() != 4 || q.shape(0) != 1 || q.shape(2) != Hk) {
    fail("q is " + dims(q) + ", expected [1, T, " + std::to_string(Hk) + ", Dk]");
  }
  const int T = q.shape(1), Dk = q.shape(3);
  if (k.shape() != q.shape()) fail("k is " + dims(k) + ", q is " + dims(q));
  if (v.ndim() != 4 || v.shape(0) != 1 || v.shape(1) != T || v.shape(2) != Hv) {
    fail("v is " + dims(v) + ", expected [1, " + std::to_string(T) + ", " + std::to_string(Hv) +
         ", Dv]");
  }
  const int Dv = v.shape(3);
  const mx::Shape gb{1, T, Hv};
  if (g.shape() != gb) fail("g is " + dims(g) + ", expected [1, T, Hv]");
  if (beta.shape() != gb) fail("beta is " + dims(beta) + ", expected [1, T, Hv]");
  if (state.shape() != mx::Shape{1, Hv, Dv, Dk}) {
    fail("state is " + dims(state) + ", expected [1, " + std::to_string(Hv) + ", " +
         std::to_string(Dv) + ", " + std::to_string(Dk) + "]");
  }
}

}  // namespace

void parallel_for(int n, const std::function<void(int)>& fn) { pool().run(n, fn); }

namespace cpu {

void gated_delta_head(const float* q, const float* k, const float* v, const float* g,
                      const float* beta, float* y, float* S, int T, int Dk, int Dv,
                      int64_t qk_stride, int64_t vy_stride, int64_t gb_stride) {
  gated_delta_head_from(q, k, v, g, beta, y, S, S, T, Dk, Dv, qk_stride, vy_stride, gb_stride);
}

void gated_delta_head_from(const float* q, const float* k, const float* v, const float* g,
                           const float* beta, float* y, const float* S_in, float* S, int T, int Dk,
                           int Dv, int64_t qk_stride, int64_t vy_stride, int64_t gb_stride) {
  if (T == 0 && S_in != S) {
    std::memcpy(S, S_in, sizeof(float) * static_cast<size_t>(Dv) * static_cast<size_t>(Dk));
  }
  for (int t = 0; t < T; ++t) {
    const float gamma = g[0], b = beta[0];
    const float* from = t == 0 ? S_in : S;
    for (int j = 0; j < Dv; ++j) {
      float* row = S + static_cast<int64_t>(j) * Dk;
      const float kv = decay_dot(from + static_cast<int64_t>(j) * Dk, row, k, gamma, Dk);
      const float delta = (v[j] - kv) * b;
      y[j] = write_dot(row, k, q, delta, Dk);
    }
    q += qk_stride;
    k += qk_stride;
    v += vy_stride;
    y += vy_stride;
    g += gb_stride;
    beta += gb_stride;
  }
}

void gated_delta_step_streamed(const float* q, const float* k, const float* v, const float* g,
                               const float* beta, float* y, const float* S_in, float* S, int Dk,
                               int Dv) {
  constexpr int kMaxDk = 512;
  if (Dk % 8 != 0 || Dk > kMaxDk || reinterpret_cast<uintptr_t>(S) % 32 != 0) {
    gated_delta_head_from(q, k, v, g, beta, y, S_in, S, 1, Dk, Dv, 0, 0, 0);
    return;
  }
  // A row's decayed values stay in this buffer (in L1) between its two passes, as they stay in
  // S for gated_delta_head_from.
  alignas(32) float row[kMaxDk];
  const float gamma = g[0], b = beta[0];
  for (int j = 0; j < Dv; ++j) {
    const float kv = decay_dot(S_in + static_cast<int64_t>(j) * Dk, row, k, gamma, Dk);
    const float delta = (v[j] - kv) * b;
    y[j] = write_dot_streamed(row, S + static_cast<int64_t>(j) * Dk, k, q, delta, Dk);
  }
  // The streaming stores are ordered before whatever this thread does next (the pool's join).
  _mm_sfence();
}

GatedDeltaCpu::GatedDeltaCpu(int Hk, int Hv)
    : mx::Primitive(mx::default_stream(mx::Device::cpu)), Hk_(Hk), Hv_(Hv) {}

void GatedDeltaCpu::eval_cpu(const std::vector<mx::array>& in, std::vector<mx::array>& out) {
  for (auto& o : out) o.set_data(mx::Data::allocate(o.nbytes()));
  // The inputs as f32 in row order: in place where they already are, else converted here (the
  // conversion of a bf16 value to f32 is exact, so this is what an astype and a contiguous copy
  // before the call would give, without their two nodes per input).
  auto held = std::make_shared<std::array<std::vector<float>, 6>>();
  const float* f32[6];
  for (size_t i = 0; i < 6; ++i) {
    const mx::array& a = in[i];
    if (a.dtype() == mx::float32 && a.flags().row_contiguous) {
      f32[i] = a.data<float>();
      continue;
    }
    std::vector<float>& buf = (*held)[i];
    buf.resize(std::max<size_t>(a.size(), 1));
    mx::Strides strides(static_cast<size_t>(a.ndim()));
    int64_t step = 1;
    for (int d = a.ndim() - 1; d >= 0; --d) {
      strides[static_cast<size_t>(d)] = step;
      step *= a.shape(d);
    }
    if (a.size() > 0) ::tensor::detail::copy_array(a, buf.data(), mx::float32, strides);
    f32[i] = buf.data();
  }
  Task t;
  t.T = in[0].shape(1);
  t.Dk = in[0].shape(3);
  t.Dv = in[2].shape(3);
  t.Hk = Hk_;
  t.Hv = Hv_;
  t.q = f32[0];
  t.k = f32[1];
  t.v = f32[2];
  t.g = f32[3];
  t.beta = f32[4];
  t.state_in = f32[5];
  t.y = out[0].data<float>();
  t.state_out = out[1].data<float>();
  mx::cpu::get_command_encoder(stream()).dispatch([t, held] { run_task(t); });
}

void GatedDeltaCpu::eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  throw std::runtime_error(
      "GatedDeltaCpu is CPU-only (the GPU path is the Metal gated-delta kernel)");
}

bool GatedDeltaCpu::is_equivalent(const mx::Primitive& other) const {
  const auto* o = dynamic_cast<const GatedDeltaCpu*>(&other);
  return o != nullptr && o->Hk_ == Hk_ && o->Hv_ == Hv_;
}

}  // namespace cpu

std::vector<mx::array> gated_delta_cpu(const mx::array& q, const mx::array& k, const mx::array& v,
                                       const mx::array& g, const mx::array& beta,
                                       const mx::array& state, int Hk, int Hv, mx::Dtype dtype) {
  check_shapes(q, k, v, g, beta, state, Hk, Hv);
  // The kernel reads each input as f32 in row order, converting what is not on its own thread
  // (eval_cpu): that saves a decode step two nodes per input, but a prompt's inputs are
  // converted faster by the pool's astype and copy first.
  constexpr int32_t kConvertInsideMaxT = 16;
  auto f32 = [&](const mx::array& a) {
    return q.shape(1) <= kConvertInsideMaxT ? a : mx::contiguous(mx::astype(a, mx::float32));
  };
  std::vector<mx::array> inputs{f32(q), f32(k), f32(v), f32(g), f32(beta), f32(state)};
  std::vector<mx::array> out =
      mx::array::make_arrays({v.shape(), state.shape()}, {mx::float32, mx::float32},
                             std::make_shared<cpu::GatedDeltaCpu>(Hk, Hv), inputs);
  // Model thread only: a plain counter.
  static const bool check = std::getenv("QETA_GDN_CHECK") != nullptr;
  static int checks_left = 6;
  if (check && checks_left > 0) {
    --checks_left;
    std::vector<mx::array> ref = qwen35::gated_delta_step_ops(q, k, v, g, beta, state, q.shape(1),
                                                              q.shape(3), v.shape(3), Hk, Hv);
    auto largest = [](const mx::array& a, const mx::array& b) {
      if (b.size() == 0) return 0.0f;  // an empty segment has nothing to differ
      return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), b))).item<float>();
    };
    const float dy = largest(ref[0], out[0]);
    const float ds = largest(ref[1], out[1]);
    std::fprintf(stderr, "[gdn-check] S=%d max|dy|=%.3g max|dstate|=%.3g\n", q.shape(1),
                 static_cast<double>(dy), static_cast<double>(ds));
  }
  return {mx::astype(out[0], dtype), out[1]};
}

namespace detail {
int64_t gdn_pooled_jobs() { return g_pooled_jobs.load(); }
}  // namespace detail

}  // namespace quon
