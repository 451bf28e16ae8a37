// Each worker owns one cache line holding a slot word (job generation << 2 | state). The caller
// publishes a job by writing the generation into the slots of the chunks it hands out; a worker
// spins on its own slot for a bounded time, then sleeps on it with a futex. Chunk boundaries are
// fixed before anyone runs, but who runs a chunk is not: the caller, and any worker that is
// done, take over chunks whose owner has not started yet (a descheduled or sleeping worker),
// so one late thread does not hold up the whole section. Completion is reported in the slot
// too, so no counter is shared by all threads.
#include "tensor/thread_pool.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tensor {
namespace {

thread_local bool t_in_parallel = false;
std::atomic<SectionObserver> g_section_observer{nullptr};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long an idle thread polls before it sleeps. Long enough to cover the gaps between the
// kernels of one forward pass, short enough that an idle process stops using CPU at once.
constexpr auto kSpin = std::chrono::microseconds(1000);

// Slot states (low two bits); the generation is in the bits above.
constexpr uint32_t kOpen = 0;     // handed out, not started
constexpr uint32_t kTaken = 1;    // someone runs it
constexpr uint32_t kDone = 2;     // finished
constexpr uint32_t kStateMask = 3;

int default_threads() {
  if (const char* v = std::getenv("QETA_ARRAY_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return static_cast<int>(n);
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  // A bounded wait: a lost wake-up (there should be none) costs at most this long.
  timespec ts{0, 50 * 1000 * 1000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts,
          nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

// Polls `pred` with pauses, reading the clock every 64 rounds; false once `kSpin` has passed.
template <typename Pred>
bool spin_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::time_point{};
  for (uint32_t i = 1;; ++i) {
    if (pred()) return true;
    _mm_pause();
    if ((i & 63) == 0) {
      auto now = std::chrono::steady_clock::now();
      if (deadline == std::chrono::steady_clock::time_point{}) {
        deadline = now + kSpin;
      } else if (now >= deadline) {
        return pred();
      }
    }
  }
}

struct alignas(64) Slot {
  std::atomic<uint32_t> word{kDone};  // generation 0, finished
  std::atomic<uint32_t> sleeping{0};
  int64_t chunk_ns = 0;  // how long this slot's chunk ran, when sections are timed
};

class Pool {
 public:
  explicit Pool(int threads) : threads_(std::max(1, threads)), slots_(new Slot[threads_]) {
    for (int w = 1; w < threads_; ++w) workers_.emplace_back([this, w] { run(w); });
  }
  ~Pool() {
    stop_.store(true);
    for (int w = 1; w < threads_; ++w) {
      // A changed word wakes the worker; it then sees stop_.
      slots_[w].word.fetch_add(1u << 2);
      futex_wake(&slots_[w].word);
    }
    for (auto& t : workers_) t.join();
  }

  int threads() const { return threads_; }

  // Caller holds dispatch_mu_.
  void run_chunks(size_t n, size_t chunks, const std::function<void(size_t, size_t)>& fn) {
    n_ = n;
    chunks_ = chunks;
    fn_ = &fn;
    error_ = nullptr;
    const SectionObserver observer = g_section_observer.load(std::memory_order_relaxed);
    timed_ = observer != nullptr;
    const int64_t t0 = timed_ ? now_ns() : 0;
    gen_ += 1u << 2;
    const uint32_t gen = gen_;
    // Slots are opened from the last to the first: a worker that sees its own slot open then
    // also sees its children's slots open (stores become visible in order), and wakes those
    // children that sleep. The caller wakes the root's children itself, so waking the pool
    // takes a few rounds of parallel wake-ups instead of one long serial loop.
    for (size_t c = chunks - 1; c >= 1; --c) {
      slots_[c].word.store(gen | kOpen, std::memory_order_release);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake_children(0, gen);
    run_chunk(0);
    // Take over what nobody has started, from the far end (owners start in order).
    for (size_t c = chunks - 1; c >= 1; --c) try_take(c, gen);
    wait_done(chunks, gen);
    fn_ = nullptr;
    if (timed_) {
      SectionTimes t;
      t.wall_ns = now_ns() - t0;
      t.chunks = static_cast<int>(chunks);
      for (size_t c = 0; c < chunks; ++c) {
        t.longest_chunk_ns = std::max(t.longest_chunk_ns, slots_[c].chunk_ns);
        t.chunk_ns_sum += slots_[c].chunk_ns;
        slots_[c].chunk_ns = 0;
      }
      observer(t);
    }
    if (error_) std::rethrow_exception(error_);
  }

  std::mutex dispatch_mu_;

 private:
  void run_chunk(size_t c) {
    size_t begin = n_ * c / chunks_;
    size_t end = n_ * (c + 1) / chunks_;
    if (begin >= end) return;
    t_in_parallel = true;
    const int64_t t0 = timed_ ? now_ns() : 0;
    try {
      (*fn_)(begin, end);
    } catch (...) {
      std::lock_guard lk(error_mu_);
      if (!error_) error_ = std::current_exception();
    }
    // Read by the caller after it saw this chunk done (release/acquire on the slot word).
    if (timed_) slots_[c].chunk_ns = now_ns() - t0;
    t_in_parallel = false;
  }

  // Runs chunk c of generation `gen` if it is still open. The job cannot finish while c is
  // open, so the job's description is valid whenever the claim succeeds.
  bool try_take(size_t c, uint32_t gen) {
    Slot& s = slots_[c];
    uint32_t open = gen | kOpen;
    if (s.word.load(std::memory_order_relaxed) != open) return false;
    if (!s.word.compare_exchange_strong(open, gen | kTaken, std::memory_order_acquire)) {
      return false;
    }
    run_chunk(c);
    finish(c, gen);
    return true;
  }

  // Wakes the sleeping children (2w+1, 2w+2) of thread w in the wake-up tree whose chunk of
  // generation `gen` is still open. A wake-up missed in a race only delays that worker: its
  // chunk is taken over by others, and its futex wait is bounded.
  void wake_children(size_t w, uint32_t gen) {
    for (size_t c = 2 * w + 1; c <= 2 * w + 2 && c < static_cast<size_t>(threads_); ++c) {
      Slot& s = slots_[c];
      if (s.sleeping.load() && s.word.load() == (gen | kOpen)) futex_wake(&s.word);
    }
  }

  void finish(size_t c, uint32_t gen) {
    slots_[c].word.store(gen | kDone);  // seq_cst: ordered before the load of caller_sleeping_
    if (caller_sleeping_.load()) {
      done_seq_.fetch_add(1);
      futex_wake(&done_seq_);
    }
  }

  bool all_done(size_t chunks, uint32_t gen) const {
    for (size_t c = 1; c < chunks; ++c) {
      if (slots_[c].word.load(std::memory_order_acquire) != (gen | kDone)) return false;
    }
    return true;
  }

  void wait_done(size_t chunks, uint32_t gen) {
    if (spin_until([&] { return all_done(chunks, gen); })) return;
    for (;;) {
      caller_sleeping_.store(1);
      std::atomic_thread_fence(std::memory_order_seq_cst);  // before the slot loads below
      const uint32_t seq = done_seq_.load();
      if (all_done(chunks, gen)) break;
      futex_wait(&done_seq_, seq);
    }
    caller_sleeping_.store(0);
  }

  void run(int w) {
    Slot& mine = slots_[w];
    uint32_t seen = kDone;  // the slot's initial word
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      uint32_t cur = mine.word.load(std::memory_order_acquire);
      if (cur == seen) {
        if (!spin_until([&] { return mine.word.load(std::memory_order_acquire) != seen; })) {
          mine.sleeping.store(1);
          // seq_cst store then load: either the caller sees `sleeping` and wakes us, or we
          // see its new word here (and the futex compares the word again).
          while (mine.word.load() == seen && !stop_.load()) {
            futex_wait(&mine.word, seen);
          }
          mine.sleeping.store(0);
        }
        continue;
      }
      seen = cur;
      const uint32_t gen = cur & ~kStateMask;
      wake_children(static_cast<size_t>(w), gen);
      if ((cur & kStateMask) != kOpen) continue;  // taken over by another thread
      if (try_take(static_cast<size_t>(w), gen)) seen = gen | kDone;
      // Help with chunks whose owners have not started (their slots still hold `gen`).
      for (int c = w + 1; c < threads_; ++c) try_take(static_cast<size_t>(c), gen);
      for (int c = 1; c < w; ++c) try_take(static_cast<size_t>(c), gen);
    }
  }

  int threads_;
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  alignas(64) std::atomic<uint32_t> caller_sleeping_{0};
  std::atomic<uint32_t> done_seq_{0};
  // Job description, written by the caller before it opens the slots.
  alignas(64) uint32_t gen_ = 0;
  size_t n_ = 0;
  size_t chunks_ = 1;
  const std::function<void(size_t, size_t)>* fn_ = nullptr;
  bool timed_ = false;
  std::mutex error_mu_;
  std::exception_ptr error_;
};

std::mutex g_pool_mu;
std::shared_ptr<Pool> g_pool;

// The pool and its reference counts live apart (no make_shared): every section copies the
// pointer, and a count on the line the workers read at each job would send that line back
// and forth between the caller and every worker.
std::shared_ptr<Pool> make_pool(int threads) { return std::shared_ptr<Pool>(new Pool(threads)); }

// The pool, made on first use; the caller holds g_pool_mu.
Pool& current_pool() {
  if (!g_pool) g_pool = make_pool(default_threads());
  return *g_pool;
}

std::shared_ptr<Pool> pool() {
  std::lock_guard lk(g_pool_mu);
  current_pool();
  return g_pool;
}

}  // namespace

int thread_count() {
  std::lock_guard lk(g_pool_mu);
  return current_pool().threads();
}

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

SectionObserver set_section_observer(SectionObserver fn) { return g_section_observer.exchange(fn); }

namespace detail {
void set_thread_count(int threads) {
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lk(g_pool_mu);
    old = std::move(g_pool);
    g_pool = make_pool(threads > 0 ? threads : default_threads());
  }
  if (old) {
    std::lock_guard lk(old->dispatch_mu_);  // wait for a section still running on it
  }
}
}  // namespace detail

}  // namespace tensor
