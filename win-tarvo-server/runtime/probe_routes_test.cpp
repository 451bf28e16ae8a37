// The probe readers and numbers, the probe forward's arming and disarming on the engine's test
// architecture (which calls no taps), and the probe frame over HTTP on a loopback port.
#include "win-tarvo-server/runtime/probe_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/http_server.h"
#include "win-tarvo-server/runtime/inference_worker.h"
#include "win-tarvo-server/runtime/server_run.h"

namespace quon {
namespace {

json::Value J(const std::string& text) { return json::parse(text); }

// Catches only E and types derived from it. Any other exception escapes and fails the test, so
// each use checks the type as well as the text. The message is copied into the returned string
// because what() dies with the exception.
template <typename E>
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ProbeReaders, LayerMaskTable) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
    std::vector<bool> mask;
  };
  // All rows use a model of three layers. The order of indices is irrelevant, so [2,0] gives
  // {true, false, true}. 4294967296 is 2^32, which would wrap to layer 0 if it were narrowed to 32
  // bits before the range check. A repeated index is an error and is not merged.
  const std::vector<Case> cases = {
      {"[]", "", {false, false, false}},
      {"[2,0]", "", {true, false, true}},
      {"[1.0]", "", {false, true, false}},
      {"null", "zero_layers: integer array required", {}},
      {"{\"0\":1}", "zero_layers: integer array required", {}},
      {"[1.5]", "zero_layers: entries must be integers", {}},
      {"[\"1\"]", "zero_layers: entries must be integers", {}},
      {"[true]", "zero_layers: entries must be integers", {}},
      {"[3]", "zero_layers: index out of range", {}},
      {"[-1]", "zero_layers: index out of range", {}},
      {"[1e300]", "zero_layers: index out of range", {}},
      {"[-1e300]", "zero_layers: index out of range", {}},
      {"[4294967296]", "zero_layers: index out of range", {}},
      {"[2,2]", "zero_layers: duplicate index", {}},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(probe_layer_mask(J(c.value), 3), c.mask) << c.value;
    } else {
      EXPECT_EQ(message_of<ProbeBadRequest>([&] { probe_layer_mask(J(c.value), 3); }), c.error)
          << c.value;
    }
  }
}

TEST(ProbeReaders, IntegersAreTypedAndRangeChecked) {
  struct Case {
    std::string value;
    int32_t lo, hi;
    int32_t want;  // INT32_MIN: refused
  };
  // Serves as the marker for refusal in the want column, so no accepted row may expect this value.
  constexpr int32_t kRefused = std::numeric_limits<int32_t>::min();
  // The fraction is dropped before the range check: 2048.9 becomes 2048 and passes with hi 2048,
  // and -0.5 becomes 0. The -1e300 row has the lowest int32 as its lower bound, so a conversion
  // that clamped would wrongly accept it. 2147483648 is one above the int32 maximum.
  for (const Case& c :
       std::vector<Case>{{"2048.9", 2, 2048, 2048},
                         {"2.9", 2, 2048, 2},
                         {"-0.5", 0, 3, 0},
                         {"1", 2, 2048, kRefused},
                         {"2049", 2, 2048, kRefused},
                         {"\"5\"", 0, 9, kRefused},
                         {"null", 0, 9, kRefused},
                         {"true", 0, 9, kRefused},
                         {"[5]", 0, 9, kRefused},
                         {"1e300", 0, std::numeric_limits<int32_t>::max(), kRefused},
                         {"-1e300", kRefused, 0, kRefused},
                         {"2147483648", 0, std::numeric_limits<int32_t>::max(), kRefused}}) {
    if (c.want == kRefused) {
      EXPECT_EQ(message_of<ProbeBadRequest>([&] { probe_int(J(c.value), c.lo, c.hi, "m"); }), "m")
          << c.value;
    } else {
      EXPECT_EQ(probe_int(J(c.value), c.lo, c.hi, "m"), c.want) << c.value;
    }
  }
}

// The digits are significant digits, not decimal places, so 1e-12 survives instead of rounding to
// 0. JSON has no spelling for NaN or infinity, hence null.
TEST(ProbeReaders, NumbersHaveNineDigitsAndNullForNonFinite) {
  EXPECT_EQ(probe_number(0.5), "0.5");
  EXPECT_EQ(probe_number(2.0 / 3.0), "0.666666667");
  EXPECT_EQ(probe_number(0), "0");
  EXPECT_EQ(probe_number(1e-12), "1e-12");
  EXPECT_EQ(probe_number(std::nan("")), "null");
  EXPECT_EQ(probe_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(probe_number(-std::numeric_limits<double>::infinity()), "null");
}

TEST(ProbeMath, MeanNllIsTheNextTokenLogSoftmax) {
  // Three positions over a vocabulary of four. The last row of nines has no next token and must
  // not enter the mean.
  const std::vector<float> v = {1, 2, 3, 0, -1, 0.5f, 2, 2, 9, 9, 9, 9};
  const mx::array logits(v, {3, 4});
  const std::vector<int32_t> ids = {0, 2, 1};
  double want = 0;
  // Row t is scored against ids[t + 1], so ids[0] is never a target. Row 0 picks the value 3, a
  // loss of about 0.440; row 1 picks 0.5, about 2.321. The mean is about 1.381.
  for (int t = 0; t < 2; ++t) {
    double z = 0;
    for (int j = 0; j < 4; ++j)
      z += std::exp(static_cast<double>(v[static_cast<size_t>(t * 4 + j)]));
    want -= v[static_cast<size_t>(t * 4 + ids[static_cast<size_t>(t + 1)])] - std::log(z);
  }
  EXPECT_NEAR(probe_mean_nll(logits, ids), want / 2, 1e-6);
  // Two ids against three rows of logits are refused instead of scoring only the rows that match.
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              probe_mean_nll(logits, {0, 1});
            }),
            "probe: logits shape != [S, vocab]");
  // The same twelve values without the vocabulary axis are refused too, although the id count is
  // right.
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              probe_mean_nll(mx::reshape(logits, {12}), {0, 1, 2});
            }),
            "probe: logits shape != [S, vocab]");
}

TEST(ProbeMath, AngularDistance) {
  const mx::array a(std::vector<float>{1, 2, 3, -1, 0, 2}, {2, 3});
  // The scale runs from 0 for the same direction to 1 for the opposite one, with 0.5 at a right
  // angle. Near both ends a tiny rounding error in the cosine becomes a much larger error in the
  // angle, so the tolerance is wider than for the orthogonal case.
  EXPECT_NEAR(probe_angular(a, a), 0.0, 1e-3);
  EXPECT_NEAR(probe_angular(a, mx::negative(a)), 1.0, 1e-3);
  const mx::array x(std::vector<float>{1, 0, 0, 1}, {2, 2});
  const mx::array y(std::vector<float>{0, 1, 0, 0}, {2, 2});  // orthogonal row, zero row
  // A zero row has no direction, so normalising it naively would divide by zero and turn the mean
  // into NaN.
  EXPECT_NEAR(probe_angular(x, y), 0.5, 1e-6);
  // Leading axes are flattened into rows; bfloat16 input is measured in float32.
  EXPECT_NEAR(probe_angular(mx::reshape(a, {1, 2, 3}), mx::astype(a, mx::bfloat16)), 0.0, 1e-2);
}

ServerState tiny_state() {
  ServerState s;
  s.weights = tiny::fixture().weights;
  s.config = tiny::config();
  s.config.num_hidden_layers = tiny::kLayers;
  s.tokenizer = tiny::tokenizer();
  return s;
}

TEST(ProbeForward, ArchitectureWithoutTapsFailsAndLeavesEverythingDisarmed) {
  tiny::register_arch();
  const ServerState s = tiny_state();
  const std::vector<int32_t> ids = tiny::ids_of(tiny::fixture().get("row0").prompt);
  // An arbitrary non-zero id. Finding it again after the failed forward shows that the caller's
  // active sequence is restored.
  arch_active_seq() = 17;
  arch_reset_flag() = false;
  ProbeTaps taps;
  // Runs once without a taps object and once with one, since cleanup must not depend on it. The
  // cast gives both list elements the same pointer type.
  for (ProbeTaps* t : {static_cast<ProbeTaps*>(nullptr), &taps}) {
    std::vector<mx::array> states;
    EXPECT_EQ(message_of<ProbeUnsupported>([&] {
                probe_forward(ids, {true, false}, true, &states, s, t);
              }),
              "loaded architecture does not implement forward probes");
    // Ordinary forwards go through the same architecture state, so a flag or mask left behind by
    // the failed probe could change later generations.
    const ArchProbeState& p = arch_probe();
    EXPECT_FALSE(p.armed || p.record_states || p.finished || p.capture_linear);
    EXPECT_TRUE(p.zero_mask.empty() && p.states.empty() && p.mlp_inputs.empty() &&
                p.attn_inputs.empty() && p.o_inputs.empty());
    EXPECT_FALSE(arch_all_logits_flag());
    EXPECT_EQ(arch_active_seq(), 17u);
    // The forward ran under the probe's own sequence, from empty state.
    EXPECT_EQ(tiny::states().count(kProbeSequenceId), 1u);
  }
  // An unregistered architecture fails in the look-up, before anything is armed.
  ServerState unknown = s;
  unknown.config.arch = "NoSuchArch";
  // Cleared again so that the check after the throw tests this call alone and not the forwards
  // above.
  arch_reset_flag() = false;
  EXPECT_THROW(probe_forward(ids, {}, true, nullptr, unknown, nullptr), std::runtime_error);
  EXPECT_FALSE(arch_reset_flag());
  EXPECT_FALSE(arch_probe().armed);
  // Put back so that the 17 set above does not leak into later tests in the process.
  arch_active_seq() = 0;
}

// The route group as run_server registers it, with the test architecture behind the worker.
class ProbeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny::register_arch();
    set_model_loader([](const LoadRequest& req) {
      ServerState s = tiny_state();
      s.model_dir = req.model;
      return s;
    });
    set_batch_engine(make_engine_batch());
  }
  // Order matters. stop() lets the listening thread return, so join() can finish; only then may
  // the server it runs on be destroyed. The worker goes after the server because the routes were
  // registered with a reference to it. With no server the first block is skipped, so this also
  // works when serve() was not called.
  void TearDown() override {
    if (server_) {
      server_->stop();
      listener_.join();
      server_.reset();
    }
    worker_.reset();
    set_batch_engine(nullptr);
    set_model_loader(nullptr);
  }
  // Set QETA_PROBES before calling this, as the routes are registered here. Port 0 asks the system
  // for a free port, and the wait keeps a test from posting before the listener is up. With load
  // false the worker is never started with a model.
  void serve(bool load) {
    worker_ = std::make_unique<InferenceWorker>(1);
    server_ = std::make_unique<HttpServer>();
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    register_route_groups(*server_, *worker_, cfg);
    port_ = server_->bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(testkit::eventually([this] { return server_->is_running(); }));
    if (load) worker_->start("/models/tiny");
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c.Post(path.c_str(), body, "application/json");
  }

  std::unique_ptr<InferenceWorker> worker_;
  std::unique_ptr<HttpServer> server_;
  std::thread listener_;
  int port_ = 0;
};

const char* const kPaths[] = {"/v1/layer_ablation", "/v1/internals/layer_distance",
                              "/v1/internals/hidden_states", "/v1/internals/linear_inputs"};

TEST_F(ProbeHttp, RoutesExistOnlyWithTheSwitch) {
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    testkit::ScopedEnv env("QETA_PROBES", value);
    serve(true);
    for (const char* path : kPaths) {
      // The switch is on or off at registration, so a disabled path is unknown to the server and
      // gives 404, not an error about the body.
      auto r = post(path, "{}");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404) << path;
    }
    // A new server is needed for the next value. SetUp() then leaves the fixture ready for the
    // framework's own final TearDown().
    TearDown();
    SetUp();
  }
}

TEST_F(ProbeHttp, NoLeaseMeans503EvenForAMalformedBody) {
  testkit::ScopedEnv env("QETA_PROBES", "0");  // any non-empty value switches them on
  serve(false);
  for (const char* path : kPaths) {
    // Broken JSON, a non-object and an object without fields all get the same answer, so the model
    // check comes before any parsing.
    for (const char* body : {"{", "[]", "{}"}) {
      auto r = post(path, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 503) << path;
      EXPECT_EQ(r->body, R"({"error":"model not loaded"})");
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
  }
}

TEST_F(ProbeHttp, TapLessArchitectureAnswers501AndTheModelServesOnNormally) {
  testkit::ScopedEnv env("QETA_PROBES", "1");
  serve(true);
  testkit::TempDir dir("probe-501");
  const std::string out = (dir.path() / "x.safetensors").string();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/v1/layer_ablation", R"({"prompts":["abcd"],"zero_layers":[1]})"},
      {"/v1/internals/layer_distance", R"({"prompts":["abcd"],"cuts":[[0,1]]})"},
      {"/v1/internals/hidden_states", R"({"input":"abcd"})"},
      {"/v1/internals/linear_inputs", R"({"input":"abcd","out":")" + out + "\"}"}};
  for (const auto& [path, body] : requests) {
    auto r = post(path, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501) << path << " " << r->body;
    EXPECT_EQ(r->body, R"({"error":"loaded architecture does not implement forward probes"})");
  }
  // The refused linear_inputs request must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(out));
  // The next generation is the fixture's greedy answer.
  const tiny::Case& c = tiny::fixture().get("row0");
  auto request = std::make_shared<GenerateRequest>();
  request->prompt = c.prompt;
  request->max_tokens = c.max_tokens;
  // Keeping only the top candidate makes sampling deterministic, so the text can be compared with
  // the fixture's tokens.
  request->top_k = 1;
  std::string text;
  auto seq = std::make_shared<BatchSeq>(request, tiny::tokenizer(), arch_new_row_state(tiny::kArch),
                                        [&text](const std::string& piece) {
                                          text += piece;
                                          return true;
                                        });
  // The callback appends to the local text by reference, so both waits must finish before it is
  // read.
  worker_->submit_batch(std::make_shared<EngineRow>(seq)).wait();
  EXPECT_EQ(seq->wait(), "");
  EXPECT_EQ(text, tiny::detok(c.tokens));
  // The frame itself: bodies that are not objects, and what the handler's errors become.
  auto arr = post("/v1/layer_ablation", "[]");
  EXPECT_EQ(arr->status, 400);
  EXPECT_EQ(arr->body, R"({"error":"body must be a JSON object"})");
  // This gives 400 although the architecture would answer 501, so the arguments are checked before
  // the forward. The quotes in the message must be escaped in the JSON reply.
  auto bad = post("/v1/internals/hidden_states", R"({"input":"ab","pool":"max"})");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":"pool: \"mean\" or \"last\""})");
}

TEST_F(ProbeHttp, WorkerErrorsKeepTheirTypeAndMessage) {
  serve(true);
  // A type local to this test, which the worker code cannot name. It arrives as Custom only if the
  // original exception object is carried across threads, not rebuilt from its message.
  struct Custom : std::logic_error {
    using std::logic_error::logic_error;
  };
  EXPECT_EQ(message_of<ProbeBadRequest>(
                [&] { probe_on_worker(*worker_, [] { throw ProbeBadRequest("x \"y\""); }); }),
            "x \"y\"");
  EXPECT_EQ(message_of<Custom>([&] { probe_on_worker(*worker_, [] { throw Custom("z"); }); }), "z");
  int ran = 0;
  // The counter is read straight after the call with no further wait, so probe_on_worker must
  // block until the job has run, and run it once.
  probe_on_worker(*worker_, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quon
