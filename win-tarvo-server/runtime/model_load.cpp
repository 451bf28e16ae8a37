// Model load and warm-up on the model thread.
#include "win-tarvo-server/runtime/model_load.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/api/chat_format.h"
#include "win-tarvo-server/api/chat_template.h"
#include "win-tarvo-server/backend/vk_engine.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/load_progress.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/model_dir.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/sample/generate_request.h"
#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/sample/sampling_defaults.h"
#include "win-tarvo-server/stream/prepare_weights.h"
#include "win-tarvo-server/stream/ram_budget.h"
#include "win-tarvo-server/tokenizer/validate.h"

namespace quon {

namespace {

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The shortest decimal that reads back as the same float, so 0.7f prints as 0.7, not 0.699999988.
std::string shortest_float(float v) {
  char buf[64];
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(v));
    if (std::strtof(buf, nullptr) == v) break;
  }
  return buf;
}

// A special token may be written as a plain string or, as some configurations do, as an object
// carrying the text in "content".
std::string special_token_text(const json::Value& v) {
  if (v.is_string()) return v.str;
  if (v.is_object() && v["content"].is_string()) return v["content"].str;
  return {};
}

// Adds the ids that an "eos_token_id" member names, a number or a list of numbers, to the
// tokenizer's end ids; what is not a whole non-negative number is passed over.
void add_end_ids(const json::Value& v, Tokenizer& tokenizer) {
  const std::vector<json::Value> one = {v};
  for (const json::Value& e : v.is_array() ? v.arr : one) {
    if (!e.is_number() || !(e.num >= 0) || e.num > 2147483647.0 ||
        e.num != static_cast<double>(static_cast<int32_t>(e.num))) {
      continue;
    }
    const int32_t id = static_cast<int32_t>(e.num);
    if (!tokenizer.is_end(id)) tokenizer.end_ids.push_back(id);
  }
}

// A checkpoint may end turns with more than the tokenizer configuration's eos_token: chat
// models list their end-of-turn token beside the end-of-text one in generation_config.json,
// and config.json may carry its own. Every one of them ends the answer.
void read_end_ids(const std::string& model_dir, Tokenizer& tokenizer) {
  for (const char* file : {"/generation_config.json", "/config.json"}) {
    json::Value doc;
    try {
      doc = json::parse_file(model_dir + file);
    } catch (const std::exception&) {
      continue;  // both files are optional here; config.json has been read before
    }
    add_end_ids(doc["eos_token_id"], tokenizer);
    add_end_ids(doc["text_config"]["eos_token_id"], tokenizer);
  }
}

// A configuration that cannot be read fails the load naming the file.
ModelConfig read_model_config(const std::string& model_dir) {
  const std::string path = model_dir + "/config.json";
  try {
    return load_config(model_dir);
  } catch (const std::logic_error&) {
    // The JSON reader's number conversion refuses what starts no value (an empty file, say)
    // and numbers beyond the range of a double.
    throw std::runtime_error(path + ": cannot be read as JSON");
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.find("config.json") != std::string::npos) throw;
    throw std::runtime_error(path + ": " + what);
  }
}

// The loaded weights must hold what the architecture's forward reads, shaped as the
// configuration says; otherwise every request would fail deep inside the forward. A bounded
// start loads no weight map, so its check reads the checkpoint's tensor headers instead.
void check_model_weights(const ServerState& state) {
  if (!state.bounded || !state.weights.empty()) {
    arch_check_weights(state.config.arch, state.weights, state.config);
    return;
  }
  // Checked in the layout the forward reads them in, as a resident load would have made it.
  WeightMap headers = checkpoint_tensors(state.model_dir);
  linear_attn_conv1d_to_mlx(headers);
  arch_check_weights(state.config.arch, headers, state.config);
}

// Large-model confirmations read from standard input only while this scope says they may.
class InteractiveScope {
 public:
  explicit InteractiveScope(bool interactive) : previous_(load_confirm_interactive()) {
    set_load_confirm_interactive(interactive);
  }
  ~InteractiveScope() { set_load_confirm_interactive(previous_); }
  InteractiveScope(const InteractiveScope&) = delete;
  InteractiveScope& operator=(const InteractiveScope&) = delete;

 private:
  bool previous_;
};

}  // namespace

ServerState load_model_state(const std::string& model) {
  // Host ranges the offload imported belong to weights that a new load frees or moves.
  vk::release_imports();
  ServerState state;
  state.model_dir = resolve_model_dir(model);
  std::printf("Loading config from %s ...\n", state.model_dir.c_str());
  std::fflush(stdout);
  state.config = read_model_config(state.model_dir);
  std::printf("  arch=%s layers=%d hidden=%d quant=%dbit\n", state.config.arch.c_str(),
              state.config.num_hidden_layers, state.config.hidden_size, state.config.quant_bits);
  std::fflush(stdout);
  if (state.config.arch.empty()) {
    throw std::runtime_error(state.model_dir +
                             "/config.json: \"architectures\" names no model architecture");
  }

  const int32_t declared = state.config.max_position_embeddings;
  state.config.max_position_embeddings = fitted_context(state.config, measured_available_bytes());
  if (state.config.max_position_embeddings < declared) {
    std::printf(
        "  context=%d of the declared %d positions: the attention state of more does not fit the "
        "memory budget (QETA_MAX_CONTEXT sets it)\n",
        state.config.max_position_embeddings, declared);
    std::fflush(stdout);
  }

  ModelLoadState prep;
  prep.config = state.config;
  prep.model_dir = state.model_dir;
  prepare_model_weights(prep);
  state.weights = std::move(prep.weights);
  state.bounded = prep.bounded_startup;
  state.hard_ceiling = prep.allocation_limit_bytes;
  check_model_weights(state);

  say("Loading tokenizer...\n");
  state.tokenizer = Tokenizer::from_file(state.model_dir + "/tokenizer.json");
  load_tokenizer_sidecars(state);
  return state;
}

void load_tokenizer_sidecars(ServerState& state) {
  const std::string config_path = state.model_dir + "/tokenizer_config.json";
  const std::string tokenizer_path = state.model_dir + "/tokenizer.json";
  std::string eos_text, bos_text;
  try {
    const json::Value cfg = json::parse_file(config_path);
    eos_text = special_token_text(cfg["eos_token"]);
    if (!eos_text.empty()) {
      const std::vector<int32_t> ids = state.tokenizer.encode(eos_text);
      if (ids.size() == 1) state.tokenizer.eos_id = ids[0];
    }
    bos_text = special_token_text(cfg["bos_token"]);
  } catch (...) {
    // A missing or broken file is reported by the vocabulary check below.
  }
  std::printf("  eos_id=%d eos_token=%s\n", state.tokenizer.eos_id, eos_text.c_str());
  std::fflush(stdout);
  read_end_ids(state.model_dir, state.tokenizer);

  const json::Value tokenizer_config = json::parse_file(config_path);
  const json::Value tokenizer_json = json::parse_file(tokenizer_path);
  const TokenizerValidation v =
      validate_tokenizer(tokenizer_json, tokenizer_config, state.config.vocab_size);
  if (!v.ok) throw std::runtime_error("tokenizer/model mismatch: " + v.message);
  std::printf("  tokenizer validated: max_id=%d < vocab_rows=%d\n", v.max_id, v.vocab_rows);
  set_renderable_vocab(v.max_id + 1);
  if (v.max_id + 1 < v.vocab_rows) {
    std::printf("  masking %d unrenderable lm_head rows (%d..%d)\n", v.vocab_rows - v.max_id - 1,
                v.max_id + 1, v.vocab_rows - 1);
  }
  std::fflush(stdout);

  const SamplingDefaults defaults = load_sampling_defaults(state.model_dir);
  set_sampling_defaults(defaults);
  if (defaults.has_temperature || defaults.has_top_k || defaults.has_top_p) {
    const std::string temp = defaults.has_temperature ? shortest_float(defaults.temperature) : "-";
    const std::string top_k = defaults.has_top_k ? std::to_string(defaults.top_k) : "-";
    const std::string top_p = defaults.has_top_p ? shortest_float(defaults.top_p) : "-";
    std::printf("  generation_config defaults: temp=%s top_k=%s top_p=%s\n", temp.c_str(),
                top_k.c_str(), top_p.c_str());
    std::fflush(stdout);
  }

  ChatSetup chat = set_up_chat_format(state.model_dir, eos_text, bos_text);
  state.generation_prompt = std::move(chat.generation_prompt);
  state.chat_format = std::move(chat.format);

  ArchRegistry::instance().get(state.config.arch);
}

bool resident_warmup_fits(const std::string& model_dir) {
  const uint64_t total = os::total_ram_bytes();
  if (total == 0) return true;
  const uint64_t resident = resident_bytes_of(model_dir);
  if (resident == 0) return true;
  return static_cast<double>(total) * 0.8 > static_cast<double>(resident);
}

void run_metal_warmup(ServerState& state) {
  if (state.config.qwen4_exp) {
    say("Skipping Metal warmup: qwen4 hybrid (kernels compile on first request).\n");
    return;
  }
  if (state.bounded || !resident_warmup_fits(state.model_dir)) {
    say("Skipping Metal warmup: model exceeds resident budget \u2014 stream-only.\n");
    say("  requests MUST set weight_stream (mode=on, or auto above budget); a resident request "
        "will fail to allocate.\n");
    return;
  }
  if (std::getenv("QETA_NO_WARMUP") != nullptr) {
    say("Skipping Metal warmup: QETA_NO_WARMUP set.\n");
    return;
  }
  say("Warming up Metal kernels...\n");
  const json::Value messages = json::parse(R"([{"role":"user","content":"hi"}])");
  GenerateRequest request;
  request.prompt = apply_chat_template(messages, json::Value{}, state.generation_prompt, "auto", "",
                                       ChatFormat{});
  request.max_tokens = 1;
  request.top_k = 1;
  request.temperature = 1.0f;
  request.top_p = 1.0f;
  request.min_p = 0.0f;
  request.repetition_penalty = 1.0f;
  try {
    generate(
        request, state.weights, state.config, state.tokenizer,
        [](const std::string&) { return true; }, nullptr);
    say("  done.\n");
  } catch (const std::exception& e) {
    std::printf("  warmup FAILED (continuing; kernels compile on first request): %s\n", e.what());
    std::fflush(stdout);
  }
}

void install_model_loader() {
  set_model_loader([](const LoadRequest& request) {
    InteractiveScope interactive(request.interactive);
    ServerState state = load_model_state(request.model);
    run_metal_warmup(state);
    return state;
  });
}

}  // namespace quon
