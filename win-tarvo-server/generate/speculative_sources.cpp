/*
 * Decides from environment variables, the architecture registry and the model's weights or config
 * whether a draft source would run, and reads the settings and files such a source needs. The
 * three functions ending in prefers_serial give the yes or no answers, two of them by asking the
 * helpers in spec. Nothing is cached, so each call sees the environment as it is then.
 */
#include "win-tarvo-server/generate/speculative_sources.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace spec {

std::optional<std::string> extdraft_env_path() {
  const char* v = std::getenv("QETA_DRAFT_MODEL");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool mtp_available(const WeightMap& weights) {
  if (std::getenv("QETA_NO_MTP") != nullptr) return false;
  // Only presence counts for both switches: QETA_MTP=0 still opts in, and QETA_NO_MTP=0 still
  // switches off.
  if (std::getenv("QETA_MTP") == nullptr) return false;
  if (!arch_has_mtp_draft()) return false;
  return weights.count("mtp.fc.weight") != 0;
}

std::optional<std::string> mtp_skip_reason(const WeightMap& weights) {
  if (std::getenv("QETA_NO_MTP") != nullptr) return "QETA_NO_MTP kill switch set";
  if (std::getenv("QETA_MTP") == nullptr) return "not opted in (QETA_MTP unset)";
  if (!arch_has_mtp_draft()) return "no arch MTP draft fn registered (arch pack not linked?)";
  if (weights.count("mtp.fc.weight") == 0) return "sidecar weights absent (mtp.fc.weight missing)";
  // This test has no counterpart in mtp_available, which can therefore answer true while a reason
  // is still given here.
  if (!arch_last_hidden().has_value()) return "arch did not record last hidden state";
  return std::nullopt;
}

namespace mtp {

int32_t draft_len(int32_t remaining) {
  int32_t k = 1;
  if (const char* v = std::getenv("QETA_MTP_K")) {
    // Text without a number parses as 0 and is raised to 1, and 20 is lowered to 8. A set
    // QETA_MTP_K also wins over the streaming default.
    k = static_cast<int32_t>(std::clamp<long>(std::strtol(v, nullptr, 10), 1, 8));
  } else if (std::getenv("QETA_WEIGHT_STREAM") != nullptr ||
             std::getenv("QETA_STREAM_SPEC") != nullptr) {
    k = 4;
  }
  // One token is left out of the drafts, so 8 with 3 remaining gives 2; 1 remaining gives 0 and 0
  // remaining gives -1, which callers must expect.
  return std::min(k, remaining - 1);
}

}  // namespace mtp

int32_t selfspec_exit_layer() {
  const char* v = std::getenv("QETA_DRAFT_EXIT_LAYER");
  if (v == nullptr || *v == '\0') return -1;
  const long n = std::strtol(v, nullptr, 10);
  // The upper bound is tested before the cast, so a value too large for int32_t counts as unset
  // instead of wrapping.
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : -1;
}

bool selfspec_available() { return selfspec_exit_layer() > 0; }

int32_t extdraft_prefill_chunk() {
  const char* v = std::getenv("QETA_GPU_TIMEOUT");
  if (v == nullptr || *v == '\0') return 32;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 32;
}

int32_t extdraft_cfg_vocab(const std::string& dir) {
  const json::Value doc = json::parse_file(dir + "/config.json");
  // When text_config exists the outer vocab_size is ignored, even if the inner object has none.
  const json::Value& text = doc["text_config"].is_null() ? doc : doc["text_config"];
  const json::Value& v = text["vocab_size"];
  return v.is_number() ? static_cast<int32_t>(v.num) : 0;
}

std::string extdraft_cfg_specials(const std::string& dir) {
  const json::Value doc = json::parse_file(dir + "/tokenizer_config.json");
  auto text = [](const json::Value& e) -> std::string {
    if (e.is_string()) return e.str;
    if (e.is_object()) return e["content"].str;
    return "";
  };
  // The separators are written even for missing tokens, so positions stay fixed: without eos and
  // bos, one additional token X gives ||X.
  std::string out = text(doc["eos_token"]) + "|" + text(doc["bos_token"]);
  for (const json::Value& e : doc["additional_special_tokens"].arr) out += "|" + text(e);
  return out;
}

bool extdraft_tok_json_equal(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  char ba[8192];
  char bb[8192];
  for (;;) {
    fa.read(ba, sizeof(ba));
    fb.read(bb, sizeof(bb));
    const std::streamsize na = fa.gcount();
    const std::streamsize nb = fb.gcount();
    // A short last read still reports its byte count, so the tail is compared too. Equal files of
    // 20000 bytes compare 8192, 8192 and 3616 bytes, then end on a read of 0.
    if (na != nb || !std::equal(ba, ba + na, bb)) return false;
    if (na == 0) return true;
  }
}

}  // namespace spec

bool extdraft_prefers_serial() { return spec::extdraft_env_path().has_value(); }

bool mtp_prefers_serial(const WeightMap& weights) { return spec::mtp_available(weights); }

bool ngram_prefers_serial(const ModelConfig& config) {
  if (std::getenv("QETA_NO_NGRAM") != nullptr) return false;
  return config.num_experts <= 0;
}

}  // namespace quon
