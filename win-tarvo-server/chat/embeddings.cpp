// The embeddings route. Each row runs alone with a fresh attention state, and the route holds a
// lease for the whole job so that an unload cannot pull the model out from under it.
#include "win-tarvo-server/chat/embeddings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/chat/request_body.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/runtime/served_model_id.h"

namespace quon {
namespace {

constexpr const char* kNotNumbers = "input: token-id arrays must contain only numbers";
constexpr const char* kEmpty = "input: must not be empty";

// The message may quote exception text, so it is escaped before it goes inside the JSON string.
void reply_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content("{\"error\":\"" + json_escape(message) + "\"}", "application/json");
}

// Drops the fraction toward zero: 7.9 gives 7 and -0.5 gives 0. The range test is written negated
// so that NaN, which fails every comparison, also ends at -1; casting such values to int32_t would
// be undefined. A dimensions value of 3e9 becomes -1 too, which truncate_dims() takes as keeping
// everything.
int32_t truncated(double v) {
  double t = std::trunc(v);
  if (!(t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max())) {
    // Far outside any vocabulary; the id check refuses it by name.
    return -1;
  }
  return static_cast<int32_t>(t);
}

void handle(InferenceWorker& worker, const httplib::Request& req, httplib::Response& res) {
  StateLease lease = worker.acquire_state();
  // The loaded state is touched only once the lease is held.
  if (!lease) return reply_error(res, 503, "model loading");
  const ServerState& state = worker.loaded_state();
  EmbeddingsRequest request;
  // Two try blocks separate the blame: whatever fails while parsing and checking the input is
  // answered 400, whatever fails while running the model 500.
  try {
    request = parse_embeddings_request(parse_request_body(req.body), state.tokenizer);
    check_token_ids(request, state.config.vocab_size);
  } catch (const std::exception& e) {
    return reply_error(res, 400, e.what());
  }
  try {
    // The requested name is only echoed in the reply; the loaded model serves the request whatever
    // it says.
    const std::string model =
        request.model.empty() ? served_model_id(state.model_dir) : request.model;
    uint64_t tokens = 0;
    for (const auto& row : request.rows) tokens += row.size();
    res.set_content(embeddings_json(pool_rows(request, worker), model, tokens), "application/json");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[embeddings] %s\n", e.what());
    reply_error(res, 500, e.what());
  }
}

}  // namespace

bool embeddings_enabled() {
  // Only presence counts, so the value "0" enables the route as well.
  const char* v = std::getenv("QETA_EMBEDDINGS");
  return v != nullptr && v[0] != '\0';
}

void register_embeddings_route(httplib::Server& server, InferenceWorker& worker) {
  // Read once at registration, so changing the variable later neither adds nor removes the route.
  if (!embeddings_enabled()) return;
  // The handler keeps a reference to the worker, which must therefore outlive the server's use of
  // the route.
  server.Post("/v1/embeddings", [&worker](const httplib::Request& req, httplib::Response& res) {
    handle(worker, req, res);
  });
}

std::vector<int32_t> embeddings_row_from_ints(const json::Value& row) {
  std::vector<int32_t> ids;
  for (const json::Value& v : row.arr) {
    if (!v.is_number()) throw BadRequest(kNotNumbers);
    ids.push_back(truncated(v.num));
  }
  return ids;
}

void embeddings_fill_input(EmbeddingsRequest& request, const json::Value& input,
                           const Tokenizer& tokenizer) {
  if (input.is_string()) {
    if (input.str.empty()) throw BadRequest(kEmpty);
    request.rows.push_back(tokenizer.encode(input.str));
    return;
  }
  if (!input.is_array()) throw BadRequest("input: required; must be a string or an array");
  if (input.arr.empty()) throw BadRequest(kEmpty);
  // The first element decides how the whole array is read: [1,2,3] is one row of three ids,
  // [[1,2],[3]] is two rows, and strings give one row each.
  const json::Value& first = input.arr.front();
  if (first.is_number()) {
    request.rows.push_back(embeddings_row_from_ints(input));
  } else if (first.is_string()) {
    for (const json::Value& item : input.arr) {
      // An item of another type becomes an empty row, which keeps the loop simple because
      // parse_embeddings_request() refuses empty rows afterwards.
      request.rows.push_back(item.is_string() ? tokenizer.encode(item.str)
                                              : std::vector<int32_t>{});
    }
  } else if (first.is_array()) {
    for (const json::Value& item : input.arr) {
      if (item.is_object() && !item.obj.empty()) throw BadRequest(kNotNumbers);
      request.rows.push_back(item.is_array() ? embeddings_row_from_ints(item)
                                             : std::vector<int32_t>{});
    }
  } else {
    throw BadRequest("input: array must hold strings, numbers, or arrays");
  }
}

EmbeddingsRequest parse_embeddings_request(const json::Value& body, const Tokenizer& tokenizer) {
  EmbeddingsRequest request;
  request.model = body["model"].str;
  if (body.is_object() && body.obj.count("dimensions")) {
    const json::Value& d = body["dimensions"];
    // A value that is no number counts as 0, so the vector keeps its full length.
    request.dimensions = d.is_number() ? truncated(d.num) : 0;
  }
  if (body.is_object() && body.obj.count("encoding_format")) {
    request.encoding_format = body["encoding_format"].str;
    if (request.encoding_format != "float") {
      throw BadRequest("encoding_format: only \"float\" is supported");
    }
  }
  embeddings_fill_input(request, body["input"], tokenizer);
  for (const auto& row : request.rows) {
    if (row.empty()) throw BadRequest("input: an item tokenized to zero tokens");
  }
  return request;
}

void check_token_ids(const EmbeddingsRequest& request, int32_t vocab_size) {
  for (const auto& row : request.rows) {
    for (int32_t id : row) {
      // A vocab_size of 0 or less switches off the upper bound, but negative ids are still
      // refused. With 100, ids 0 to 99 pass and 100 does not.
      if (id < 0 || (vocab_size > 0 && id >= vocab_size)) {
        throw BadRequest("input: token id " + std::to_string(id) +
                         " is outside the vocabulary (0.." + std::to_string(vocab_size - 1) + ")");
      }
    }
  }
}

std::vector<float> lift_hidden() {
  std::optional<mx::array>& published = arch_last_hidden();
  if (!published) throw std::runtime_error("arch published no hidden state for embeddings");
  // The copy loop below reads raw memory as floats in row order, so the array is first made
  // float32 and contiguous. MLX is lazy, and data() is valid only after eval().
  mx::array h = mx::contiguous(mx::astype(*published, mx::float32));
  mx::eval(h);
  const float* p = h.data<float>();
  return std::vector<float>(p, p + h.size());
}

std::vector<float> embed_row(const std::vector<int32_t>& row, const ServerState& state) {
  if (row.empty()) throw std::runtime_error("embed_row: empty token row");
  const ArchForwardFn& forward = ArchRegistry::instance().get(state.config.arch);
  const uint64_t saved = arch_active_seq();
  // Puts the previous sequence id back on every way out, including a throw from the forward pass
  // or from lift_hidden().
  struct Restore {
    uint64_t seq;
    ~Restore() { arch_active_seq() = seq; }
  } restore{saved};
  arch_active_seq() = std::numeric_limits<uint64_t>::max();
  arch_reset_flag() = true;
  // Clears what an earlier pass published; otherwise an architecture that publishes nothing would
  // return the previous row's vector instead of an error.
  arch_last_hidden().reset();
  mx::array logits = forward(mx::array(row.data(), {static_cast<int32_t>(row.size())}, mx::int32),
                             state.weights, state.config);
  // The logits are not used, but evaluating them is what makes the lazily built pass run.
  mx::eval(logits);
  return lift_hidden();
}

std::vector<std::vector<float>> pool_rows(const EmbeddingsRequest& request,
                                          InferenceWorker& worker) {
  std::vector<std::vector<float>> out;
  // The call waits, so the references captured here stay valid. A failing row ends the job and
  // comes back as text, which is thrown again below for handle() to answer; rows finished by then
  // are dropped.
  std::string error = worker.run_on_worker_sync([&] {
    const ServerState& state = worker.loaded_state();
    for (const auto& row : request.rows) {
      out.push_back(truncate_dims(l2_normalize(embed_row(row, state)), request.dimensions));
    }
  });
  if (!error.empty()) throw std::runtime_error(error);
  return out;
}

std::vector<float> l2_normalize(std::vector<float> values) {
  double sum = 0;
  // Summed in double because a float square can overflow: 1e20 squared is beyond the float range.
  for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sum);
  // A zero, NaN or infinite norm leaves the values as they are. Otherwise (3, 4) has norm 5 and
  // becomes (0.6, 0.8).
  if (!(norm > 0) || !std::isfinite(norm)) return values;
  for (float& v : values) v = static_cast<float>(static_cast<double>(v) / norm);
  return values;
}

std::vector<float> truncate_dims(std::vector<float> values, int32_t n) {
  if (n <= 0 || static_cast<size_t>(n) >= values.size()) return values;
  values.resize(static_cast<size_t>(n));
  // A shortened unit vector is no longer of length 1: (0.6, 0.8) cut to one value is 0.6, which
  // this brings back to 1.
  return l2_normalize(std::move(values));
}

std::string embeddings_json(const std::vector<std::vector<float>>& rows, const std::string& model,
                            uint64_t token_count) {
  std::string out = "{\"object\":\"list\",\"data\":[";
  char buf[32];
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ",";
    out += "{\"object\":\"embedding\",\"index\":" + std::to_string(i) + ",\"embedding\":[";
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j) out += ",";
      const float v = rows[i][j];
      if (std::isfinite(v)) {
        // Nine significant digits are enough to read back the same float.
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
        out += buf;
      } else {
        // JSON has no notation for NaN or infinity.
        out += "0";
      }
    }
    out += "]}";
  }
  const std::string count = std::to_string(token_count);
  out += "],\"model\":\"" + json_escape(model) + "\",\"usage\":{\"prompt_tokens\":" + count +
         ",\"total_tokens\":" + count + "}}";
  return out;
}

}  // namespace quon
