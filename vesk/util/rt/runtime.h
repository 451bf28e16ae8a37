// The agent's runtime: a task pool and a blocking pool of threads, task handles with
// cooperative abort, and the process-wide set-up (SIGPIPE, the one shared runtime).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "vesk/util/error.h"
#include "vesk/util/rt/waitable.h"

namespace vesk::rt {

class Select;

// Why a task gave no value.
struct JoinError {
  enum class Kind {
    Cancelled,  // aborted before it finished (its value, if any, was discarded)
    Panicked,   // it threw
  };
  Kind kind;
  std::string message;  // "task was cancelled", "task panicked: ..."

  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

namespace detail {

class TaskStateBase : public Waitable {
 public:
  bool ready() override {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return finished_; });
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, [&] { return finished_; });
      return true;
    }
    return cv_.wait_until(lock, deadline, [&] { return finished_; });
  }

  std::stop_source stop_;

 protected:
  std::mutex& waitable_mutex() override { return mutex_; }
  // Caller holds mutex_.
  void mark_finished() {
    finished_ = true;
    cv_.notify_all();
    notify_waiters();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using Out = std::expected<T, JoinError>;

  // Runs `f` unless the task was aborted before it began; never throws.
  template <class F>
  void run(F& f) {
    if (stop_.stop_requested()) return finish(cancelled());
    try {
      if constexpr (std::is_void_v<T>) {
        invoke(f);
        finish(Out{});
      } else {
        finish(Out{invoke(f)});
      }
    } catch (const std::exception& e) {
      finish(std::unexpected(
          JoinError{JoinError::Kind::Panicked, std::string("task panicked: ") + e.what()}));
    } catch (...) {
      finish(std::unexpected(JoinError{JoinError::Kind::Panicked, "task panicked"}));
    }
  }

  Out take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return finished_; });
    if (!out_) return cancelled();  // already taken: a second join has nothing to give
    Out o = std::move(*out_);
    out_.reset();
    return o;
  }

 private:
  template <class F>
  decltype(auto) invoke(F& f) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return f(stop_.get_token());
    } else {
      return f();
    }
  }
  static std::unexpected<JoinError> cancelled() {
    return std::unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled"});
  }
  void finish(Out o) {
    std::lock_guard lock(mutex_);
    // An abort that arrived while the task ran wins over its value: after abort() the owner
    // must never act on a half-finished result.
    if (stop_.stop_requested() && o) o = cancelled();
    out_.emplace(std::move(o));
    mark_finished();
  }

  std::optional<Out> out_;
};

}  // namespace detail

// A copyable handle that can only abort a task and ask whether it ended; what a registry of
// running streams keeps.
class AbortHandle {
 public:
  AbortHandle() = default;
  // Asks the task to stop: its stop token fires, so any rt wait inside it returns promptly.
  void abort() const {
    if (state_) state_->stop_.request_stop();
  }
  bool is_finished() const { return !state_ || state_->finished(); }

 private:
  template <class T>
  friend class TaskHandle;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskStateBase> state_;
};

// The owner's side of a spawned task. Dropping it detaches the task: it runs on, its result is
// discarded.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;

  void abort() const {
    if (state_) state_->stop_.request_stop();
  }
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool is_finished() const { return !state_ || state_->finished(); }
  void wait() const {
    if (state_) state_->wait();
  }
  // True when the task finished within `timeout`.
  bool wait_for(std::chrono::nanoseconds timeout) const {
    return !state_ || state_->wait_until(deadline_after(timeout));
  }
  // Waits for the task and hands over its value (once).
  std::expected<T, JoinError> join() {
    if (!state_) {
      return std::unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled"});
    }
    return state_->take();
  }
  void detach() { state_.reset(); }

 private:
  friend class Runtime;
  friend class Select;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class F>
using TaskResult =
    typename std::conditional_t<std::is_invocable_v<std::decay_t<F>&, std::stop_token>,
                                std::invoke_result<std::decay_t<F>&, std::stop_token>,
                                std::invoke_result<std::decay_t<F>&>>::type;

struct RuntimeOptions {
  // Tasks block on channels and I/O, so the pools grow on demand up to these bounds instead of
  // keeping a fixed worker count that blocked tasks could starve.
  std::size_t max_task_threads = 1024;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds keep_alive{10000};  // an idle thread exits after this
  std::string thread_name = "vesk";
};

namespace detail {
class Pool;
}

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> build(const RuntimeOptions& options = {});
  // Stops every task (their stop tokens fire) and joins the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` on the task pool. `f` takes a std::stop_token (or nothing) and returns the
  // task's value.
  template <class F>
  TaskHandle<TaskResult<F>> spawn(F&& f) {
    return start(*tasks_, std::forward<F>(f));
  }
  // Runs blocking work (file reads, child waits, outside libraries) on the blocking pool.
  template <class F>
  TaskHandle<TaskResult<F>> spawn_blocking(F&& f) {
    return start(*blocking_, std::forward<F>(f));
  }

  // Fires every task's stop token and waits up to `grace` for the pools to drain. Returns
  // whether everything ended; later spawns are cancelled at once.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  explicit Runtime(const RuntimeOptions& options);

  template <class F>
  TaskHandle<TaskResult<F>> start(detail::Pool& pool, F&& f) {
    using R = TaskResult<F>;
    auto state = std::make_shared<detail::TaskState<R>>();
    submit(pool, state->stop_,
           [state, fn = std::decay_t<F>(std::forward<F>(f))]() mutable { state->run(fn); });
    return TaskHandle<R>(std::move(state));
  }
  void submit(detail::Pool& pool, std::stop_source task_stop, std::move_only_function<void()> job);

  std::stop_source shutdown_;
  std::unique_ptr<detail::Pool> tasks_;
  std::unique_ptr<detail::Pool> blocking_;
};

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket is an EPIPE
// error rather than death. Idempotent; the program calls it first thing.
void ignore_sigpipe();

// The process-wide runtime: built on first use (or by init_runtime) with default options. A
// failure to build it ends the process with "Failed building the Runtime".
Runtime& runtime();
// Builds the process-wide runtime now with `options`; later calls change nothing.
Runtime& init_runtime(const RuntimeOptions& options = {});
// Builds a runtime or ends the process with "Failed building the Runtime" on standard error.
std::unique_ptr<Runtime> build_runtime_or_die(const RuntimeOptions& options);

template <class F>
TaskHandle<TaskResult<F>> spawn(F&& f) {
  return runtime().spawn(std::forward<F>(f));
}
template <class F>
TaskHandle<TaskResult<F>> spawn_blocking(F&& f) {
  return runtime().spawn_blocking(std::forward<F>(f));
}

}  // namespace vesk::rt
