// Test helpers of the reply paths: a generator that plays scripted token pieces, a tiny
// byte-level tokenizer for the alternatives of log-probability reports, and a capturing sink.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/reply/reply_generator.h"

namespace quon::reply_test {

// Lets reply code be driven without a real model. A ScriptedGenerator hands its steps to the text
// and log-probability callbacks, a CaptureSink keeps whatever is written to its httplib sink, and
// a ModelThread runs submitted jobs one at a time on its own thread. The tokenizer is built on the
// first call and shared by every generator afterwards.
inline const Tokenizer& tiny_tokenizer() {
  static const Tokenizer t = [] {
    // Tokens 4 and 5 are the bytes C3 and A9, which form one UTF-8 character only when joined, so
    // either alone is an incomplete piece.
    Tokenizer t = Tokenizer::from_json(json::parse(R"({
      "model":{"type":"BPE","merges":[],"vocab":{"!":0,".":1,"Hello":2,"\u0120there":3,"\u00c3":4,
        "\u00a9":5}},
      "decoder":{"type":"ByteLevel"},
      "added_tokens":[{"id":6,"content":"<|end|>","special":true}]})"));
    t.eos_id = 6;
    return t;
  }();
  return t;
}

struct Step {
  std::string piece;
  LogprobResult lp;
};

// Plays its pieces through the row decoder's callback contract, stopping at max_tokens or at
// the first refusal.
class ScriptedGenerator : public ReplyGenerator {
 public:
  explicit ScriptedGenerator(std::vector<Step> steps) : steps(std::move(steps)) {}

  const Tokenizer& tokenizer() const override { return tiny_tokenizer(); }

  void run(const GenerateRequest& request, const RowDecoder::OnText& on_text,
           const RowDecoder::OnLogprob& on_logprob, GenerateStats& out) override {
    out.prompt_tokens = stats.prompt_tokens;
    out.restored_tokens = stats.restored_tokens;
    out.telemetry = stats.telemetry;
    // An empty script never enters the loop, so its failure has to be raised here.
    if (fail_after >= 0 && steps.empty()) throw std::runtime_error(failure);
    for (const Step& step : steps) {
      if (delivered >= request.max_tokens) break;
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
      // With fail_after 2, two pieces go out and the third turn throws, unless max_tokens is 2 or
      // less and ends the loop first.
      if (fail_after >= 0 && delivered == fail_after) throw std::runtime_error(failure);
      // Counted before the callback, so a refused piece is included although its log-probability
      // is not reported.
      ++delivered;
      if (!on_text(step.piece)) break;
      if (on_logprob) on_logprob(step.piece, step.lp);
    }
    finished = true;
  }

  std::vector<Step> steps;
  GenerateStats stats;
  // Not reset by run(): a second run counts on from here towards max_tokens.
  int delivered = 0;
  int fail_after = -1;  // throws before delivering this piece
  std::string failure = "boom";
  std::chrono::milliseconds pace{0};  // delay before each piece
  // Stays false when run() throws.
  std::atomic<bool> finished{false};
};

inline std::vector<Step> pieces(const std::vector<std::string>& texts) {
  std::vector<Step> steps;
  for (const std::string& t : texts) steps.push_back({t, {}});
  return steps;
}

struct CaptureSink {
  CaptureSink() {
    // The callbacks capture this object's address, and data is recorded even when write_ok makes
    // the write report failure.
    sink.write = [this](const char* data, size_t size) {
      out.append(data, size);
      return write_ok;
    };
    sink.is_writable = [this] { return writable_checks-- > 0; };
    sink.done = [this] { ++done; };
  }

  httplib::DataSink sink;
  std::string out;
  bool write_ok = true;
  // Set to 2, it answers writable twice, then not.
  int writable_checks = INT_MAX;
  int done = 0;
};

// A model thread with a first-in first-out job queue.
class ModelThread {
 public:
  ModelThread() : thread_([this] { loop(); }) {}
  ~ModelThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  std::function<void(std::function<void()>)> submitter() {
    return [this](std::function<void()> job) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
      }
      cv_.notify_all();
    };
  }

  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // Stopping still drains the queue, since the loop ends only once no job is left.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Unlocked while the job runs, so that it can submit further jobs without deadlock.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last so that the mutex, condition, queue and flag exist before loop() starts.
  std::thread thread_;
};

}  // namespace quon::reply_test
