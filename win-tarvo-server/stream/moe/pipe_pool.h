// A small pool that runs one task per expert of a layer in parallel, one generation at a time.
// The dispatching thread waits for every slot of a generation before it dispatches the next.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quon {

class PipePool {
 public:
  static constexpr int32_t kMaxTasks = 64;
  using Task = std::function<void(int32_t layer, int32_t expert, int32_t slot)>;

  // 1 to 16 workers; other counts are clamped.
  PipePool(int32_t workers, Task task);
  // Workers finish the generation they are in before they stop.
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // Starts a generation over the first 64 ids.
  void dispatch(int32_t layer, const std::vector<int32_t>& ids);
  // Returns the slot's flag (1) once its task has returned; spins with yields until then.
  int32_t wait(int32_t slot) const;

  size_t worker_count() const { return workers.size(); }

 private:
  void worker_loop();

  Task task;
  std::atomic<uint64_t> ticket{0};  // low 8 bits: next slot; above: generation
  // Read by workers that are leaving the previous generation while the next one is set up.
  std::atomic<int32_t> count{0};
  int32_t layer = 0;
  std::array<int32_t, kMaxTasks> experts{};
  std::array<std::atomic<int32_t>, kMaxTasks> done{};
  bool stop = false;
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::thread> workers;
};

}  // namespace quon
