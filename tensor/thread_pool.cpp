// Worker threads spin briefly on a generation counter, then sleep on a condition variable.
#include "tensor/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tensor {
namespace {

thread_local bool t_in_parallel = false;

int default_threads() {
  if (const char* v = std::getenv("QETA_ARRAY_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return static_cast<int>(n);
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

class Pool {
 public:
  explicit Pool(int threads)
      : threads_(std::max(1, threads)), slots_(new std::atomic<uint64_t>[threads_]) {
    for (int w = 0; w < threads_; ++w) slots_[w].store(0);
    for (int w = 1; w < threads_; ++w) workers_.emplace_back([this, w] { run(w); });
  }
  ~Pool() {
    stop_.store(true);
    {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    for (auto& t : workers_) t.join();
  }

  int threads() const { return threads_; }

  // Caller holds dispatch_mu_. Only the workers that get a chunk are signalled (each on its
  // own slot), and the caller waits for exactly those, so no worker can lag into the next call.
  void run_chunks(size_t n, size_t chunks, const std::function<void(size_t, size_t)>& fn) {
    n_ = n;
    chunks_ = chunks;
    fn_ = &fn;
    error_ = nullptr;
    pending_.store(static_cast<int>(chunks - 1));
    ++generation_;
    for (size_t w = 1; w < chunks; ++w) slots_[w].store(generation_);
    if (sleepers_.load() > 0) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    run_chunk(0);
    for (int spins = 0; pending_.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 20000) {
        _mm_pause();
      } else {
        std::unique_lock lk(mu_);
        done_cv_.wait(lk, [&] { return pending_.load(std::memory_order_acquire) == 0; });
      }
    }
    fn_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

  std::mutex dispatch_mu_;

 private:
  void run_chunk(size_t c) {
    size_t begin = n_ * c / chunks_;
    size_t end = n_ * (c + 1) / chunks_;
    if (begin >= end) return;
    t_in_parallel = true;
    try {
      (*fn_)(begin, end);
    } catch (...) {
      std::lock_guard lk(error_mu_);
      if (!error_) error_ = std::current_exception();
    }
    t_in_parallel = false;
  }

  void run(int w) {
    uint64_t seen = 0;
    auto ready = [&] { return slots_[w].load() != seen || stop_.load(); };
    for (;;) {
      for (int spins = 0; !ready() && spins < 20000; ++spins) _mm_pause();
      if (!ready()) {
        std::unique_lock lk(mu_);
        sleepers_.fetch_add(1);
        cv_.wait(lk, ready);
        sleepers_.fetch_sub(1);
      }
      if (stop_.load()) return;
      seen = slots_[w].load();
      run_chunk(static_cast<size_t>(w));
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lk(mu_);
        done_cv_.notify_one();
      }
    }
  }

  int threads_;
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::atomic<int> sleepers_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> stop_{false};
  uint64_t generation_ = 0;
  size_t n_ = 0;
  size_t chunks_ = 1;
  const std::function<void(size_t, size_t)>* fn_ = nullptr;
  std::mutex error_mu_;
  std::exception_ptr error_;
};

std::mutex g_pool_mu;
std::shared_ptr<Pool> g_pool;

std::shared_ptr<Pool> pool() {
  std::lock_guard lk(g_pool_mu);
  if (!g_pool) g_pool = std::make_shared<Pool>(default_threads());
  return g_pool;
}

}  // namespace

int thread_count() { return pool()->threads(); }

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  grain = std::max<size_t>(grain, 1);
  if (t_in_parallel) {
    fn(0, n);
    return;
  }
  auto p = pool();
  size_t chunks = std::min<size_t>(p->threads(), (n + grain - 1) / grain);
  if (chunks <= 1) {
    fn(0, n);
    return;
  }
  std::unique_lock lk(p->dispatch_mu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    fn(0, n);
    return;
  }
  p->run_chunks(n, chunks, fn);
}

namespace detail {
void set_thread_count(int threads) {
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lk(g_pool_mu);
    old = std::move(g_pool);
    g_pool = std::make_shared<Pool>(threads > 0 ? threads : default_threads());
  }
  if (old) {
    std::lock_guard lk(old->dispatch_mu_);  // wait for a section still running on it
  }
}
}  // namespace detail

}  // namespace tensor
