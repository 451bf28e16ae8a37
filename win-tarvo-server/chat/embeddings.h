// POST "/v1/embeddings": texts or token-id lists to L2-normalised final hidden states of the
// loaded language model, one forward pass per input item on the model thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/runtime/inference_worker.h"

namespace quon {

// A malformed embeddings request; answered 400 with its message.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EmbeddingsRequest {
  std::vector<std::vector<int32_t>> rows;  // one per input item; none empty after parsing
  std::string model;
  std::string encoding_format = "float";
  int32_t dimensions = 0;  // 0 or less keeps every dimension
};

// QETA_EMBEDDINGS set to any non-empty text.
bool embeddings_enabled();
// Registers the route only when embeddings_enabled().
void register_embeddings_route(httplib::Server& server, InferenceWorker& worker);

EmbeddingsRequest parse_embeddings_request(const json::Value& body, const Tokenizer& tokenizer);
void embeddings_fill_input(EmbeddingsRequest& request, const json::Value& input,
                           const Tokenizer& tokenizer);
std::vector<int32_t> embeddings_row_from_ints(const json::Value& row);
// Token ids outside 0..vocab_size-1 never reach the model.
void check_token_ids(const EmbeddingsRequest& request, int32_t vocab_size);

// Runs every row as one job on the model thread and waits; raises the first row's failure.
std::vector<std::vector<float>> pool_rows(const EmbeddingsRequest& request,
                                          InferenceWorker& worker);
// Model thread only.
std::vector<float> embed_row(const std::vector<int32_t>& row, const ServerState& state);
std::vector<float> lift_hidden();

std::vector<float> l2_normalize(std::vector<float> values);
std::vector<float> truncate_dims(std::vector<float> values, int32_t n);
std::string embeddings_json(const std::vector<std::vector<float>>& rows, const std::string& model,
                            uint64_t token_count);

}  // namespace quon
