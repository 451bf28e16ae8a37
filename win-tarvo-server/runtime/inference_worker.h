// The process-wide owner of the loaded model and of the one model thread that runs every array
// operation: a FIFO of jobs, the continuous batch of generation rows, leases on the loaded state,
// and the model's lifecycle through first load, unload and reload.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/runtime/batch_engine.h"
#include "win-tarvo-server/runtime/server_state.h"

namespace quon {

enum class Lifecycle : int32_t { loading = 0, ready = 1, unloading = 2, not_loaded = 3, error = 4 };

// "loading", "ready", "unloading", "not-loaded", "error"; "unknown" for any other value.
const char* lifecycle_name(int32_t value);
inline const char* lifecycle_name(Lifecycle value) {
  return lifecycle_name(static_cast<int32_t>(value));
}

// The batch capacity when QETA_MAX_BATCH is unset or empty: the row count the batched forwards
// are checked and measured at.
inline constexpr int32_t kDefaultMaxBatch = 8;

// QETA_MAX_BATCH as atoi reads it; unset or empty gives kDefaultMaxBatch, below 1 gives 1.
int32_t max_batch_from_env(const char* value);

// The most prompt tokens a row takes in between two decode steps of the rows beside it.
inline constexpr int32_t kDefaultPrefillChunk = 256;

// The time a decode step that carries prompt pieces is sized to take (see next_piece_budget)
// while the decoding rows' own share of it is small; the longest such a step is sized to take
// however slow those rows are; the share of a step the pieces get at least, below that longest
// time; and the fewest prompt tokens such a step carries. Below about that many tokens the
// forward's costs per call outweigh the pieces' own, and the prompt would go in at a fraction of
// the speed it has alone.
inline constexpr double kPieceStepSeconds = 0.75;
inline constexpr double kPieceStepMaxSeconds = 1.0;
inline constexpr double kPieceShare = 0.75;
inline constexpr int32_t kMinPieceTokens = 64;

// The time the next decode step with pieces is sized to take when the decoding rows' step alone
// takes `base_seconds` (0: unknown): kPieceStepSeconds, or longer so that the pieces get
// kPieceShare of it, at most kPieceStepMaxSeconds.
double piece_step_seconds(double base_seconds);

// The prompt tokens the next decode step with pieces carries, after one that carried `fed`
// tokens of a `budget` in `seconds`, of which `base_seconds` (the last step of the same rows
// without pieces; 0 when unknown) go to the decoding rows whatever the pieces: as many tokens as
// fit in what is left of piece_step_seconds(base) at the rate the pieces went in, at least
// kMinPieceTokens (or `cap` when smaller), at most twice `budget` and at most `cap`. Without a
// base, or one no shorter than the step, the whole step counts as the pieces' time.
int32_t next_piece_budget(int32_t budget, int32_t fed, double seconds, int32_t cap,
                          double base_seconds = 0);

// QETA_PREFILL_CHUNK's leading digits; unset, empty or unreadable gives kDefaultPrefillChunk,
// 0 or below takes every prompt in whole.
int32_t prefill_chunk_from_env(const char* value);

class InferenceWorker;

// A hold on the loaded state; granted only while the model is ready. Unload and reload wait
// until the last one is released.
class StateLease {
 public:
  StateLease() = default;
  explicit StateLease(InferenceWorker* worker) : worker_(worker) {}
  StateLease(StateLease&& other) noexcept : worker_(other.worker_) { other.worker_ = nullptr; }
  StateLease& operator=(StateLease&& other) noexcept;
  StateLease(const StateLease&) = delete;
  StateLease& operator=(const StateLease&) = delete;
  ~StateLease() { release(); }

  explicit operator bool() const { return worker_ != nullptr; }
  void release();

 private:
  InferenceWorker* worker_ = nullptr;
};

struct WorkerJob {
  uint64_t id = 0;
  std::function<void()> fn;
  // The job decodes one request that may share the continuous batch (see submit_joining): it
  // runs between batch passes instead of after the batch has drained.
  bool joins_batch = false;
};

struct WorkerMetrics {
  int64_t queue_depth = 0;
  int32_t active = 0;
  int32_t capacity = 0;
  int32_t slots_free = 0;
};

struct ReloadResult {
  bool reloaded = false;
  std::string error;
  uint64_t generation = 0;
  std::string state;
};

struct ModelInstance {
  std::string id;
  std::string state;
  uint64_t generation = 0;
};

namespace detail {
ReloadResult make_result(bool reloaded, std::string error, uint64_t generation, Lifecycle state);
}  // namespace detail

class InferenceWorker {
 public:
  // Built on first use with QETA_MAX_BATCH; never torn down while the process runs.
  static InferenceWorker& instance();

  explicit InferenceWorker(int32_t max_batch, int32_t prefill_chunk = kDefaultPrefillChunk);
  // Stops and joins the model thread after the work in hand; only separately built workers
  // (tests) are ever destroyed.
  ~InferenceWorker();
  InferenceWorker(const InferenceWorker&) = delete;
  InferenceWorker& operator=(const InferenceWorker&) = delete;

  // Starts the model thread, which loads the model; returns when that first load has ended.
  void start(const std::string& model_path);

  // Jobs run on the model thread one at a time in submission order, only while no batch row is
  // pending or active. The callable must not let an error escape.
  void submit(std::function<void()> fn);
  // Runs the callable as a job and waits for it: empty text on success, else its error message
  // ("unknown error" when it carries none). Never call it from the model thread.
  std::string run_on_worker_sync(const std::function<void()>& fn);

  // Queues a row for the continuous batch; the future is ready once the row is complete,
  // finished or retired (then `retired` is set and `error` says why).
  std::future<void> submit_batch(std::shared_ptr<BatchRow> row);

  // For the job of a single-sequence decode, on the model thread: rows wait that the batch
  // could take beside that sequence (the capacity has room for it and at least one more).
  bool rows_waiting() const;
  // The same job's sequence, as `row`, decodes in the continuous batch beside the waiting rows
  // and any that join: passes run until the row is complete (false) or it is the only row left
  // with none waiting (true; it is out of the batch again). A failed pass retires it with the
  // others.
  bool decode_beside(const std::shared_ptr<BatchRow>& row);

  // A request that takes the single-sequence path because it is alone claims that place while
  // it is on its way to the model thread: granted (non-null) only while the worker is idle and
  // no other request holds it, and held until the returned token is dropped. While it is held
  // the worker is not idle, so requests that arrive meanwhile go to the batch, where the
  // claimant's decode meets them.
  std::shared_ptr<void> claim_lone_decode();
  // The job of a request that holds such a claim: it runs as soon as the model thread is
  // between batch passes, ahead of the batch's draining, so that rows submitted after the
  // request was routed do not hold it up.
  void submit_joining(std::function<void()> fn);
  // For a job on the model thread: batch rows are pending, going in or decoding, and the batch
  // has room for one more.
  bool batch_in_hand() const;
  // For a job on the model thread: `row` goes into the continuous batch beside the rows there,
  // and batch passes run until it is complete (or retired with a failed pass).
  void serve_row(const std::shared_ptr<BatchRow>& row);

  StateLease acquire_state();
  // Drops one grant without a lease object.
  void release_lease();

  uint64_t generation() const;
  std::string last_error() const;
  WorkerMetrics metrics() const;
  // The loaded model's directory as last published under the worker's lock; empty while none is
  // loaded. Safe to read while a load moves a new state in.
  std::string model_dir() const;

  ReloadResult unload();
  ReloadResult reload(const std::string& model_path);
  // Stops granting leases and waits for the held ones; empty text when the teardown may proceed.
  std::string shut_and_drain();
  std::vector<ModelInstance> instances() const;

  Lifecycle lifecycle() const { return static_cast<Lifecycle>(lifecycle_.load()); }
  // Whether requests may join the continuous batch (the loaded architecture batches).
  bool batch_enabled() const { return batch_fn_.load(); }
  int32_t max_batch() const { return max_batch_; }
  // No job queued or running, no batch row pending or active and no claim of
  // claim_lone_decode held: a request arriving now would be the only one in hand.
  bool idle() const;
  // Only for routes holding a lease, and for jobs on the model thread.
  const ServerState& loaded_state() const { return loaded_state_; }

  // Runs on the model thread before every load and after every unload, once the previous
  // model's state is gone, so per-model caches and snapshot functions never outlive it.
  static void add_load_reset_hook(std::function<void()> hook);

 private:
  friend class StateLease;

  void loop(std::string model_path);
  void boot(const std::string& model_path);
  void dispatch_forever();
  void serve_batch();
  // serve_batch(), its failure ending the batch's rows with its message.
  void serve_batch_guarded();
  // One decode step of the active rows whose forward also takes in the prompts of `pieces` (the
  // front of prefilling_rows_) by up to piece_budget_ tokens; rows whose prompts are in join.
  void step_beside_pieces(BatchEngine& engine,
                          const std::vector<std::shared_ptr<BatchRow>>& pieces);
  void complete_batch(BatchRow* row);
  void fail_batch(const std::string& message);
  void retire_row(BatchRow& row, const std::string& message);
  void set_lifecycle(Lifecycle value) { lifecycle_.exchange(static_cast<int32_t>(value)); }
  // Model thread: releases the loaded model and runs the reset hooks.
  void drop_loaded_state();
  void install_loaded_state(ServerState state);

  std::thread model_thread_;
  mutable std::mutex queue_mutex_;
  std::condition_variable work_cv_;
  std::condition_variable ready_cv_;
  std::deque<WorkerJob> jobs_;
  uint64_t next_job_id_ = 0;
  const int32_t max_batch_;
  std::deque<int32_t> waiting_tickets_;
  std::vector<int32_t> admitted_tickets_;
  std::deque<std::shared_ptr<BatchRow>> pending_rows_;
  // Admitted rows whose prompts are still going in, in admission order; changed under the
  // queue mutex by the model thread only.
  std::deque<std::shared_ptr<BatchRow>> prefilling_rows_;
  const int32_t prefill_chunk_;
  // The prompt tokens the next decode step with pieces carries, and the time of the last decode
  // step without pieces (0 before the first); model thread only.
  int32_t piece_budget_;
  double plain_step_seconds_ = 0;
  std::vector<std::shared_ptr<BatchRow>> active_rows_;
  std::unordered_map<BatchRow*, std::promise<void>> row_promises_;
  std::atomic<bool> batch_fn_{false};
  int32_t vocab_size_ = 0;
  int32_t row_capacity_ = 1;
  std::atomic<int32_t> lifecycle_{static_cast<int32_t>(Lifecycle::loading)};
  mutable std::mutex state_mutex_;
  std::condition_variable lease_cv_;
  int32_t lease_count_ = 0;
  uint64_t generation_ = 0;
  std::string last_error_;
  std::string published_model_dir_;
  std::mutex reload_mutex_;
  bool stopping_ = false;
  // A request holds the claim of claim_lone_decode: set under queue_mutex_, cleared without it
  // (the last owner of a claim can be a job's closure, dropped under that mutex).
  std::atomic<bool> lone_claimed_{false};
  ServerState loaded_state_;
};

}  // namespace quon
