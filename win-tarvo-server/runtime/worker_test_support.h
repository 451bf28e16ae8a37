// Test doubles for the worker: a model loader that can be held at a gate or made to fail, and a
// batch engine whose rows take a set number of steps and can fail at prefill or step.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/runtime/inference_worker.h"

namespace quon::testing_support {

// Loads whose path begins with "gate:" wait until the gate opens; "bad:" paths fail with
// "cannot load <path>". The loaded state carries the path as its directory.
class TestLoader {
 public:
  TestLoader() {
    set_model_loader([this](const LoadRequest& req) { return load(req); });
  }
  ~TestLoader() {
    open();
    set_model_loader(nullptr);
  }
  void open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
  }
  // Blocks until `n` loads have at least started.
  void wait_started(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return static_cast<int>(requests_.size()) >= n; });
  }
  std::vector<LoadRequest> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  ServerState load(const LoadRequest& req) {
    std::unique_lock<std::mutex> lk(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    if (req.model.rfind("gate:", 0) == 0) cv_.wait(lk, [&] { return open_; });
    if (req.model.rfind("bad:", 0) == 0) throw std::runtime_error("cannot load " + req.model);
    ServerState s;
    s.model_dir = req.model.rfind("gate:", 0) == 0 ? req.model.substr(5) : req.model;
    s.config.arch = "TestArch";
    s.config.model_type = "test";
    s.config.vocab_size = 32;
    return s;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<LoadRequest> requests_;
};

struct TestRow : BatchRow {
  explicit TestRow(std::string n, int steps = 1) : name(std::move(n)), remaining(steps) {}
  std::string name;
  int remaining;
  int prompt = 0;  // tokens taken in by pieces; 0: the prompt goes in whole through prefill()
  int fed = 0;
  bool mixes = false;  // the prompt's pieces go into the decode steps (step_with_pieces)
  bool fail_prefill = false;
  bool fail_step = false;
};

// Logs "prefill:<name>", "step:<count>" and, through note(), whatever the test adds.
class TestEngine : public BatchEngine {
 public:
  bool has_batch_fn(const ModelConfig& config) const override { return config.arch == "TestArch"; }
  bool prefill(const std::shared_ptr<BatchRow>& row, const ServerState&, int32_t) override {
    auto* r = static_cast<TestRow*>(row.get());
    note("prefill:" + r->name);
    if (r->fail_prefill) throw std::runtime_error("prompt too long for " + r->name);
    return r->remaining > 0;
  }
  // Logs "piece:<name>:<tokens>" for each piece of a row with a prompt length.
  PrefillProgress prefill_part(const std::shared_ptr<BatchRow>& row, const ServerState& state,
                               int32_t vocab, int32_t budget) override {
    auto* r = static_cast<TestRow*>(row.get());
    if (r->prompt == 0) return BatchEngine::prefill_part(row, state, vocab, budget);
    const int left = r->prompt - r->fed;
    const int n = budget <= 0 ? left : std::min(left, budget);
    r->fed += n;
    note("piece:" + r->name + ":" + std::to_string(n));
    const bool finished = r->fed >= r->prompt;
    return {finished, finished && r->remaining > 0, n};
  }
  std::vector<BatchRow*> step(std::vector<BatchRow*>& rows, const ServerState&, int32_t) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      log_.push_back("step:" + std::to_string(rows.size()));
      ++steps_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
    }
    std::vector<BatchRow*> finished, going;
    for (BatchRow* b : rows) {
      auto* r = static_cast<TestRow*>(b);
      if (r->fail_step) throw std::runtime_error("device lost");
      if (r->retired.load() || --r->remaining <= 0) {
        finished.push_back(b);
      } else {
        going.push_back(b);
      }
    }
    rows = going;
    return finished;
  }
  bool piece_mixes(const std::shared_ptr<BatchRow>& row) override {
    return static_cast<TestRow*>(row.get())->mixes;
  }
  // Logs "pieces:<name>:<tokens>,..." for the pieces that got tokens, then steps as step().
  std::vector<BatchRow*> step_with_pieces(std::vector<BatchRow*>& rows,
                                          const std::vector<std::shared_ptr<BatchRow>>& pieces,
                                          int32_t budget, std::vector<PrefillProgress>& progress,
                                          const ServerState& state, int32_t vocab) override {
    std::string fed = "pieces:";
    progress.clear();
    for (const auto& p : pieces) {
      auto* r = static_cast<TestRow*>(p.get());
      const int n = std::min(r->prompt - r->fed, budget);
      budget -= n;
      r->fed += n;
      if (n > 0) fed += r->name + ":" + std::to_string(n) + ",";
      const bool finished = r->fed >= r->prompt;
      progress.push_back({finished, finished && r->remaining > 0, n});
    }
    note(fed);
    return step(rows, state, vocab);
  }
  void drained() override { note("drained"); }

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lk(mu_);
    log_.push_back(event);
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  // While held, every step waits after logging itself.
  void hold(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void wait_steps(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return steps_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  bool hold_ = false;
  int steps_ = 0;
};

// Polls `pred` for up to five seconds.
inline bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace quon::testing_support
