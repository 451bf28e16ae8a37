// The probe frame, its shared readers and the three measuring probes. Every input check runs on
// the HTTP thread before a job is queued, so a rejected request never occupies the model thread.
#include "win-tarvo-server/runtime/probe_routes.h"

#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <limits>
#include <utility>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/runtime/inference_worker.h"
#include "win-tarvo-server/runtime/server_routes.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {
namespace {

// The message goes through json_escape because some messages carry quotes, such as pool: "mean" or
// "last", which would otherwise end the JSON string early.
void reply_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content("{\"error\":\"" + json_escape(message) + "\"}", "application/json");
}

// The truncation of a finite number toward zero, when it fits an int.
bool to_int(double x, int32_t& out) {
  // NaN compares false with both bounds below, so without this test it would reach the cast, which
  // is undefined for it.
  if (!std::isfinite(x)) return false;
  // Truncating before the range test lets 2147483647.9 through as 2147483647. A double holds both
  // int32 limits exactly, so the comparison has no rounding at the edges.
  const double t = std::trunc(x);
  if (t < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      t > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  out = static_cast<int32_t>(t);
  return true;
}

// Tells an absent member from one that is present with the value null: an absent member selects
// the default, while "zero_layers": null goes on to the reader and is refused there.
bool has_member(const json::Value& body, const char* key) {
  return body.is_object() && body.obj.find(key) != body.obj.end();
}

// The worker whose model thread the probe being served runs on; the process-wide one outside a
// probe_serve frame.
thread_local InferenceWorker* serving_worker = nullptr;

int32_t layer_count(const ServerState& state) { return state.config.num_hidden_layers; }

// Callers index states from 0 up to and including `layers`, so the count must be checked before
// any access. With 3 layers there are 4 states, and state 3 is the one after the last layer.
void check_state_count(const std::vector<mx::array>& states, int32_t layers) {
  if (states.size() != static_cast<size_t>(layers) + 1) {
    throw std::runtime_error("probe: recorded state count != layers + 1");
  }
}

}  // namespace

bool probes_enabled() {
  const char* v = std::getenv("QETA_PROBES");
  return v != nullptr && *v != '\0';
}

void probe_serve(InferenceWorker& worker, const httplib::Request& req, httplib::Response& res,
                 const ServerState& state, const ProbeFn& fn) {
  // Taken before the body is parsed, so a malformed body still gets 503 while no model is loaded.
  StateLease lease = worker.acquire_state();
  // The previous pointer is saved, not assumed null, so a frame nested on the same thread hands
  // the outer one its worker back. Restore does this on every exit, the early returns included.
  InferenceWorker* const outer = serving_worker;
  serving_worker = &worker;
  struct Restore {
    InferenceWorker* outer;
    ~Restore() { serving_worker = outer; }
  } restore{outer};
  if (!lease) {
    reply_error(res, 503, "model not loaded");
    return;
  }
  json::Value body;
  try {
    body = json::parse_document(req.body);
  } catch (const std::exception& e) {
    reply_error(res, 400, e.what());
    return;
  }
  if (!body.is_object()) {
    reply_error(res, 400, "body must be a JSON object");
    return;
  }
  // Both probe exceptions derive from std::runtime_error, so their handlers must stand before the
  // std::exception one; the other way round, every rejected input would be answered with 500.
  try {
    std::string text = fn(body, state);
    // Set only once fn has returned its whole text, so a probe that throws midway never leaves a
    // partial 200 reply.
    res.status = 200;
    res.set_content(std::move(text), "application/json");
  } catch (const ProbeBadRequest& e) {
    reply_error(res, 400, e.what());
  } catch (const ProbeUnsupported& e) {
    reply_error(res, 501, e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[probe] %s\n", e.what());
    reply_error(res, 500, e.what());
  }
  // Success and the three handlers all arrive here, since each handler falls out of the try block.
  lease.release();
}

void probe_serve(const httplib::Request& req, httplib::Response& res, const ServerState& state,
                 const ProbeFn& fn) {
  probe_serve(InferenceWorker::instance(), req, res, state, fn);
}

// The job and the locals are captured by reference, which works because this call does not return
// before the job has finished. The exception is stored and rethrown on the waiting thread, where
// probe_serve can turn it into a status.
void probe_on_worker(InferenceWorker& worker, const std::function<void()>& job) {
  std::promise<void> done;
  std::exception_ptr error;
  worker.submit([&] {
    try {
      job();
    } catch (...) {
      // Everything is caught so that set_value below is always reached; an exception that escaped
      // would leave the caller waiting. The error is stored before set_value, so the waiter sees
      // it once wait returns.
      error = std::current_exception();
    }
    done.set_value();
  });
  done.get_future().wait();
  if (error) std::rethrow_exception(error);
}

void probe_on_worker(const std::function<void()>& job) {
  // serving_worker is thread-local, so the explicit worker is found only when this is called on
  // the thread that runs probe_serve. Another thread sees its own copy, which starts as null, and
  // falls back to the process-wide worker.
  probe_on_worker(serving_worker != nullptr ? *serving_worker : InferenceWorker::instance(), job);
}

// The bounds apply after truncation: with 2..2048, 2048.9 is accepted as 2048, while 1.9 becomes 1
// and is refused.
int32_t probe_int(const json::Value& value, int32_t lo, int32_t hi, const char* message) {
  int32_t n = 0;
  if (!value.is_number() || !to_int(value.num, n) || n < lo || n > hi) {
    throw ProbeBadRequest(message);
  }
  return n;
}

// Checks run in a fixed order that decides which error a client sees: the array itself, then
// max_tokens, then the items one by one.
std::vector<std::vector<int32_t>> probe_prompts(const json::Value& body, const Tokenizer& tok,
                                                int32_t min_tokens) {
  const json::Value& prompts = body["prompts"];
  if (!prompts.is_array() || prompts.arr.empty()) {
    throw ProbeBadRequest("prompts: nonempty string array required");
  }
  int32_t limit = 256;
  if (has_member(body, "max_tokens")) {
    limit = probe_int(body["max_tokens"], 2, 2048, "max_tokens: must be in 2..2048");
  }
  std::vector<std::vector<int32_t>> out;
  for (const json::Value& item : prompts.arr) {
    if (!item.is_string()) throw ProbeBadRequest("prompts: every item must be a string");
    std::vector<int32_t> ids = tok.encode(item.str);
    // Keeps the first `limit` tokens. The limit is at least 2 and the callers ask for a minimum of
    // 1 or 2, so cutting never makes a prompt too short; only its own length can.
    if (ids.size() > static_cast<size_t>(limit)) ids.resize(static_cast<size_t>(limit));
    // A short prompt is skipped without an error and is missing from the result, so the callers'
    // prompt counts and averages cover the kept ones only.
    if (ids.size() < static_cast<size_t>(min_tokens)) continue;
    out.push_back(std::move(ids));
  }
  if (out.empty()) throw ProbeBadRequest("prompts: no prompt long enough to score");
  return out;
}

std::vector<bool> probe_layer_mask(const json::Value& value, int32_t layers) {
  // The clamp keeps a negative layer count from turning into a huge size_t.
  std::vector<bool> mask(static_cast<size_t>(std::max(layers, 0)), false);
  if (!value.is_array()) throw ProbeBadRequest("zero_layers: integer array required");
  for (const json::Value& e : value.arr) {
    // Stricter than probe_int: 1.5 is refused, not truncated. 1e300 is a whole number, so it
    // passes here and fails below as out of range.
    if (!e.is_number() || !std::isfinite(e.num) || std::trunc(e.num) != e.num) {
      throw ProbeBadRequest("zero_layers: entries must be integers");
    }
    int32_t i = 0;
    if (!to_int(e.num, i) || i < 0 || i >= layers) {
      throw ProbeBadRequest("zero_layers: index out of range");
    }
    if (mask[static_cast<size_t>(i)]) throw ProbeBadRequest("zero_layers: duplicate index");
    mask[static_cast<size_t>(i)] = true;
  }
  return mask;
}

// JSON has no notation for NaN or infinity, hence null. Nine significant digits are enough to
// restore any float32 exactly.
std::string probe_number(double x) {
  if (!std::isfinite(x)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", x);
  return buf;
}

// Row t is scored against token t + 1, so the last row has no target and is cut off. With 4 ids,
// rows 0..2 are paired with ids[1..3]. At least two ids are needed, or no row is left to average;
// probe_ablation_json ensures this by asking probe_prompts for a minimum of 2.
double probe_mean_nll(const mx::array& logits, const std::vector<int32_t>& ids) {
  const int32_t s = static_cast<int32_t>(ids.size());
  if (logits.ndim() != 2 || logits.shape(0) != s) {
    throw std::runtime_error("probe: logits shape != [S, vocab]");
  }
  const int32_t vocab = logits.shape(1);
  const mx::array rows = mx::astype(mx::slice(logits, {0, 0}, {s - 1, vocab}), mx::float32);
  // Subtracting the logsumexp of each row turns logits into log probabilities without computing
  // large exponentials directly.
  const mx::array logp = mx::subtract(rows, mx::logsumexp(rows, -1, true));
  const std::vector<int32_t> next(ids.begin() + 1, ids.end());
  const mx::array targets(next, {s - 1, 1}, mx::int32);
  const mx::array picked = mx::take_along_axis(logp, targets, -1);
  mx::array nll = mx::negative(mx::mean(picked));
  mx::eval(nll);
  return static_cast<double>(nll.item<float>());
}

std::string probe_ablation_json(const json::Value& body, const ServerState& state) {
  const int32_t layers = layer_count(state);
  const std::vector<std::vector<int32_t>> prompts = probe_prompts(body, state.tokenizer, 2);
  const std::vector<bool> baseline_mask(static_cast<size_t>(layers), false);
  // Presence decides, not content: an empty zero_layers list still runs the second pass and
  // reports a loss_delta of 0.
  const bool ablate = has_member(body, "zero_layers");
  std::vector<bool> ablation_mask;
  if (ablate) ablation_mask = probe_layer_mask(body["zero_layers"], layers);
  double baseline = 0, ablated = 0;
  // All prompts run in one job. Each prompt adds its own mean, so a prompt of 3 tokens weighs as
  // much as one of 300.
  probe_on_worker([&] {
    for (const std::vector<int32_t>& ids : prompts) {
      baseline +=
          probe_mean_nll(probe_forward(ids, baseline_mask, false, nullptr, state, nullptr), ids);
      if (ablate) {
        ablated +=
            probe_mean_nll(probe_forward(ids, ablation_mask, false, nullptr, state, nullptr), ids);
      }
    }
  });
  const double n = static_cast<double>(prompts.size());
  const double b = baseline / n;
  std::string out =
      "{\"baseline_nll\":" + probe_number(b) + ",\"prompts\":" + std::to_string(prompts.size());
  if (ablate) {
    const double a = ablated / n;
    // A positive loss_delta means that the loss rose when the layers were skipped. It is taken
    // from the unrounded means, not from the printed ones.
    out += ",\"ablated_nll\":" + probe_number(a) + ",\"loss_delta\":" + probe_number(a - b);
  }
  return out + "}";
}

std::string probe_distance_json(const json::Value& body, const ServerState& state) {
  const int32_t layers = layer_count(state);
  const json::Value& cuts = body["cuts"];
  if (!cuts.is_array() || cuts.arr.empty()) {
    throw ProbeBadRequest("cuts: nonempty [[start, size]] array required");
  }
  std::vector<std::pair<int32_t, int32_t>> spans;
  for (const json::Value& item : cuts.arr) {
    if (!item.is_array() || item.arr.size() != 2 || !item.arr[0].is_number() ||
        !item.arr[1].is_number()) {
      throw ProbeBadRequest("cuts: each item must be [start, size]");
    }
    int32_t start = 0, size = 0;
    // The sum is formed in 64 bits because 2147483647 + 2147483647 would overflow an int32. Once
    // it is known to be at most `layers`, the 32-bit sum below cannot overflow.
    if (!to_int(item.arr[0].num, start) || !to_int(item.arr[1].num, size) || start < 0 ||
        size < 1 || static_cast<int64_t>(start) + size > layers) {
      throw ProbeBadRequest("cuts: span outside decoder layers");
    }
    // A span is kept as its two boundary states: with 3 layers, [1, 1] compares states 1 and 2,
    // and [0, 3] compares the first state with the last.
    spans.emplace_back(start, start + size);
  }
  const std::vector<std::vector<int32_t>> prompts = probe_prompts(body, state.tokenizer, 1);
  std::vector<double> totals(spans.size(), 0.0);
  const std::vector<bool> mask(static_cast<size_t>(layers), false);
  probe_on_worker([&] {
    for (const std::vector<int32_t>& ids : prompts) {
      // Declared inside the loop so that each prompt starts from an empty vector; otherwise the
      // count check would see the states of earlier prompts too.
      std::vector<mx::array> states;
      probe_forward(ids, mask, true, &states, state, nullptr);
      check_state_count(states, layers);
      for (size_t k = 0; k < spans.size(); ++k) {
        // Summed over the prompts, not averaged; the reply carries the prompt count for a client
        // that wants the mean.
        totals[k] += probe_angular(states[static_cast<size_t>(spans[k].first)],
                                   states[static_cast<size_t>(spans[k].second)]);
      }
    }
  });
  std::string out = "{\"layers\":" + std::to_string(layers) +
                    ",\"prompts\":" + std::to_string(prompts.size()) + ",\"totals\":[";
  for (size_t k = 0; k < totals.size(); ++k) {
    if (k) out += ',';
    out += probe_number(totals[k]);
  }
  return out + "]}";
}

std::string probe_hidden_json(const json::Value& body, const ServerState& state) {
  const int32_t layers = layer_count(state);
  const json::Value& input = body["input"];
  if (!input.is_string()) throw ProbeBadRequest("input: string required");
  std::string pool = "mean";
  if (has_member(body, "pool")) {
    const json::Value& p = body["pool"];
    if (!p.is_string() || (p.str != "mean" && p.str != "last")) {
      throw ProbeBadRequest("pool: \"mean\" or \"last\"");
    }
    pool = p.str;
  }
  // An inclusive range of boundary states, 0..layers, so L layers give L + 1 vectors. A given
  // "layer" narrows it to a single one.
  int32_t first = 0, last = layers;
  if (has_member(body, "layer")) {
    first = last = probe_int(body["layer"], 0, layers, "layer: must be in 0..num_layers");
  }
  std::vector<int32_t> ids = state.tokenizer.encode(input.str);
  int32_t limit = 512;
  if (has_member(body, "max_tokens")) {
    limit = probe_int(body["max_tokens"], 1, 4096, "max_tokens: must be in 1..4096");
  }
  if (ids.size() > static_cast<size_t>(limit)) ids.resize(static_cast<size_t>(limit));
  if (ids.empty()) throw ProbeBadRequest("input: tokenized to zero tokens");

  std::string out = "{\"layers\":" + std::to_string(layers) +
                    ",\"tokens\":" + std::to_string(ids.size()) + ",\"pool\":\"" + pool +
                    "\",\"activations\":{";
  const std::vector<bool> mask(static_cast<size_t>(layers), false);
  const bool mean = pool == "mean";
  probe_on_worker([&] {
    std::vector<mx::array> states;
    probe_forward(ids, mask, true, &states, state, nullptr);
    check_state_count(states, layers);
    for (int32_t i = first; i <= last; ++i) {
      // The values are read as raw floats below, so a state of another type has to be converted
      // first.
      const mx::array s = mx::astype(states[static_cast<size_t>(i)], mx::float32);
      const int32_t t = s.shape(0);
      mx::array pooled = mean ? mx::mean(s, 0, false)
                              : mx::reshape(mx::slice(s, {t - 1, 0}, {t, s.shape(1)}), {-1});
      pooled = mx::reshape(pooled, {-1});
      mx::eval(pooled);
      // Points into the storage of `pooled`, so the values must be written out before this
      // iteration ends.
      const float* v = pooled.data<float>();
      if (i != first) out += ',';
      out += "\"" + std::to_string(i) + "\":[";
      for (size_t j = 0; j < pooled.size(); ++j) {
        if (j) out += ',';
        out += probe_number(static_cast<double>(v[j]));
      }
      out += ']';
    }
  });
  return out + "}}";
}

// With probes off no handler is installed, and the paths answer 404 like unknown ones. The
// handlers keep references to the worker and its state, so both must outlive the server's request
// handling.
void register_probe_routes(httplib::Server& server, InferenceWorker& worker,
                           const std::string& bind_host) {
  if (!probes_enabled()) return;
  const ServerState& state = worker.loaded_state();
  auto route = [&server, &worker, &state](const char* path, ProbeFn fn) {
    server.Post(path, [&worker, &state, fn = std::move(fn)](const httplib::Request& req,
                                                            httplib::Response& res) {
      probe_serve(worker, req, res, state, fn);
    });
  };
  route("/v1/layer_ablation", probe_ablation_json);
  route("/v1/internals/layer_distance", probe_distance_json);
  route("/v1/internals/hidden_states", probe_hidden_json);
  if (client_path_routes_allowed(bind_host, "linear-inputs probe")) {
    route("/v1/internals/linear_inputs", probe_linear_inputs_json);
  }
}

}  // namespace quon
