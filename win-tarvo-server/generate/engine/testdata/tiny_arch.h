// The engine tests' tiny architecture: one state vector per sequence, updated per token by a
// custom node, with the snapshot pair, a batched forward over row states and the all-logits
// flag. Its numpy twin is make_tiny_arch_fixture.py; weights and greedy tokens come from
// tiny_arch.json.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon::tiny {

inline constexpr const char* kArch = "TinyStateForCausalLM";
inline constexpr int kDim = 8;

struct Case {
  std::string name;
  std::string prompt;
  int max_tokens = 0;
  std::vector<int32_t> tokens;
};

struct Fixture {
  std::string alphabet;
  WeightMap weights;
  std::vector<Case> cases;
  const Case& get(const std::string& name) const {
    for (const Case& c : cases) {
      if (c.name == name) return c;
    }
    throw std::runtime_error("no case " + name);
  }
};

inline mx::array matrix(const json::Value& rows) {
  std::vector<float> v;
  for (const json::Value& r : rows.arr) {
    for (const json::Value& x : r.arr) v.push_back(static_cast<float>(x.num));
  }
  return mx::array(
      v, {static_cast<int32_t>(rows.arr.size()), static_cast<int32_t>(v.size() / rows.arr.size())});
}

inline const Fixture& fixture() {
  static const Fixture f = [] {
    json::Value doc = json::parse_file(
        (testkit::source_dir() / "win-tarvo-server/generate/engine/testdata/tiny_arch.json")
            .string());
    Fixture f;
    f.alphabet = doc["alphabet"].str;
    f.weights.emplace("embed", matrix(doc["E"]));
    f.weights.emplace("mix", matrix(doc["W"]));
    f.weights.emplace("head", matrix(doc["O"]));
    for (const json::Value& c : doc["cases"].arr) {
      Case k;
      k.name = c["name"].str;
      k.prompt = c["prompt"].str;
      k.max_tokens = static_cast<int>(c["max_tokens"].num);
      for (const json::Value& t : c["tokens"].arr) k.tokens.push_back(static_cast<int32_t>(t.num));
      f.cases.push_back(std::move(k));
    }
    return f;
  }();
  return f;
}

// One id per character of the alphabet, no merges.
inline const Tokenizer& tokenizer() {
  static const Tokenizer t = [] {
    std::string vocab;
    const std::string& a = fixture().alphabet;
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) vocab += ",";
      vocab += "\"" + std::string(1, a[i]) + "\":" + std::to_string(i);
    }
    Tokenizer t = Tokenizer::from_json(
        json::parse("{\"model\":{\"type\":\"BPE\",\"merges\":[],\"vocab\":{" + vocab +
                    "}},\"decoder\":{\"type\":\"ByteLevel\"},\"added_tokens\":[]}"));
    t.eos_id = -1;
    return t;
  }();
  return t;
}

inline std::string detok(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t id : ids) s += fixture().alphabet.at(id);
  return s;
}

inline std::vector<int32_t> ids_of(const std::string& text) {
  std::vector<int32_t> ids;
  for (char c : text) ids.push_back(static_cast<int32_t>(fixture().alphabet.find(c)));
  return ids;
}

// The forward runs kLayers layers: the first updates the state, the second adds a bias to the
// output and the third takes it away again. A forward that exits after the first or second
// layer (arch_draft_exit_layer) therefore sees the bias, which moves its arg-max at some
// positions: a shallow draft that often, but not always, agrees with the full model.
inline constexpr int kLayers = 3;

inline float shallow_bias(int v, const float* h) {
  float acc = 0;
  for (int c = 0; c < kDim; ++c) {
    if ((v * 3 + c * 5) % 11 == 0) acc += h[c];
  }
  return acc * 24.0f;
}

// Outputs: logits ([L, V] when every position is asked for, else [V]) and the new state.
class TinyStep : public mx::Primitive {
 public:
  TinyStep(bool all, bool shallow = false)
      : mx::Primitive(mx::default_stream(mx::Device::cpu)), all_(all), shallow_(shallow) {}
  void eval_cpu(const std::vector<mx::array>& in, std::vector<mx::array>& out) override {
    const int32_t* tok = in[0].data<int32_t>();
    const float* h0 = in[1].data<float>();
    const float* E = in[2].data<float>();
    const float* W = in[3].data<float>();
    const float* O = in[4].data<float>();
    const int L = static_cast<int>(in[0].size());
    const int V = in[4].shape(0);
    for (auto& o : out) o.set_data(mx::Data::allocate(o.nbytes()));
    float* logits = out[0].data<float>();
    float h[kDim], n[kDim];
    for (int d = 0; d < kDim; ++d) h[d] = h0[d];
    for (int i = 0; i < L; ++i) {
      if (tok[i] < 0 || tok[i] >= V) throw std::runtime_error("tiny: token out of range");
      for (int r = 0; r < kDim; ++r) {
        float acc = 0;
        for (int c = 0; c < kDim; ++c) acc += W[r * kDim + c] * h[c];
        n[r] = std::fmod(acc + E[tok[i] * kDim + r], 17.0f);
      }
      for (int d = 0; d < kDim; ++d) h[d] = n[d];
      if (all_ || i == L - 1) {
        float* row = logits + (all_ ? i * V : 0);
        for (int v = 0; v < V; ++v) {
          float acc = 0;
          for (int c = 0; c < kDim; ++c) acc += O[v * kDim + c] * h[c];
          row[v] = acc * 32.0f + static_cast<float>(v) + (shallow_ ? shallow_bias(v, h) : 0.0f);
        }
      }
    }
    float* hout = out[1].data<float>();
    for (int d = 0; d < kDim; ++d) hout[d] = h[d];
  }
  const char* name() const override { return "TinyStep"; }

 private:
  bool all_;
  bool shallow_;
};

// {logits, new state}
inline std::vector<mx::array> run(const mx::array& tokens, const mx::array& h, const WeightMap& w,
                                  bool all, bool shallow = false) {
  const int32_t V = w.at("head").shape(0);
  const int32_t L = static_cast<int32_t>(tokens.size());
  mx::Shape ls = all ? mx::Shape{L, V} : mx::Shape{V};
  return mx::array::make_arrays(
      {ls, {kDim}}, {mx::float32, mx::float32}, std::make_shared<TinyStep>(all, shallow),
      {mx::contiguous(tokens), mx::contiguous(h), mx::contiguous(w.at("embed")),
       mx::contiguous(w.at("mix")), mx::contiguous(w.at("head"))});
}

struct Snapshot : ArchCacheSnapshot {
  mx::array h{0.0f};
};

// Whether row states take over the single-sequence state (a family whose rows cannot when off).
inline bool& rows_carry_single() {
  static bool on = true;
  return on;
}

inline std::map<uint64_t, mx::array>& states();

struct RowState : ArchRowState {
  mx::array h = mx::zeros({kDim});
  bool poisoned = false;  // its prefill fails
  bool take_single_sequence(std::vector<int32_t>) override {
    if (!rows_carry_single()) return false;
    auto it = states().find(arch_active_seq());
    h = it == states().end() ? mx::zeros({kDim}) : it->second;
    if (it != states().end()) states().erase(it);
    return true;
  }
  void give_single_sequence() override { states().insert_or_assign(arch_active_seq(), h); }
};

// Tokens passed through any forward; lets tests see what a prefill computed.
inline int64_t& tokens_forwarded() {
  static int64_t n = 0;
  return n;
}

// Calls of the single-sequence forward.
inline int64_t& forward_calls() {
  static int64_t n = 0;
  return n;
}

inline std::map<uint64_t, mx::array>& states() {
  static auto* s = new std::map<uint64_t, mx::array>();
  return *s;
}

// Forwards that ran shallow (an exit layer below kLayers).
inline int64_t& shallow_forwards() {
  static int64_t n = 0;
  return n;
}

inline void register_snapshot_pair() {
  arch_register_snapshot_fns(
      [] {
        auto s = std::make_shared<Snapshot>();
        s->h = states().at(arch_active_seq());
        s->bytes = kDim * sizeof(float);
        return std::shared_ptr<ArchCacheSnapshot>(s);
      },
      [](std::shared_ptr<ArchCacheSnapshot> snap) {
        states().insert_or_assign(arch_active_seq(), static_cast<Snapshot&>(*snap).h);
      });
}

// Whether forwards publish their last state as the last hidden state (the draft head starts
// from it); off unless a test asks, so a model without one stays testable.
inline bool& with_last_hidden() {
  static bool on = false;
  return on;
}

// Without a pair nothing can be taken back; the tests that need that case switch it off.
inline bool& with_snapshot_pair() {
  static bool on = true;
  return on;
}

inline mx::array forward(const mx::array& tokens, const WeightMap& w, const ModelConfig&) {
  if (with_snapshot_pair() && !arch_has_snapshot_fns()) register_snapshot_pair();
  const int32_t exit = arch_draft_exit_layer();
  arch_draft_exit_layer() = -1;
  const bool shallow = exit >= 0 && exit < kLayers;
  if (shallow) ++shallow_forwards();
  auto it = states().find(arch_active_seq());
  if (arch_reset_flag() || it == states().end()) {
    it = states().insert_or_assign(arch_active_seq(), mx::zeros({kDim})).first;
    arch_reset_flag() = false;
  }
  const bool all = arch_all_logits_flag();
  arch_all_logits_flag() = false;
  tokens_forwarded() += static_cast<int64_t>(tokens.size());
  ++forward_calls();
  std::vector<mx::array> out = run(tokens, it->second, w, all, shallow);
  it->second = out[1];
  if (with_last_hidden()) arch_set_last_hidden(out[1]);
  return out[0];
}

// The draft head of the tests' checkpoints that carry "mtp.fc.weight": from the target's state
// after a position and the token that follows it, the state after that token (exactly the
// target's) and logits with the shallow bias, so its drafts mostly agree.
inline void register_draft_head() {
  with_last_hidden() = true;
  arch_register_mtp_draft_fn(
      [](const mx::array& token, const mx::array& hidden, const WeightMap& w, const ModelConfig&) {
        std::vector<mx::array> out = run(token, hidden, w, false, true);
        return std::vector<mx::array>{out[0], out[1]};
      });
  arch_register_mtp_reset_fn([] {});
}

inline mx::array batch_forward(const std::vector<mx::array>& tokens,
                               const std::vector<ArchRowState*>& rows, const WeightMap& w,
                               const ModelConfig&) {
  std::vector<mx::array> logits;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& row = static_cast<RowState&>(*rows[i]);
    if (row.poisoned) throw std::runtime_error("tiny: poisoned row");
    tokens_forwarded() += static_cast<int64_t>(tokens[i].size());
    std::vector<mx::array> out = run(tokens[i], row.h, w, false);
    row.h = out[1];
    logits.push_back(mx::reshape(out[0], {1, out[0].shape(0)}));
  }
  return mx::concatenate(logits, 0);
}

inline ModelConfig config() {
  ModelConfig c;
  c.arch = kArch;
  c.vocab_size = static_cast<int>(fixture().alphabet.size());
  c.max_position_embeddings = 4096;
  return c;
}

// Registered by the tests that need it, never by the library.
inline void register_arch() {
  ArchRegistry::instance().reg(kArch, forward);
  arch_register_batch(kArch, batch_forward, [] { return std::make_shared<RowState>(); });
}

}  // namespace quon::tiny
