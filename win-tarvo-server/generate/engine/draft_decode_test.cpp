// Greedy speculative decoding over the tiny test architecture: every source gives the tokens
// of plain greedy decoding (and of the numpy reference), with full and partial acceptances;
// the verification step's rounds; the governor switching n-gram drafting off; the paths that
// must not draft.
#include "win-tarvo-server/generate/engine/draft_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/generate/draft_governor.h"
#include "win-tarvo-server/generate/engine/draft_external.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/generate/state/stream_owner.h"
#include "win-tarvo-server/sample/draft_argmax.h"
#include "win-tarvo-server/sample/sampler.h"

namespace quon {
namespace {

using testkit::ScopedEnv;

GenerateRequest greedy_request(const tiny::Case& c) {
  GenerateRequest r;
  r.prompt = c.prompt;
  r.max_tokens = c.max_tokens;
  r.top_k = 1;
  return r;
}

struct Outcome {
  std::vector<int32_t> tokens;
  std::string log;
};

Outcome run(const GenerateRequest& r, const WeightMap& weights = tiny::fixture().weights) {
  Outcome o;
  testing::internal::CaptureStderr();
  std::string text;
  generate(
      r, weights, tiny::config(), tiny::tokenizer(),
      [&](const std::string& piece) {
        text += piece;
        return true;
      },
      nullptr);
  o.log = testing::internal::GetCapturedStderr();
  o.tokens = tiny::ids_of(text);
  return o;
}

// The accepted and proposed counts of a "[<source>: A/P = ..." part of the log.
std::pair<long, long> acceptance(const std::string& log, const std::string& source) {
  const size_t at = log.find("[" + source + ": ");
  long a = -1;
  long p = -1;
  if (at == std::string::npos ||
      std::sscanf(log.c_str() + at + source.size() + 3, "%ld/%ld", &a, &p) != 2) {
    return {-1, -1};
  }
  return {a, p};
}

// At a "[name: <digit>" part.
bool counted_part(const std::string& log, size_t at) {
  size_t j = at + 1;
  while (j < log.size() && std::isalpha(static_cast<unsigned char>(log[j]))) ++j;
  return j > at + 1 && log.compare(j, 2, ": ") == 0 && j + 2 < log.size() &&
         std::isdigit(static_cast<unsigned char>(log[j + 2]));
}

// The log with every timing and rate written as T and R, and every acceptance figure as N.
std::string masked(const std::string& log) {
  std::string out;
  size_t i = 0;
  auto skip_number = [&](size_t from) {
    size_t j = from;
    while (j < log.size() && (std::isdigit(static_cast<unsigned char>(log[j])) || log[j] == '.')) {
      ++j;
    }
    return j;
  };
  while (i < log.size()) {
    if (log.compare(i, 8, " tok in ") == 0) {
      out += " tok in T";
      i = skip_number(i + 8);
    } else if (log.compare(i, 4, "s = ") == 0 && i + 4 < log.size() &&
               std::isdigit(static_cast<unsigned char>(log[i + 4]))) {
      out += "s = R";
      i = skip_number(i + 4);
    } else if (log[i] == '[' && counted_part(log, i)) {
      // "[ngram: 12/30 = 40% acc]" and "[mtp: 3/4 = 75% acc, 1.50x = 6 tok / 4 target-fwd]"
      const size_t colon = log.find(": ", i);
      out += log.substr(i, colon - i) + ": N/N = N% acc";
      i = log.find(" acc", i) + 4;
      if (log.compare(i, 2, ", ") == 0) {
        out += ", Nx = ";
        i = log.find("x = ", i) + 4;
        const size_t slash = log.find(" / ", i);
        out += log.substr(i, slash + 3 - i) + "N";
        i = skip_number(slash + 3);
      }
    } else {
      out += log[i++];
    }
  }
  return out;
}

std::vector<float> floats(mx::array a) {
  a = mx::contiguous(a);
  mx::eval(a);
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

// Runs the n-gram loop after a prefill of the case's prompt with the history prompt + `copy` +
// prompt: the state holds the prompt only, so the answer is the case's, and the drafts are the
// copy's continuations, which the model follows where the copy has the answer's tokens.
Outcome ngram_after_copy(const tiny::Case& c, const std::vector<int32_t>& copy) {
  const std::vector<int32_t> prompt = tiny::ids_of(c.prompt);
  const WeightMap& w = tiny::fixture().weights;
  const ModelConfig cfg = tiny::config();
  arch_reset_flag() = true;
  mx::array logits =
      tiny::forward(mx::array(prompt.begin(), {int32_t(prompt.size())}, mx::int32), w, cfg);
  StepForward step = [&](const mx::array& t) { return tiny::forward(t, w, cfg); };
  std::string text;
  OnText on_text = [&](const std::string& piece) {
    text += piece;
    return true;
  };
  std::vector<int32_t> history = prompt;
  history.insert(history.end(), copy.begin(), copy.end());
  history.insert(history.end(), prompt.begin(), prompt.end());
  GenerateRequest r = greedy_request(c);
  Outcome o;
  testing::internal::CaptureStderr();
  spec::greedy_ngram(r, w, cfg, tiny::tokenizer(), step, logits, history, on_text);
  o.log = testing::internal::GetCapturedStderr();
  o.tokens = tiny::ids_of(text);
  return o;
}

// The answer with every `every`-th token replaced.
std::vector<int32_t> spoiled(const std::vector<int32_t>& answer, size_t every) {
  std::vector<int32_t> v = answer;
  for (size_t i = every - 1; i < v.size(); i += every) v[i] = (v[i] + 7) % 32;
  return v;
}

class DraftDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny::register_arch();
    tiny::with_snapshot_pair() = true;
    arch_register_snapshot_fns(nullptr, nullptr);
    arch_register_mtp_draft_fn(nullptr);
    stream_owner_slot().store(0);
    DraftGovernor::instance().set_enabled(true);
    DraftGovernor::instance().rearm("test");
  }
  void TearDown() override {
    tiny::with_snapshot_pair() = true;
    tiny::with_last_hidden() = false;
    arch_last_hidden().reset();
    arch_register_mtp_draft_fn(nullptr);
    set_renderable_vocab(0);
    DraftGovernor::instance().rearm("test");
  }
};

// One table over the sources: the tokens equal the numpy reference, which plain greedy
// decoding gives, and each source has both confirmed and rejected drafts.
TEST_F(DraftDecode, EverySourceGivesThePlainGreedyTokens) {
  WeightMap with_head = tiny::fixture().weights;
  with_head.emplace("mtp.fc.weight", mx::zeros({1}));
  struct Source {
    const char* name;
    const char* env;
    const char* value;
    bool head;
    const char* counted;  // the log part with the acceptance counts; null: none
  } sources[] = {
      {"plain", "QETA_NO_NGRAM", "1", false, nullptr},
      // Its rounds are counted by NgramDraftsFromAnEarlierCopy: this model rarely repeats itself.
      {"ngram", "QETA_NO_NGRAM", nullptr, false, nullptr},
      {"selfspec", "QETA_DRAFT_EXIT_LAYER", "1", false, "selfspec"},
      {"mtp", "QETA_MTP", "1", true, "mtp"},
  };
  for (const Source& s : sources) {
    ScopedEnv env(s.env, s.value);
    if (s.head) tiny::register_draft_head();
    long accepted = 0;
    long proposed = 0;
    for (const tiny::Case& c : tiny::fixture().cases) {
      DraftGovernor::instance().rearm("case");
      Outcome o = run(greedy_request(c), s.head ? with_head : tiny::fixture().weights);
      EXPECT_EQ(o.tokens, c.tokens) << s.name << " on " << c.name;
      auto [a, p] = acceptance(o.log, s.counted ? s.counted : "none");
      if (!s.counted && std::string(s.name) == "plain") {
        EXPECT_EQ(p, -1) << s.name << ": " << o.log;
      } else if (p > 0) {
        accepted += a;
        proposed += p;
      }
    }
    if (s.counted) {
      EXPECT_GT(accepted, 0) << s.name << ": some drafts are confirmed";
      EXPECT_LT(accepted, proposed) << s.name << ": some drafts are rejected";
    }
    arch_register_mtp_draft_fn(nullptr);
    tiny::with_last_hidden() = false;
    arch_last_hidden().reset();
  }
}

// The shared verification step on drafts that are all right, right up to a wrong one, and
// wrong from the start: the same tokens and the same state as plain steps.
TEST_F(DraftDecode, VerificationRoundsEmitTheConfirmedPrefixAndRepairTheState) {
  const tiny::Case& c = tiny::fixture().get("long_answer");
  const std::vector<int32_t> prompt = tiny::ids_of(c.prompt);
  const WeightMap& w = tiny::fixture().weights;
  const ModelConfig cfg = tiny::config();
  StepForward step = [&](const mx::array& t) { return tiny::forward(t, w, cfg); };
  struct Round {
    int32_t wrong_at;  // -1: every draft right
    int32_t drafts;
    int32_t emitted;  // g, the confirmed drafts and the correction
  } rounds[] = {{-1, 5, 6}, {2, 5, 4}, {0, 3, 2}, {-1, 1, 2}};
  for (const Round& r : rounds) {
    arch_reset_flag() = true;
    mx::array logits =
        tiny::forward(mx::array(prompt.begin(), {int32_t(prompt.size())}, mx::int32), w, cfg);
    std::vector<int32_t> out;
    OnText on_text = [&](const std::string& piece) {
      for (int32_t id : tiny::ids_of(piece)) out.push_back(id);
      return true;
    };
    spec::GreedyRun run(tiny::tokenizer(), step, on_text, 100, spec::argmax1(logits), prompt);
    const int32_t g = spec::token_id(run.cur);
    run.history.push_back(g);
    std::vector<int32_t> drafts(c.tokens.begin() + 1, c.tokens.begin() + 1 + r.drafts);
    if (r.wrong_at >= 0) drafts[r.wrong_at] = (drafts[r.wrong_at] + 1) % 32;
    ASSERT_TRUE(spec::ngram_apply_verify(run, g, drafts, nullptr, 0, "ngram"));
    EXPECT_EQ(run.emitted, r.emitted);
    EXPECT_EQ(out, std::vector<int32_t>(c.tokens.begin(), c.tokens.begin() + r.emitted));
    EXPECT_EQ(run.accepted, r.wrong_at < 0 ? r.drafts : r.wrong_at);
    // The state holds exactly the history: the current token is the reference's next one, and
    // so is the one after it.
    EXPECT_EQ(spec::token_id(run.cur), c.tokens[static_cast<size_t>(r.emitted)]);
    ASSERT_TRUE(spec::greedy_ngram_plain_token(run));
    EXPECT_EQ(spec::token_id(run.cur), c.tokens[static_cast<size_t>(r.emitted) + 1]);
  }
}

TEST_F(DraftDecode, WithoutASnapshotPairNoSourceDrafts) {
  tiny::with_snapshot_pair() = false;
  WeightMap with_head = tiny::fixture().weights;
  with_head.emplace("mtp.fc.weight", mx::zeros({1}));
  tiny::register_draft_head();
  const tiny::Case& c = tiny::fixture().get("long_answer");
  for (const char* env : {"QETA_MTP", "QETA_DRAFT_EXIT_LAYER", "QETA_NO_MTP"}) {
    ScopedEnv e(env, "1");
    tiny::shallow_forwards() = 0;
    tiny::forward_calls() = 0;
    Outcome o = run(greedy_request(c), with_head);
    EXPECT_EQ(o.tokens, c.tokens) << env;
    EXPECT_EQ(tiny::shallow_forwards(), 0) << env;
    EXPECT_EQ(tiny::forward_calls(), 1 + c.max_tokens - 1 + 1) << env << ": one forward a token";
  }
}

// A row without token text is never emitted, with drafting on as with it off.
TEST_F(DraftDecode, VerificationMasksRowsWithoutText) {
  const tiny::Case& c = tiny::fixture().get("long_answer");
  set_renderable_vocab(31);
  std::vector<int32_t> plain;
  {
    ScopedEnv off("QETA_NO_NGRAM", "1");
    plain = run(greedy_request(c)).tokens;
  }
  for (int32_t id : plain) EXPECT_LT(id, 31);
  for (const char* exit : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv e("QETA_DRAFT_EXIT_LAYER", exit);
    EXPECT_EQ(run(greedy_request(c)).tokens, plain) << (exit ? "selfspec" : "ngram");
  }
}

TEST_F(DraftDecode, BiasPenaltiesAndStopsTakeTheRowDecoder) {
  const tiny::Case& c = tiny::fixture().get("long_answer");
  struct Case {
    const char* name;
    void (*shape)(GenerateRequest&);
  } cases[] = {
      {"logit_bias", [](GenerateRequest& r) { r.logit_bias[tiny::ids_of("f")[0]] = -100.0f; }},
      {"repetition", [](GenerateRequest& r) { r.repetition_penalty = 1.3f; }},
      {"presence", [](GenerateRequest& r) { r.presence_penalty = 0.5f; }},
      {"frequency", [](GenerateRequest& r) { r.frequency_penalty = 0.5f; }},
      {"stop", [](GenerateRequest& r) { r.policy.stop = {"#"}; }},
  };
  for (const Case& k : cases) {
    GenerateRequest r = greedy_request(c);
    k.shape(r);
    Outcome o = run(r);
    // Only the route's own line: no draft loop ran.
    EXPECT_EQ(masked(o.log).find("[mlx-tarvo] decode: 120 tok"), std::string::npos)
        << k.name << o.log;
    EXPECT_NE(masked(o.log).find("[mlx-tarvo] decode:  120 tok"), std::string::npos) << k.name;
  }
}

#define DRAIN "[mlx-tarvo] deferred mx.clear_cache() after 8-step drain\n"

TEST_F(DraftDecode, StatisticsLinesAreExact) {
  const tiny::Case& c = tiny::fixture().get("long_answer");
  struct Case {
    const char* env;
    const char* value;
    const char* lines;
  } cases[] = {
      {"QETA_NO_NGRAM", nullptr,
       "[mlx-tarvo] mtp: inactive — not opted in (QETA_MTP unset)\n"
       "[mlx-tarvo] decode: 120 tok in Ts = R tok/s\n"
       "[mlx-tarvo] decode:  120 tok in Ts = R tok/s\n" DRAIN},
      {"QETA_DRAFT_EXIT_LAYER", "1",
       "  [selfspec: N/N = N% acc]\n"
       "[mlx-tarvo] selfspec: 120 tok in Ts = R tok/s\n"
       "[mlx-tarvo] decode:  120 tok in Ts = R tok/s\n" DRAIN},
  };
  for (const Case& k : cases) {
    ScopedEnv e(k.env, k.value);
    Outcome o = run(greedy_request(c));
    const std::string decode = o.log.substr(o.log.find("[mlx-tarvo] prefill:"));
    EXPECT_EQ(masked(decode.substr(decode.find('\n') + 1)), k.lines);
  }
  WeightMap with_head = tiny::fixture().weights;
  with_head.emplace("mtp.fc.weight", mx::zeros({1}));
  tiny::register_draft_head();
  ScopedEnv e("QETA_MTP", "1");
  Outcome o = run(greedy_request(c), with_head);
  const std::string decode = o.log.substr(o.log.find("[mlx-tarvo] prefill:"));
  EXPECT_EQ(masked(decode.substr(decode.find('\n') + 1)),
            "[mlx-tarvo] decode: 120 tok in Ts = R tok/s  [mtp: N/N = N% acc, Nx = 120 tok / "
            "N target-fwd]\n[mlx-tarvo] decode:  120 tok in Ts = R tok/s\n" DRAIN);
  // With drafts the n-gram line carries their counts.
  Outcome copied = ngram_after_copy(c, spoiled(c.tokens, 5));
  const std::string line = masked(copied.log);
  EXPECT_NE(line.find("[mlx-tarvo] decode: 120 tok in Ts = R tok/s  [ngram: N/N = N% acc]\n"),
            std::string::npos)
      << line;
}

// A head that is never right stops drafting for its request after a few proposals, and its
// tokens stay the plain ones; with judging off it drafts throughout.
TEST_F(DraftDecode, AHeadThatNeverAgreesStopsDraftingForItsRequest) {
  const tiny::Case& c = tiny::fixture().get("long_answer");
  int32_t wrong = 0;
  while (std::find(c.tokens.begin(), c.tokens.end(), wrong) != c.tokens.end()) ++wrong;
  ASSERT_LT(wrong, tiny::config().vocab_size);
  static int head_calls = 0;
  static int32_t proposal = 0;
  proposal = wrong;
  tiny::with_last_hidden() = true;
  arch_register_mtp_draft_fn(
      [](const mx::array&, const mx::array& hidden, const WeightMap&, const ModelConfig& cfg) {
        ++head_calls;
        std::vector<float> logits(static_cast<size_t>(cfg.vocab_size), 0.0f);
        logits[static_cast<size_t>(proposal)] = 1.0f;
        return std::vector<mx::array>{mx::array(logits.begin(), {cfg.vocab_size}), hidden};
      });
  arch_register_mtp_reset_fn([] {});
  WeightMap with_head = tiny::fixture().weights;
  with_head.emplace("mtp.fc.weight", mx::zeros({1}));
  ScopedEnv mtp("QETA_MTP", "1");
  struct Case {
    const char* k;
    bool judged;
    int want_calls;  // -1: more than a few
  } cases[] = {{"1", true, 4}, {"2", true, 4}, {"4", true, 4}, {"1", false, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("K=") + k.k + (k.judged ? "" : ", judging off"));
    ScopedEnv len("QETA_MTP_K", k.k);
    DraftGovernor::instance().rearm("case");
    DraftGovernor::instance().set_enabled(k.judged);
    head_calls = 0;
    Outcome o = run(greedy_request(c), with_head);
    EXPECT_EQ(o.tokens, c.tokens);
    const bool stopped =
        o.log.find("[mlx-tarvo] mtp: drafting off for this request — 0/4 drafts accepted") !=
        std::string::npos;
    EXPECT_EQ(stopped, k.judged) << o.log;
    if (k.want_calls >= 0) {
      EXPECT_EQ(head_calls, k.want_calls) << o.log;
    } else {
      EXPECT_GT(head_calls, 20) << o.log;
    }
  }
  DraftGovernor::instance().set_enabled(true);
}

TEST_F(DraftDecode, NgramDraftsFromAnEarlierCopy) {
  const tiny::Case& c = tiny::fixture().get("long_answer");
  struct Case {
    size_t every;
    bool all_confirmed;
  } cases[] = {{1000, true}, {9, false}, {4, false}};
  for (const Case& k : cases) {
    DraftGovernor::instance().rearm("case");
    Outcome o = ngram_after_copy(c, spoiled(c.tokens, k.every));
    EXPECT_EQ(o.tokens, c.tokens) << k.every;
    auto [a, p] = acceptance(o.log, "ngram");
    EXPECT_GT(a, 0) << k.every << o.log;
    EXPECT_EQ(a == p, k.all_confirmed) << k.every << o.log;
  }
}

// A copy whose repeats the model does not follow: the governor switches n-gram drafting off,
// later requests draft nothing, and a re-arm allows it again.
TEST_F(DraftDecode, GovernorSwitchesNgramOffAndARearmBringsItBack) {
  const tiny::Case& c = tiny::fixture().get("long_answer");
  std::string all;
  int requests = 0;
  while (DraftGovernor::instance().should_draft("ngram") && requests < 20) {
    Outcome o = ngram_after_copy(c, spoiled(c.tokens, 2));
    EXPECT_EQ(o.tokens, c.tokens);
    all += o.log;
    ++requests;
  }
  ASSERT_FALSE(DraftGovernor::instance().should_draft("ngram")) << all;
  const DraftSourceStats s = DraftGovernor::instance().stats("ngram");
  char line[256];
  std::snprintf(line, sizeof(line),
                "[mlx-tarvo] draft-governor: source 'ngram' self-disabled — %d/%d = %.0f%% "
                "acceptance < 50%% floor after %d proposals (re-arms on model/mode change)\n",
                s.accepted, s.proposed, 100.0 * s.accepted / s.proposed, s.proposed);
  EXPECT_NE(all.find(line), std::string::npos) << all;
  EXPECT_NE(DraftGovernor::instance().json().find(
                "\"ngram\":{\"proposed\":" + std::to_string(s.proposed) +
                ",\"accepted\":" + std::to_string(s.accepted) + ",\"disabled\":true}"),
            std::string::npos)
      << DraftGovernor::instance().json();
  Outcome later = ngram_after_copy(c, c.tokens);
  EXPECT_EQ(later.tokens, c.tokens);
  EXPECT_EQ(acceptance(later.log, "ngram").second, -1) << later.log;
  EXPECT_EQ(DraftGovernor::instance().stats("ngram").proposed, s.proposed);
  testing::internal::CaptureStderr();
  DraftGovernor::instance().rearm("model reload");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[mlx-tarvo] draft-governor: re-armed (model reload) — all draft sources re-enabled\n");
  EXPECT_GT(acceptance(ngram_after_copy(c, c.tokens).log, "ngram").second, 0);
}

// An external draft model (here the tiny architecture itself, drafting from its first layer
// on its own sequence): the target's tokens, and a draft state that stays aligned.
TEST_F(DraftDecode, ExternalDraftGivesTheTargetsTokens) {
  spec::DraftModelSlot& slot = spec::extdraft_slot();
  slot.tried = true;
  slot.loaded = true;
  slot.weights = tiny::fixture().weights;
  slot.config = tiny::config();
  slot.forward = [](const mx::array& t, const WeightMap& w, const ModelConfig& cfg) {
    arch_draft_exit_layer() = 1;
    return tiny::forward(t, w, cfg);
  };
  long accepted = 0;
  long proposed = 0;
  for (const tiny::Case& c : tiny::fixture().cases) {
    const std::vector<int32_t> prompt = tiny::ids_of(c.prompt);
    const WeightMap& w = tiny::fixture().weights;
    const ModelConfig cfg = tiny::config();
    arch_reset_flag() = true;
    mx::array logits =
        tiny::forward(mx::array(prompt.begin(), {int32_t(prompt.size())}, mx::int32), w, cfg);
    StepForward step = [&](const mx::array& t) { return tiny::forward(t, w, cfg); };
    std::string text;
    OnText on_text = [&](const std::string& piece) {
      text += piece;
      return true;
    };
    testing::internal::CaptureStderr();
    spec::greedy_extdraft(greedy_request(c), w, cfg, tiny::tokenizer(), step, logits, prompt,
                          on_text);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tiny::ids_of(text), c.tokens) << c.name << log;
    auto [a, p] = acceptance(log, "extdraft");
    if (p > 0) {
      accepted += a;
      proposed += p;
    }
    // The draft's sequence holds the prompt and the answer but the last token.
    const uint64_t seq = ~uint64_t{0};
    std::vector<int32_t> fed = prompt;
    fed.insert(fed.end(), c.tokens.begin(), c.tokens.end());
    mx::array h = mx::zeros({tiny::kDim});
    for (int32_t t : fed) h = tiny::run(mx::array({t}, {1}, mx::int32), h, w, false)[1];
    std::vector<int32_t> fed_less(fed.begin(), fed.end() - 1);
    mx::array h_less = mx::zeros({tiny::kDim});
    for (int32_t t : fed_less)
      h_less = tiny::run(mx::array({t}, {1}, mx::int32), h_less, w, false)[1];
    mx::array got = tiny::states().at(seq);
    EXPECT_TRUE(floats(got) == floats(h) || floats(got) == floats(h_less)) << c.name;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, proposed);
  slot = spec::DraftModelSlot{};
}

}  // namespace
}  // namespace quon
