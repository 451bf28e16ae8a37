// The model thread's dispatch loop, the job queue with its tickets, the continuous batch, leases,
// and the lifecycle changes of first load, unload and reload.
#include "win-tarvo-server/runtime/inference_worker.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "win-tarvo-server/generate/draft_governor.h"
#include "win-tarvo-server/generate/state/stream_owner.h"
#include "win-tarvo-server/runtime/served_model_id.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::function<void()>>& reset_hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

void run_reset_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lk(hooks_mutex());
    hooks = reset_hooks();
  }
  for (auto& hook : hooks) hook();
}

std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

ModelLoader& loader_slot() {
  static ModelLoader loader;
  return loader;
}

std::mutex& engine_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<BatchEngine>& engine_slot() {
  static std::shared_ptr<BatchEngine> engine;
  return engine;
}

}  // namespace

void set_model_loader(ModelLoader loader) {
  std::lock_guard<std::mutex> lk(loader_mutex());
  loader_slot() = std::move(loader);
}

ServerState load_and_warmup(const LoadRequest& request) {
  ModelLoader loader;
  {
    std::lock_guard<std::mutex> lk(loader_mutex());
    loader = loader_slot();
  }
  if (!loader) throw std::runtime_error("no model loader is built into this server");
  return loader(request);
}

void set_batch_engine(std::shared_ptr<BatchEngine> engine) {
  std::lock_guard<std::mutex> lk(engine_mutex());
  engine_slot() = std::move(engine);
}

std::shared_ptr<BatchEngine> batch_engine() {
  std::lock_guard<std::mutex> lk(engine_mutex());
  return engine_slot();
}

const char* lifecycle_name(int32_t value) {
  switch (value) {
    case 0:
      return "loading";
    case 1:
      return "ready";
    case 2:
      return "unloading";
    case 3:
      return "not-loaded";
    case 4:
      return "error";
    default:
      return "unknown";
  }
}

int32_t max_batch_from_env(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultMaxBatch;
  long v = std::strtol(value, nullptr, 10);
  if (v < 1) return 1;
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

int32_t prefill_chunk_from_env(const char* value) {
  if (value == nullptr) return kDefaultPrefillChunk;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  if (end == value) return kDefaultPrefillChunk;
  if (v < 1) return 0;
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

namespace detail {
ReloadResult make_result(bool reloaded, std::string error, uint64_t generation, Lifecycle state) {
  return ReloadResult{reloaded, std::move(error), generation, lifecycle_name(state)};
}
}  // namespace detail

StateLease& StateLease::operator=(StateLease&& other) noexcept {
  if (this != &other) {
    release();
    worker_ = other.worker_;
    other.worker_ = nullptr;
  }
  return *this;
}

void StateLease::release() {
  if (worker_ == nullptr) return;
  worker_->release_lease();
  worker_ = nullptr;
}

InferenceWorker& InferenceWorker::instance() {
  static InferenceWorker* worker =
      new InferenceWorker(max_batch_from_env(std::getenv("QETA_MAX_BATCH")),
                          prefill_chunk_from_env(std::getenv("QETA_PREFILL_CHUNK")));
  return *worker;
}

InferenceWorker::InferenceWorker(int32_t max_batch, int32_t prefill_chunk)
    : max_batch_(max_batch < 1 ? 1 : max_batch),
      prefill_chunk_(std::max(prefill_chunk, 0)),
      piece_budget_(std::clamp(prefill_chunk_, 1, kMinPieceTokens)) {}

InferenceWorker::~InferenceWorker() {
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (model_thread_.joinable()) model_thread_.join();
}

void InferenceWorker::add_load_reset_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(hooks_mutex());
  reset_hooks().push_back(std::move(hook));
}

void InferenceWorker::start(const std::string& model_path) {
  // A second model thread would break the one-owner rule of every array operation.
  if (model_thread_.joinable()) throw std::logic_error("the model thread is already running");
  model_thread_ = std::thread([this, model_path] { loop(model_path); });
  std::unique_lock<std::mutex> lk(queue_mutex_);
  ready_cv_.wait(lk, [this] {
    Lifecycle lc = lifecycle();
    return lc == Lifecycle::ready || lc == Lifecycle::error;
  });
}

void InferenceWorker::loop(std::string model_path) {
  boot(model_path);
  dispatch_forever();
}

void InferenceWorker::drop_loaded_state() {
  run_weights_release_hooks();
  loaded_state_ = ServerState{};
  batch_fn_.store(false);
  vocab_size_ = 0;
  {
    std::lock_guard<std::mutex> lk(state_mutex_);
    published_model_dir_.clear();
  }
  run_reset_hooks();
}

void InferenceWorker::install_loaded_state(ServerState state) {
  // The fresh weight map moves here: nothing may keep the address it had.
  run_weights_release_hooks();
  loaded_state_ = std::move(state);
  std::lock_guard<std::mutex> lk(state_mutex_);
  published_model_dir_ = loaded_state_.model_dir;
}

void InferenceWorker::boot(const std::string& model_path) {
  // Before anything else: engine steps refuse to run on any other thread from now on.
  claim_stream_owner();
  std::string load_error;
  try {
    run_reset_hooks();
    install_loaded_state(load_and_warmup(LoadRequest{model_path, /*interactive=*/true}));
    if (std::getenv("QETA_NO_BATCH") != nullptr) {
      batch_fn_.store(false);
      std::fputs("[mlx-tarvo] batching DISABLED (QETA_NO_BATCH) — serial decode path\n", stderr);
    } else {
      auto engine = batch_engine();
      batch_fn_.store(engine != nullptr && engine->has_batch_fn(loaded_state_.config));
    }
    vocab_size_ = loaded_state_.config.vocab_size;
    row_capacity_ = max_batch_;
  } catch (const std::exception& e) {
    load_error = *e.what() ? e.what() : "unknown error during initial load";
  } catch (...) {
    load_error = "unknown error during initial load";
  }
  if (!load_error.empty()) {
    // Nothing of a partial load may stay behind.
    run_weights_release_hooks();
    loaded_state_ = ServerState{};
    batch_fn_.store(false);
    vocab_size_ = 0;
    std::lock_guard<std::mutex> lk(state_mutex_);
    published_model_dir_.clear();
  }
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    std::lock_guard<std::mutex> s(state_mutex_);
    if (load_error.empty()) {
      set_lifecycle(Lifecycle::ready);
      ++generation_;
    } else {
      set_lifecycle(Lifecycle::error);
      last_error_ = load_error;
    }
  }
  ready_cv_.notify_all();
  if (!load_error.empty()) {
    std::fprintf(stderr, "[worker] initial load FAILED: %s\n", load_error.c_str());
  }
}

void InferenceWorker::dispatch_forever() {
  for (;;) {
    std::unique_lock<std::mutex> lk(queue_mutex_);
    work_cv_.wait(lk, [this] {
      return stopping_ || !jobs_.empty() || !pending_rows_.empty() || !active_rows_.empty() ||
             !prefilling_rows_.empty();
    });
    if (stopping_) return;
    const bool joining = !jobs_.empty() && jobs_.front().joins_batch;
    if (!joining &&
        (!pending_rows_.empty() || !active_rows_.empty() || !prefilling_rows_.empty())) {
      // Batch work goes first; jobs wait until the batch has drained, but for one whose request
      // joins the batch from inside it.
      lk.unlock();
      serve_batch_guarded();
      continue;
    }
    WorkerJob job = std::move(jobs_.front());
    jobs_.pop_front();
    while (admitted_tickets_.size() < static_cast<size_t>(max_batch_) &&
           !waiting_tickets_.empty()) {
      admitted_tickets_.push_back(waiting_tickets_.front());
      waiting_tickets_.pop_front();
    }
    lk.unlock();
    job.fn();
    lk.lock();
    const int32_t ticket = static_cast<int32_t>(job.id);
    for (auto it = admitted_tickets_.begin(); it != admitted_tickets_.end(); ++it) {
      if (*it == ticket) {
        admitted_tickets_.erase(it);
        break;
      }
    }
  }
}

void InferenceWorker::submit(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    const uint64_t id = next_job_id_++;
    waiting_tickets_.push_back(static_cast<int32_t>(id));
    jobs_.push_back(WorkerJob{id, std::move(fn)});
  }
  work_cv_.notify_one();
}

void InferenceWorker::submit_joining(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    const uint64_t id = next_job_id_++;
    waiting_tickets_.push_back(static_cast<int32_t>(id));
    // Without a batch the request could join, the job keeps its place in the queue.
    if (!batch_fn_.load() || row_capacity_ < 2) {
      jobs_.push_back(WorkerJob{id, std::move(fn)});
    } else {
      // Behind any other joining job, ahead of the jobs that wait for the batch to drain.
      auto at = jobs_.begin();
      while (at != jobs_.end() && at->joins_batch) ++at;
      jobs_.insert(at, WorkerJob{id, std::move(fn), /*joins_batch=*/true});
    }
  }
  work_cv_.notify_one();
}

std::shared_ptr<void> InferenceWorker::claim_lone_decode() {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  if (lone_claimed_.load() || !waiting_tickets_.empty() || !admitted_tickets_.empty() ||
      !row_promises_.empty()) {
    return nullptr;
  }
  lone_claimed_.store(true);
  return std::shared_ptr<void>(this, [](InferenceWorker* w) { w->lone_claimed_.store(false); });
}

bool InferenceWorker::batch_in_hand() const {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  return batch_fn_.load() && row_capacity_ >= 2 &&
         (!pending_rows_.empty() || !prefilling_rows_.empty() || !active_rows_.empty());
}

void InferenceWorker::serve_batch_guarded() {
  try {
    serve_batch();
  } catch (const std::exception& e) {
    fail_batch(*e.what() ? e.what() : "unknown exception in batch step");
  } catch (...) {
    fail_batch("unknown exception in batch step");
  }
}

void InferenceWorker::serve_row(const std::shared_ptr<BatchRow>& row) {
  std::future<void> done = submit_batch(row);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // As the dispatch loop runs passes, which waits while this job runs.
    serve_batch_guarded();
  }
}

std::string InferenceWorker::run_on_worker_sync(const std::function<void()>& fn) {
  std::promise<void> done;
  std::string result;
  submit([&] {
    try {
      fn();
    } catch (const std::exception& e) {
      // An empty message must not read as success.
      result = *e.what() ? e.what() : "unknown error";
    } catch (...) {
      result = "unknown error";
    }
    done.set_value();
  });
  done.get_future().wait();
  return result;
}

std::future<void> InferenceWorker::submit_batch(std::shared_ptr<BatchRow> row) {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    row_promises_[row.get()] = std::move(promise);
    pending_rows_.push_back(std::move(row));
  }
  work_cv_.notify_one();
  return future;
}

bool InferenceWorker::rows_waiting() const {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  return batch_fn_.load() && row_capacity_ >= 2 && !pending_rows_.empty();
}

bool InferenceWorker::decode_beside(const std::shared_ptr<BatchRow>& row) {
  active_rows_.push_back(row);
  for (;;) {
    // As the dispatch loop runs passes, which waits while this job runs.
    serve_batch_guarded();
    // A row leaves the active list only as it is completed.
    if (std::find(active_rows_.begin(), active_rows_.end(), row) == active_rows_.end()) {
      return false;
    }
    std::lock_guard<std::mutex> lk(queue_mutex_);
    if (active_rows_.size() == 1 && pending_rows_.empty() && prefilling_rows_.empty()) {
      active_rows_.clear();
      return true;
    }
  }
}

void InferenceWorker::retire_row(BatchRow& row, const std::string& message) {
  row.error = message;
  row.retired.exchange(true);
  complete_batch(&row);
}

void InferenceWorker::serve_batch() {
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    while (!pending_rows_.empty() &&
           active_rows_.size() + prefilling_rows_.size() < static_cast<size_t>(row_capacity_)) {
      prefilling_rows_.push_back(std::move(pending_rows_.front()));
      pending_rows_.pop_front();
    }
  }
  auto engine = batch_engine();
  // Beside decoding rows, the prompts the engine can take in within a decode step go in by
  // pieces inside the steps themselves.
  std::vector<std::shared_ptr<BatchRow>> pieces;
  if (engine && !active_rows_.empty() && prefill_chunk_ > 0) {
    for (const auto& row : prefilling_rows_) {
      if (!engine->piece_mixes(row)) break;
      pieces.push_back(row);
    }
  }
  if (!pieces.empty()) return step_beside_pieces(*engine, pieces);
  // Rows that decode wait on every prompt token taken in before their next step, so beside
  // them a prompt goes in by pieces of the chunk setting; with none decoding, prompts go in whole.
  int32_t budget = active_rows_.empty() ? 0 : prefill_chunk_;
  size_t joined = 0;
  while (!prefilling_rows_.empty()) {
    std::shared_ptr<BatchRow> row = prefilling_rows_.front();
    std::string failure;
    PrefillProgress progress;
    try {
      if (!engine) throw std::runtime_error("no batch engine is installed");
      progress = engine->prefill_part(row, loaded_state_, vocab_size_, budget);
    } catch (const std::exception& e) {
      failure = *e.what() ? e.what() : "unknown exception in batch prefill";
    } catch (...) {
      failure = "unknown exception in batch prefill";
    }
    if (!failure.empty()) {
      // The failing row and those admitted after it never became active, so a failed step would
      // not reach them: complete them here with the error. Rows already active go on.
      std::deque<std::shared_ptr<BatchRow>> retired;
      {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        retired.swap(prefilling_rows_);
      }
      std::fprintf(stderr, "[mlx-tarvo] batch prefill FAILED (%zu row(s) retired): %s\n",
                   retired.size(), failure.c_str());
      for (auto& r : retired) retire_row(*r, failure);
      break;
    }
    if (!progress.finished) break;  // this piece used the budget
    {
      std::lock_guard<std::mutex> lk(queue_mutex_);
      prefilling_rows_.pop_front();
    }
    if (progress.joins) {
      active_rows_.push_back(row);
      ++joined;
    } else {
      complete_batch(row.get());
    }
    if (budget > 0 && (budget -= progress.tokens) <= 0) break;
  }
  if (joined > 0) {
    std::fprintf(stderr, "[mlx-tarvo] batch: +%zu admitted -> %zu active in shared forward\n",
                 joined, active_rows_.size());
  }
  if (active_rows_.empty()) return;
  std::vector<BatchRow*> rows;
  rows.reserve(active_rows_.size());
  for (auto& r : active_rows_) rows.push_back(r.get());
  if (!engine) throw std::runtime_error("no batch engine is installed");
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<BatchRow*> finished = engine->step(rows, loaded_state_, vocab_size_);
  // A step of the decoding rows alone: their share of a step that also carries pieces.
  plain_step_seconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (finished.empty()) return;
  std::vector<std::shared_ptr<BatchRow>> keep, done;
  for (auto& r : active_rows_) {
    bool goes_on = false;
    for (BatchRow* p : rows) goes_on = goes_on || p == r.get();
    (goes_on ? keep : done).push_back(r);
  }
  active_rows_ = std::move(keep);
  for (BatchRow* row : finished) complete_batch(row);
  if (active_rows_.empty()) engine->drained();
  // `done` drops the worker's references to the finished rows here.
}

double piece_step_seconds(double base_seconds) {
  if (base_seconds <= 0) return kPieceStepSeconds;
  return std::clamp(base_seconds / (1.0 - kPieceShare), kPieceStepSeconds, kPieceStepMaxSeconds);
}

int32_t next_piece_budget(int32_t budget, int32_t fed, double seconds, int32_t cap,
                          double base_seconds) {
  if (fed <= 0 || seconds <= 0) return budget;
  // A base at least as long as the step (a machine that just got faster) says nothing of the
  // pieces' rate, nor does one that fills the whole step time: the step as a whole is their time
  // then, as it is without a base.
  double base = base_seconds > 0 && base_seconds < seconds ? base_seconds : 0.0;
  const double step = piece_step_seconds(base);
  if (base >= step) base = 0;
  const double fit = static_cast<double>(fed) * (step - base) / (seconds - base);
  const double most = std::min<double>(cap, 2.0 * budget);
  return static_cast<int32_t>(std::clamp<double>(fit, std::min(kMinPieceTokens, cap), most));
}

void InferenceWorker::step_beside_pieces(BatchEngine& engine,
                                         const std::vector<std::shared_ptr<BatchRow>>& pieces) {
  std::vector<BatchRow*> rows;
  rows.reserve(active_rows_.size());
  for (auto& r : active_rows_) rows.push_back(r.get());
  std::vector<PrefillProgress> progress;
  std::vector<BatchRow*> finished;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    finished =
        engine.step_with_pieces(rows, pieces, piece_budget_, progress, loaded_state_, vocab_size_);
  } catch (...) {
    // The rows whose prompts were going in never became active, so the failed step's retirement
    // would not reach them: complete them here with the error, then let the step's failure
    // retire the active rows.
    std::string failure = "unknown exception in batch step";
    try {
      throw;
    } catch (const std::exception& e) {
      if (*e.what()) failure = e.what();
    } catch (...) {
    }
    std::deque<std::shared_ptr<BatchRow>> retired;
    {
      std::lock_guard<std::mutex> lk(queue_mutex_);
      retired.swap(prefilling_rows_);
    }
    std::fprintf(stderr, "[mlx-tarvo] batch prefill FAILED (%zu row(s) retired): %s\n",
                 retired.size(), failure.c_str());
    for (auto& r : retired) retire_row(*r, failure);
    throw;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int32_t fed = 0;
  for (const PrefillProgress& p : progress) fed += p.tokens;
  // The next pieces are sized so that a step takes about piece_step_seconds on this machine as
  // it runs now: the decoding rows' tokens keep coming while the prompt goes in, and the prompt
  // goes in in as few steps as that allows.
  if (fed >= piece_budget_) {
    piece_budget_ =
        next_piece_budget(piece_budget_, fed, seconds, prefill_chunk_, plain_step_seconds_);
  }
  std::vector<std::shared_ptr<BatchRow>> keep, done, joined, in;
  for (auto& r : active_rows_) {
    bool goes_on = false;
    for (BatchRow* p : rows) goes_on = goes_on || p == r.get();
    (goes_on ? keep : done).push_back(r);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!progress[i].finished) continue;
    in.push_back(pieces[i]);
    if (progress[i].joins) joined.push_back(pieces[i]);
  }
  if (!in.empty()) {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    for (const auto& r : in) {
      prefilling_rows_.erase(std::find(prefilling_rows_.begin(), prefilling_rows_.end(), r));
    }
  }
  active_rows_ = std::move(keep);
  for (BatchRow* row : finished) complete_batch(row);
  for (const auto& r : in) {
    if (std::find(joined.begin(), joined.end(), r) == joined.end()) complete_batch(r.get());
  }
  for (const auto& r : joined) active_rows_.push_back(r);
  if (!joined.empty()) {
    std::fprintf(stderr, "[mlx-tarvo] batch: +%zu admitted -> %zu active in shared forward\n",
                 joined.size(), active_rows_.size());
  }
  if (active_rows_.empty()) engine.drained();
}

void InferenceWorker::complete_batch(BatchRow* row) {
  if (auto engine = batch_engine()) engine->completed(*row);
  std::lock_guard<std::mutex> lk(queue_mutex_);
  auto it = row_promises_.find(row);
  if (it == row_promises_.end()) return;
  it->second.set_value();
  row_promises_.erase(it);
}

void InferenceWorker::fail_batch(const std::string& message) {
  std::fprintf(stderr, "[mlx-tarvo] batch step FAILED (%zu row(s) retired): %s\n",
               active_rows_.size(), message.c_str());
  std::vector<std::shared_ptr<BatchRow>> rows = std::move(active_rows_);
  active_rows_.clear();
  for (auto& row : rows) retire_row(*row, message);
}

StateLease InferenceWorker::acquire_state() {
  std::lock_guard<std::mutex> lk(state_mutex_);
  if (lifecycle() != Lifecycle::ready) return StateLease();
  ++lease_count_;
  return StateLease(this);
}

void InferenceWorker::release_lease() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(state_mutex_);
    last = lease_count_ == 1;
    if (lease_count_ > 0) --lease_count_;
  }
  if (last) lease_cv_.notify_all();
}

uint64_t InferenceWorker::generation() const {
  std::lock_guard<std::mutex> lk(state_mutex_);
  return generation_;
}

std::string InferenceWorker::last_error() const {
  std::lock_guard<std::mutex> lk(state_mutex_);
  return last_error_;
}

std::string InferenceWorker::model_dir() const {
  std::lock_guard<std::mutex> lk(state_mutex_);
  return published_model_dir_;
}

bool InferenceWorker::idle() const {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  // Every batch row holds a promise from its submission to its completion.
  return waiting_tickets_.empty() && admitted_tickets_.empty() && row_promises_.empty() &&
         !lone_claimed_;
}

WorkerMetrics InferenceWorker::metrics() const {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  WorkerMetrics m;
  m.queue_depth = static_cast<int32_t>(waiting_tickets_.size());
  m.active = static_cast<int32_t>(admitted_tickets_.size());
  m.capacity = max_batch_;
  m.slots_free = m.capacity - m.active;
  return m;
}

std::string InferenceWorker::shut_and_drain() {
  std::unique_lock<std::mutex> lk(state_mutex_);
  Lifecycle lc = lifecycle();
  if (lc == Lifecycle::loading) return "model is still loading; reload refused";
  if (lc == Lifecycle::unloading) return "a teardown is already in progress; reload refused";
  set_lifecycle(Lifecycle::unloading);
  lease_cv_.wait(lk, [this] { return lease_count_ == 0; });
  return "";
}

ReloadResult InferenceWorker::unload() {
  std::unique_lock<std::mutex> rl(reload_mutex_, std::try_to_lock);
  if (!rl.owns_lock()) {
    return detail::make_result(false, "another reload is already in progress", generation(),
                               lifecycle());
  }
  std::string refusal = shut_and_drain();
  if (!refusal.empty()) return detail::make_result(false, refusal, generation(), lifecycle());
  std::string err = run_on_worker_sync([this] { drop_loaded_state(); });
  std::lock_guard<std::mutex> lk(state_mutex_);
  if (!err.empty()) {
    last_error_ = err;
    set_lifecycle(Lifecycle::error);
  } else {
    set_lifecycle(Lifecycle::not_loaded);
  }
  return detail::make_result(err.empty(), err, generation_, lifecycle());
}

ReloadResult InferenceWorker::reload(const std::string& model_path) {
  std::unique_lock<std::mutex> rl(reload_mutex_, std::try_to_lock);
  if (!rl.owns_lock()) {
    return detail::make_result(false, "another reload is already in progress", generation(),
                               lifecycle());
  }
  std::string refusal = shut_and_drain();
  if (!refusal.empty()) return detail::make_result(false, refusal, generation(), lifecycle());
  {
    std::lock_guard<std::mutex> lk(state_mutex_);
    set_lifecycle(Lifecycle::loading);
  }
  std::string err = run_on_worker_sync([this, &model_path] {
    // The old model goes before the new one is read.
    drop_loaded_state();
    try {
      install_loaded_state(load_and_warmup(LoadRequest{model_path, /*interactive=*/false}));
      auto engine = batch_engine();
      batch_fn_.store(engine != nullptr && engine->has_batch_fn(loaded_state_.config));
      vocab_size_ = loaded_state_.config.vocab_size;
    } catch (...) {
      // A load that failed half-way leaves nothing of itself.
      drop_loaded_state();
      throw;
    }
  });
  std::lock_guard<std::mutex> lk(state_mutex_);
  if (!err.empty()) {
    set_lifecycle(Lifecycle::error);
    last_error_ = err;
    return detail::make_result(false, err, generation_, Lifecycle::error);
  }
  ++generation_;
  DraftGovernor::instance().rearm("model reload");
  last_error_.clear();
  set_lifecycle(Lifecycle::ready);
  return detail::make_result(true, "", generation_, Lifecycle::ready);
}

std::vector<ModelInstance> InferenceWorker::instances() const {
  std::lock_guard<std::mutex> lk(state_mutex_);
  if (lifecycle() != Lifecycle::ready) return {};
  return {ModelInstance{served_model_id(published_model_dir_), "loaded", generation_}};
}

}  // namespace quon
