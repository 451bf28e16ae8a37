// Thread pools behind Runtime, and the process-wide runtime and signal set-up.
#include "vesk/util/rt/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::rt {
namespace detail {

// A pool that grows a thread whenever queued jobs outnumber idle threads (up to a bound) and
// lets a thread go after it idled for the keep-alive time.
class Pool {
 public:
  Pool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : name_(name.substr(0, 15)), max_threads_(max_threads), keep_alive_(keep_alive) {}

  ~Pool() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      work_.notify_all();
    }
    // Workers drain the queue before they leave, so every task reaches its finished state.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        all.splice(all.end(), threads_);
        exited_.clear();
      }
      if (all.empty()) break;
      for (auto& t : all) t.join();
      all.clear();
    }
  }

  Result<void> start_thread() {
    std::lock_guard lock(mutex_);
    return grow();
  }

  void submit(std::move_only_function<void()> job) {
    std::list<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      if (queue_.size() > idle_ && live_ < max_threads_) {
        // A failure to grow leaves the job queued for a busy thread to pick up.
        (void)grow();
      }
      work_.notify_one();
      finished = take_exited();
    }
    for (auto& t : finished) t.join();
  }

  // Waits until no job is queued or running.
  bool drain(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return quiet_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
  }

 private:
  using Iter = std::list<std::thread>::iterator;

  // Caller holds mutex_.
  Result<void> grow() {
    auto it = threads_.emplace(threads_.end());
    try {
      *it = std::thread(&Pool::worker, this, it);
    } catch (const std::system_error& e) {
      threads_.erase(it);
      return fail(Error::io(e.code()));
    }
    ++live_;
    return {};
  }

  // Caller holds mutex_.
  std::list<std::thread> take_exited() {
    std::list<std::thread> out;
    for (Iter it : exited_) out.splice(out.end(), threads_, it);
    exited_.clear();
    return out;
  }

  void worker(Iter self) {
    pthread_setname_np(pthread_self(), name_.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woke =
          work_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        job();
        job = nullptr;  // the job's captures die outside the lock
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) quiet_.notify_all();
        continue;
      }
      if (stopping_ || !woke) {
        --live_;
        exited_.push_back(self);
        return;
      }
    }
  }

  const std::string name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable quiet_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<Iter> exited_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace detail

Runtime::Runtime(const RuntimeOptions& o)
    : tasks_(std::make_unique<detail::Pool>(o.thread_name + "-task", o.max_task_threads,
                                            o.keep_alive)),
      blocking_(std::make_unique<detail::Pool>(o.thread_name + "-blk", o.max_blocking_threads,
                                               o.keep_alive)) {}

Result<std::unique_ptr<Runtime>> Runtime::build(const RuntimeOptions& options) {
  if (options.max_task_threads == 0 || options.max_blocking_threads == 0) {
    return fail(Error::io(EINVAL));
  }
  std::unique_ptr<Runtime> rt(new Runtime(options));
  // Start a thread in each pool now, so a system that cannot create threads fails here
  // rather than at the first spawn.
  if (auto r = rt->tasks_->start_thread(); !r) return fail(r.error());
  if (auto r = rt->blocking_->start_thread(); !r) return fail(r.error());
  return rt;
}

Runtime::~Runtime() {
  shutdown_.request_stop();
  blocking_.reset();
  tasks_.reset();
}

void Runtime::submit(detail::Pool& pool, std::stop_source task_stop,
                     std::move_only_function<void()> job) {
  pool.submit([shutdown = shutdown_.get_token(), task_stop = std::move(task_stop),
               job = std::move(job)]() mutable {
    std::stop_callback forward(shutdown, [&] { task_stop.request_stop(); });
    job();
  });
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  shutdown_.request_stop();
  const auto deadline = deadline_after(grace);
  const bool tasks_done = tasks_->drain(deadline);
  const bool blocking_done = blocking_->drain(deadline);
  return tasks_done && blocking_done;
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

std::unique_ptr<Runtime> build_runtime_or_die(const RuntimeOptions& options) {
  auto rt = Runtime::build(options);
  if (!rt) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*rt);
}

namespace {
Runtime* g_runtime = nullptr;
std::once_flag g_runtime_once;
}  // namespace

Runtime& init_runtime(const RuntimeOptions& options) {
  // Never destroyed: detached tasks may still run while the process exits, and they must not
  // find their pools gone.
  std::call_once(g_runtime_once, [&] { g_runtime = build_runtime_or_die(options).release(); });
  return *g_runtime;
}

Runtime& runtime() { return init_runtime(); }

}  // namespace vesk::rt
