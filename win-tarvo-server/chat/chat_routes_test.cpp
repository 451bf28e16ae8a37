// The chat and model-list routes over real HTTP on a loopback port, with the engine's tiny
// test architecture loaded into a worker: replies must equal a direct greedy generation.
#include "win-tarvo-server/chat/chat_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/chat/embeddings.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/server_run.h"
#include "win-tarvo-server/runtime/worker_test_support.h"

namespace quon {
namespace {

using testing_support::eventually;

// Registered without a batched forward, so its requests run on the single-sequence path.
constexpr const char* kFailingArch = "FailingTinyForCausalLM";
// The tiny architecture publishing its state vector as the final hidden state.
constexpr const char* kEmbedArch = "EmbedTinyForCausalLM";

// Forwards of the failing architecture after which it raises.
std::atomic<int>& forwards_before_failure() {
  // Atomic because the test sets it from its own thread while the model thread counts it down.
  static std::atomic<int> n{0};
  return n;
}

// Forwards the tiny architecture ran streamed: a bounded server streams every request, here
// through a streaming forward of the test's own over the fixture weights.
std::atomic<int>& streamed_forwards() {
  // Shared by the whole program, so a test that reads it sets it to zero first.
  static std::atomic<int> n{0};
  return n;
}

// A bounded server streams from the model's own checkpoint: one with the tiny model's groups.
const std::string& bounded_model_dir() {
  // Made on the first call and kept until the program ends, so every bounded server in this
  // program reads the same directory.
  static testkit::TempDir dir("tiny-bounded");
  // A static initialiser runs once even when threads call together, so the file is written a
  // single time, before the path is first handed out.
  static const bool written = [] {
    std::unordered_map<std::string, mx::array> t;
    for (const char* name : {"model.embed_tokens.weight", "model.norm.weight", "lm_head.weight"}) {
      // Shape and values do not matter to the replies: the streaming forward registered below
      // computes from the fixture weights.
      t.insert_or_assign(name, mx::zeros({2, 2}, mx::float32));
    }
    mx::save_safetensors((dir.path() / "model.safetensors").string(), t);
    return true;
  }();
  (void)written;
  // Static so that the returned reference stays valid after the call.
  static const std::string path = dir.path().string();
  return path;
}

// Runs before each test. The tiny architecture has to be registered before its streaming forward
// is added under the same name, and all of it before serve() loads a model.
void register_test_archs() {
  tiny::register_arch();
  // The persister, layout and stream settings are ignored; the forward only counts itself and
  // gives the tiny model's normal result, so a bounded reply can be told apart by the counter
  // alone.
  arch_register_stream(tiny::kArch, [](const mx::array& tokens, ModelPersister&, const LayerLayout&,
                                       const ModelConfig& cfg, const StreamConfig&) {
    ++streamed_forwards();
    return tiny::forward(tokens, tiny::fixture().weights, cfg);
  });
  ArchRegistry::instance().reg(
      kFailingArch, [](const mx::array& tokens, const WeightMap& w, const ModelConfig& cfg) {
        // fetch_sub returns the value before the subtraction, so a counter of 2 lets two forwards
        // through (it reads 2, then 1) and the third, reading 0, throws. The counter then goes on
        // below zero, so later forwards throw too until a test sets it again.
        if (forwards_before_failure().fetch_sub(1) <= 0) throw std::runtime_error("device lost");
        return tiny::forward(tokens, w, cfg);
      });
  ArchRegistry::instance().reg(
      kEmbedArch, [](const mx::array& tokens, const WeightMap& w, const ModelConfig& cfg) {
        mx::array logits = tiny::forward(tokens, w, cfg);
        // Published after the forward, so that it is the state of the active sequence with these
        // tokens taken in.
        arch_set_last_hidden(tiny::states().at(arch_active_seq()));
        return logits;
      });
}

// Loads the tiny model; "gate:" paths wait for open(), "bad:" paths fail, "fail:" paths serve
// the architecture that raises mid-generation (it has no batched forward, so it runs alone),
// "mtp:" paths carry a draft head.
class TinyLoader {
 public:
  TinyLoader() {
    // The loader is process-wide and captures this object, so the object must outlive any load in
    // progress; the destructor opens the gate and then takes the loader away.
    set_model_loader([this](const LoadRequest& req) {
      // rfind with position 0 tests for a prefix. A promise gives out its future once and throws
      // on a second request, so one TinyLoader can serve a single "gate:" load.
      if (req.model.rfind("gate:", 0) == 0) gate_.get_future().wait();
      if (req.model.rfind("bad:", 0) == 0)
        throw std::runtime_error("cannot load \"" + req.model + "\"");
      // Prefixes other than these leave the plain tiny model, so "gate:embed" loads the tiny
      // architecture and not the embedding one.
      ServerState s;
      s.weights = tiny::fixture().weights;
      // The mere presence of this tensor marks a checkpoint with a draft head; its one zero is
      // never meant to draft well.
      if (req.model.rfind("mtp:", 0) == 0) s.weights.emplace("mtp.fc.weight", mx::zeros({1}));
      s.config = tiny::config();
      if (req.model.rfind("fail:", 0) == 0) s.config.arch = kFailingArch;
      if (req.model.rfind("embed:", 0) == 0) s.config.arch = kEmbedArch;
      s.bounded = req.model.rfind("bounded:", 0) == 0;
      s.tokenizer = tiny::tokenizer();
      // The last path component becomes the served model id, which is why the tests expect
      // "tiny-chat".
      s.model_dir = s.bounded ? bounded_model_dir() : "/models/tiny-chat";
      s.chat_format.user = {"", ""};
      s.chat_format.system = {"", ""};
      s.chat_format.assistant_open = "";
      s.chat_format.assistant_close = "";
      return s;
    });
  }
  ~TinyLoader() {
    // Releases a load still waiting at the gate, which would otherwise block for good.
    open();
    set_model_loader(nullptr);
  }
  void open() {
    // set_value throws when called twice, and open() is called by tests, by TearDown and by the
    // destructor; the exchange lets only the first caller through.
    if (!opened_.exchange(true)) gate_.set_value();
  }

 private:
  std::promise<void> gate_;
  std::atomic<bool> opened_{false};
};

// The same generation run straight on the worker's model thread, outside any route.
std::string direct_greedy(InferenceWorker& worker, const std::string& prompt, int max_tokens) {
  // The settings mirror chat_body(): the same prompt, limit and top_k of 1, so a route's reply can
  // be compared character by character.
  GenerateRequest r;
  r.prompt = prompt;
  r.max_tokens = max_tokens;
  r.top_k = 1;
  std::string text;
  std::string error = worker.run_on_worker_sync([&] {
    generate(
        r, tiny::fixture().weights, tiny::config(), tiny::tokenizer(),
        [&](const std::string& piece) {
          text += piece;
          return true;
        },
        nullptr);
  });
  // A failure comes back as marked text, so the comparison in the test fails and shows the reason.
  return error.empty() ? text : "error: " + error;
}

// What a client would gather from a stream: the joined text deltas, each finish reason in order,
// and whether the closing [DONE] came.
struct Sse {
  std::string content;
  std::vector<std::string> finish;
  bool done = false;
};

// Walks the body event by event. For "data: {...}" followed by a blank line it skips the six
// characters of "data: " and takes the text up to the blank line, then searches on from there. An
// event without a closing blank line is taken to the end of the body, and the next search from
// npos finds nothing, which ends the loop.
Sse read_sse(const std::string& body) {
  Sse out;
  size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    size_t end = body.find("\n\n", pos);
    std::string data = body.substr(pos + 6, end - pos - 6);
    pos = end;
    if (data == "[DONE]") {
      out.done = true;
      continue;
    }
    json::Value ev = json::parse(data);
    const json::Value& choice = ev["choices"][0];
    out.content += choice["delta"]["content"].str;
    // Chunks whose finish_reason is not a string add nothing, so comparing the list with a single
    // entry also proves that the reason was sent once.
    if (choice["finish_reason"].is_string()) out.finish.push_back(choice["finish_reason"].str);
  }
  return out;
}

class ChatRoutes : public ::testing::Test {
 protected:
  void SetUp() override { register_test_archs(); }
  // The order matters. The gate opens first so that a waiting load can finish; the server stops
  // before the worker its handlers refer to goes away; and the start() thread ends before the
  // worker it runs on is destroyed. A second call does no harm, since the server is then null and
  // waiting again on a finished future returns at once.
  void TearDown() override {
    loader_.open();
    if (server_) {
      server_->stop();
      listener_.join();
      server_.reset();
    }
    if (starter_.valid()) starter_.wait();
    worker_.reset();
    set_batch_engine(nullptr);
  }
  // Brings up the HTTP server before the model load begins, so a test can send requests while the
  // load is held or after it failed. With wait_ready the call returns only once the model is
  // ready; without it the test steers the load through the loader's gate and starter_.
  void serve(const std::string& model, bool wait_ready = true) {
    // Installs a fresh engine on each call, so a test that wraps the engine has to do so after
    // serve().
    install_engine_batch();
    worker_ = std::make_unique<InferenceWorker>(2);
    server_ = std::make_unique<httplib::Server>();
    configure_http_server(*server_);
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    register_route_groups(*server_, *worker_, cfg);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(eventually([this] { return server_->is_running(); }));
    // Runs on its own thread because start() blocks for as long as the loader does, and a "gate:"
    // load waits for the test itself.
    starter_ = std::async(std::launch::async, [this, model] { worker_->start(model); });
    if (wait_ready) {
      starter_.wait();
      ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready) << worker_->last_error();
    }
  }
  // Each request uses its own client and connection, so no state passes between requests.
  httplib::Result post(const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    // A whole reply sends nothing until its generation is finished, so the wait for the first
    // bytes has to cover all of the model work.
    c.set_read_timeout(60, 0);
    return c.Post("/v1/chat/completions", body, "application/json");
  }
  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    return c.Get(path.c_str());
  }
  // Prompt and extra are pasted in as they are: the prompt must need no JSON escaping, and extra
  // must begin with a comma, as in ,"stop":"ab". The top_k of 1 makes the reply greedy.
  static std::string chat_body(const std::string& prompt, int max_tokens, bool stream,
                               const std::string& extra = "") {
    return "{\"messages\":[{\"role\":\"user\",\"content\":\"" + prompt +
           "\"}],\"max_tokens\":" + std::to_string(max_tokens) +
           ",\"top_k\":1,\"stream\":" + (stream ? "true" : "false") + extra + "}";
  }

  // Declared first and so destroyed last: the loader it installs stays valid until the worker and
  // the start() thread are gone.
  TinyLoader loader_;
  std::unique_ptr<InferenceWorker> worker_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::future<void> starter_;
  int port_ = 0;
};

TEST_F(ChatRoutes, NoModelYetAnswers503WithTheLifecycle) {
  // The load is held at the gate, so both requests are sure to meet the loading state and no
  // timing is involved.
  serve("gate:tiny", false);
  auto chat = post(chat_body("abc", 2, false));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 503);
  EXPECT_EQ(chat->body, R"({"error":"model not loaded","state":"loading"})");
  EXPECT_EQ(chat->get_header_value("Content-Type"), "application/json");
  auto models = get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 503);
  // The model list may add a reason to this body, but only when the worker has an error to tell;
  // during a load there is none, so it equals the chat route's answer.
  EXPECT_EQ(models->body, R"({"error":"model not loaded","state":"loading"})");
  loader_.open();
  starter_.wait();
  // The same request that was refused is served once the load ends, without restarting the server.
  EXPECT_EQ(post(chat_body("abc", 2, false))->status, 200);
}

TEST_F(ChatRoutes, FailedLoadListsTheReason) {
  serve("bad:tiny", false);
  starter_.wait();
  auto models = get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 503);
  json::Value v = json::parse(models->body);
  EXPECT_EQ(v["state"].str, "error");
  // The loader's message holds double quotes, so finding it whole after parsing also shows that
  // the reason was escaped.
  EXPECT_NE(v["reason"].str.find("cannot load \"bad:tiny\""), std::string::npos) << models->body;
  EXPECT_EQ(json::parse(post(chat_body("abc", 2, false))->body)["state"].str, "error");
}

TEST_F(ChatRoutes, ModelListNamesTheServedModel) {
  serve("tiny");
  auto r = get("/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"object":"list","data":[{"id":"tiny-chat","object":"model"}]})");
  auto one = get("/v1/models/tiny-chat");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->body, R"({"id":"tiny-chat","object":"model"})");
  // The id must match exactly: another case, a longer name and an id holding a slash are all
  // unknown. The slash is sent as %2F and arrives decoded, as the message checked after the loop
  // shows.
  for (const char* other : {"/v1/models/Tiny-chat", "/v1/models/tiny-chat2", "/v1/models/a%2Fb"}) {
    auto missing = get(other);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << other;
    json::Value v = json::parse(missing->body);
    EXPECT_EQ(v["error"]["type"].str, "invalid_request_error") << missing->body;
    EXPECT_EQ(v["error"]["code"].str, "model_not_found") << missing->body;
  }
  EXPECT_EQ(json::parse(get("/v1/models/a%2Fb")->body)["error"]["message"].str,
            "model 'a/b' not found");
}

TEST_F(ChatRoutes, WholeAndStreamedRepliesEqualDirectGreedyGeneration) {
  serve("tiny");
  for (const char* name : {"short", "row1"}) {
    const tiny::Case& c = tiny::fixture().get(name);
    const std::string expected = direct_greedy(*worker_, c.prompt, c.max_tokens);
    // Ties the direct run to the recorded tokens first, so that a route cannot pass by agreeing
    // with a generation that is itself wrong.
    ASSERT_EQ(expected, tiny::detok(c.tokens));
    auto whole = post(chat_body(c.prompt, c.max_tokens, false));
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    json::Value v = json::parse(whole->body);
    EXPECT_EQ(v["choices"][0]["message"]["content"].str, expected) << name;
    EXPECT_EQ(v["choices"][0]["finish_reason"].str, "length");
    // No end token comes before the limit, so the count equals max_tokens and the reason is
    // "length".
    EXPECT_EQ(v["usage"]["completion_tokens"].num, c.max_tokens);

    auto streamed = post(chat_body(c.prompt, c.max_tokens, true));
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200);
    Sse sse = read_sse(streamed->body);
    EXPECT_EQ(sse.content, expected) << name;
    EXPECT_EQ(sse.finish, std::vector<std::string>{"length"});
    EXPECT_TRUE(sse.done);
  }
}

// Counts the rows that reach the continuous batch and hands them on to the engine.
class CountingBatchEngine : public BatchEngine {
 public:
  // Wraps the installed engine and passes each call on unchanged, so replies stay those of the
  // real engine while the test learns which path a request took.
  explicit CountingBatchEngine(std::shared_ptr<BatchEngine> inner) : inner_(std::move(inner)) {}
  bool has_batch_fn(const ModelConfig& config) const override {
    return inner_->has_batch_fn(config);
  }
  bool prefill(const std::shared_ptr<BatchRow>& row, const ServerState& state,
               int32_t vocab_size) override {
    // Counted at prefill, where a row enters the engine; the test takes one prefill for one
    // request.
    ++rows;
    return inner_->prefill(row, state, vocab_size);
  }
  std::vector<BatchRow*> step(std::vector<BatchRow*>& active, const ServerState& state,
                              int32_t vocab_size) override {
    return inner_->step(active, state, vocab_size);
  }
  void drained() override { inner_->drained(); }
  void completed(BatchRow& row) override { inner_->completed(row); }
  // Raised on the worker's side and read by the test thread, hence atomic.
  std::atomic<int> rows{0};

 private:
  std::shared_ptr<BatchEngine> inner_;
};

// A dense model is claimed by n-gram drafting, which runs only on the single-sequence path;
// so is a checkpoint with a draft head once drafting with it is switched on, and every request
// while an external draft model is configured. With no source left the request joins the batch, and
// the reply is the same either way.
TEST_F(ChatRoutes, SpeculativeDraftSourcesKeepRequestsOutOfTheBatch) {
  // A null pointer leaves the variable unset. The rows differ from each other in few settings, so
  // each shows one source at work: {"mtp:tiny", "1", nullptr, nullptr} is batched although it has
  // a draft head, and setting QETA_MTP alone moves it off the batch.
  struct Case {
    const char* model;
    const char* no_ngram;
    const char* draft_model;
    const char* mtp;
    bool batched;
  } cases[] = {
      {"tiny", nullptr, nullptr, nullptr, false},     {"tiny", "1", nullptr, nullptr, true},
      {"tiny", "1", "/models/draft", nullptr, false}, {"mtp:tiny", "1", nullptr, nullptr, true},
      {"mtp:tiny", "1", nullptr, "1", false},         {"mtp:tiny", nullptr, nullptr, "1", false}};
  const tiny::Case& c = tiny::fixture().get("short");
  const std::string expected = tiny::detok(c.tokens);
  // The draft head makes the tiny architecture publish its hidden state; later tests of this
  // program expect it not to.
  struct KeepHidden {
    // with_last_hidden() gives a reference to a program-wide flag; the old value is put back even
    // when an assertion leaves the test early.
    bool was = tiny::with_last_hidden();
    ~KeepHidden() { tiny::with_last_hidden() = was; }
  } keep_hidden;
  for (const Case& k : cases) {
    const std::string what = std::string("model=") + k.model +
                             " QETA_NO_NGRAM=" + (k.no_ngram ? k.no_ngram : "(unset)") +
                             " QETA_DRAFT_MODEL=" + (k.draft_model ? k.draft_model : "(unset)") +
                             " QETA_MTP=" + (k.mtp ? k.mtp : "(unset)");
    // Has to come before serve(), so that the head is known when the model carrying its weight is
    // loaded.
    if (std::string_view(k.model).starts_with("mtp:")) tiny::register_draft_head();
    serve(k.model);
    // Wrapped after serve(), which has just installed the engine, and before the first request, so
    // that no row goes uncounted.
    auto counting = std::make_shared<CountingBatchEngine>(batch_engine());
    set_batch_engine(counting);
    // Set after the model is loaded, which suffices because the routing decision is taken anew for
    // each request. The old values return at the end of each pass of the loop, after TearDown.
    testkit::ScopedEnv a("QETA_NO_NGRAM", k.no_ngram);
    testkit::ScopedEnv b("QETA_DRAFT_MODEL", k.draft_model);
    testkit::ScopedEnv m("QETA_MTP", k.mtp);
    for (bool stream : {false, true}) {
      const int before = counting->rows.load();
      auto r = post(chat_body(c.prompt, c.max_tokens, stream));
      ASSERT_TRUE(r) << what;
      ASSERT_EQ(r->status, 200) << what << ": " << r->body;
      const std::string text = stream
                                   ? read_sse(r->body).content
                                   : json::parse(r->body)["choices"][0]["message"]["content"].str;
      EXPECT_EQ(text, expected) << what << " stream=" << stream;
      // The reply is already complete here, so a row that was going to the batch has been counted.
      // With n-gram drafting on, the lone request at an idle worker claims the single-sequence
      // path and the difference is 0.
      EXPECT_EQ(counting->rows.load() - before, k.batched ? 1 : 0) << what << " stream=" << stream;
    }
    // Called by hand to take down this case's server and worker before the next serve() replaces
    // them; the fixture's own call at the end then finds nothing left to stop.
    TearDown();
  }
}

TEST_F(ChatRoutes, ToolChoiceNoneAndStopStringsShapeTheReply) {
  serve("tiny");
  const tiny::Case& c = tiny::fixture().get("short");
  const std::string expected = tiny::detok(c.tokens);
  const std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"get","parameters":{}}}],)"
      R"("tool_choice":"none")";
  // With "none" the tools must leave the prompt as it is: the reply equals the one recorded for
  // the bare prompt.
  auto r = post(chat_body(c.prompt, c.max_tokens, false, tools));
  ASSERT_TRUE(r);
  json::Value v = json::parse(r->body);
  EXPECT_EQ(v["choices"][0]["message"]["content"].str, expected);
  EXPECT_TRUE(v["choices"][0]["message"]["tool_calls"].is_null());
  // Two characters from inside the reply, so the stop string is certain to be generated.
  const std::string stop = expected.substr(4, 2);
  auto cut = post(chat_body(c.prompt, c.max_tokens, false, ",\"stop\":\"" + stop + "\""));
  json::Value w = json::parse(cut->body);
  // Cut at the first occurrence and not at position 4, because the same two characters may already
  // appear earlier. The stop string itself is not part of the reply.
  EXPECT_EQ(w["choices"][0]["message"]["content"].str, expected.substr(0, expected.find(stop)));
  EXPECT_EQ(w["choices"][0]["finish_reason"].str, "stop");
}

TEST_F(ChatRoutes, ForcedToolChoiceRendersTheToolsAndLeaksNoFreeText) {
  serve("tiny");
  const tiny::Case& c = tiny::fixture().get("short");
  const std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"get","parameters":{}}}])";
  // "required" and a named function are two ways to demand a call, and both must behave alike.
  for (const std::string& choice :
       {std::string(R"("required")"),
        std::string(R"({"type":"function","function":{"name":"get"}})")}) {
    auto r = post(chat_body(c.prompt, c.max_tokens, false, tools + ",\"tool_choice\":" + choice));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json::Value v = json::parse(r->body);
    // The tools header goes into the prompt; the tiny vocabulary can never spell a call, so the
    // forced reply ends without the free text the model would otherwise have written.
    EXPECT_GT(v["usage"]["prompt_tokens"].num, static_cast<double>(c.prompt.size())) << choice;
    EXPECT_EQ(v["choices"][0]["message"]["content"].str, "") << choice;
    // The streamed form must hold the free text back as well, since a delta once sent cannot be
    // recalled.
    Sse sse = read_sse(
        post(chat_body(c.prompt, c.max_tokens, true, tools + ",\"tool_choice\":" + choice))->body);
    EXPECT_EQ(sse.content, "") << choice;
    EXPECT_TRUE(sse.done);
    // Without a function to call the demand cannot be met: refused before anything runs.
    auto bare = post(chat_body(c.prompt, c.max_tokens, false, ",\"tool_choice\":" + choice));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 400) << bare->body;
    EXPECT_NE(bare->body.find("tool_choice"), std::string::npos) << bare->body;
  }
}

TEST_F(ChatRoutes, BoundedModeRefusesMediaAndServesText) {
  serve("bounded:tiny");
  // The refusal comes from the mere presence of an image part, before its data is decoded, so the
  // bytes need not form an image.
  auto image = post(R"({"messages":[{"role":"user","content":[{"type":"text","text":"abc"},)"
                    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]}]})");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 400);
  EXPECT_EQ(image->body, R"({"error":"bounded streaming currently serves text requests only"})");
  // Set to zero because the counter belongs to the whole program.
  streamed_forwards() = 0;
  auto text = post(chat_body("abc", 2, false));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 200) << text->body;
  // Proves that the text came through the streaming forward; a status of 200 alone would not tell
  // it from the ordinary one.
  EXPECT_GT(streamed_forwards(), 0);
}

TEST_F(ChatRoutes, FailureAfterTheStreamStartedTravelsInBand) {
  forwards_before_failure() = 14;  // the prefill and several decode steps
  serve("fail:tiny");
  const tiny::Case& c = tiny::fixture().get("short");
  auto r = post(chat_body(c.prompt, c.max_tokens, true));
  ASSERT_TRUE(r);
  // The status line has gone out with the first event, so the later failure can no longer change
  // it and has to travel as content with its own finish reason.
  EXPECT_EQ(r->status, 200);
  Sse sse = read_sse(r->body);
  EXPECT_NE(sse.content.find("[server error] "), std::string::npos) << r->body;
  EXPECT_NE(sse.content.find("device lost"), std::string::npos);
  // Text generated before the failure is kept: the stream starts with the first characters of the
  // normal reply.
  EXPECT_EQ(sse.content.substr(0, 2), tiny::detok(c.tokens).substr(0, 2)) << r->body;
  ASSERT_FALSE(sse.finish.empty());
  EXPECT_EQ(sse.finish.back(), "error");
  EXPECT_TRUE(sse.done);

  // Without a stream the same failure is the nested server error.
  forwards_before_failure() = 2;
  // The first request left the counter below zero. Setting it to 2 lets two forwards pass, so this
  // failure too falls in the middle of the generation, yet the client gets no partial text.
  auto whole = post(chat_body(c.prompt, c.max_tokens, false));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 500);
  json::Value v = json::parse(whole->body);
  // The message is the exception's own text, without the "[server error] " mark that a stream puts
  // before it.
  EXPECT_EQ(v["error"]["message"].str, "device lost");
  EXPECT_EQ(v["error"]["type"].str, "server_error");
}

TEST_F(ChatRoutes, ArithmeticIsAnsweredWithoutTheModel) {
  serve("tiny");
  // The body sets no max_tokens and goes out as a stream, so the single event with the answer, the
  // finish reason and [DONE] are all checked.
  auto r = post(R"({"messages":[{"role":"user","content":"2+2"}],"stream":true})");
  ASSERT_TRUE(r);
  Sse sse = read_sse(r->body);
  EXPECT_EQ(sse.content, "4");
  EXPECT_EQ(sse.finish, std::vector<std::string>{"stop"});
  EXPECT_TRUE(sse.done);
}

TEST_F(ChatRoutes, MalformedRequestsGet400WithAClearMessage) {
  serve("tiny");
  struct Case {
    std::string body;
    // Empty when only the common prefix is checked. Offsets count bytes from 0: in the body with
    // the lone continuation byte, the opening quote of the content is byte 38, the "a" byte 39 and
    // the bad byte 40. For the trailing "{}" the offset is the body's size plus 2, for the space
    // and the line feed before it.
    std::string error;
  } cases[] = {
      {chat_body("abc", 0, false), "max_tokens must be at least 1"},
      {R"({"messages":[],"logit_bias":{"x":1}})", "logit_bias keys must be token ids, got \"x\""},
      {"{\"messages\":", ""},
      // The reader's number conversion must not leak its bare library texts ("stod").
      {"", "request body is not valid JSON: json: expected a value"},
      {R"({"messages":[1,]})", "request body is not valid JSON: json: expected a value"},
      {R"({"max_tokens":1e999})",
       "request body is not valid JSON: json: a number is outside the range of a double"},
      // A whole document: nothing may follow the object but white space.
      {chat_body("abc", 2, false) + " \n{}",
       "request body is not valid JSON: json: unexpected text after the value at offset " +
           std::to_string(chat_body("abc", 2, false).size() + 2)},
      {chat_body("abc", 2, false) + "x", ""},
      // Bytes that are no UTF-8: a lone continuation byte, an overlong form, a surrogate.
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"a\x80\"}]}",
       "request body is not valid JSON: json: invalid UTF-8 at offset 40"},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"\xC0\xAF\"}]}", ""},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"\xED\xA0\x80\"}]}", ""},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"\xF4\x90\x80\x80\"}]}", ""},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"\xE2\x82\"}]}", ""},
      // Nesting deeper than the reader follows.
      {std::string(40000, '[') + std::string(40000, ']'), ""},
      {R"({"messages":[{"role":"usr","content":"hi"}]})",
       "messages[0].role must be one of system, developer, user, assistant, tool, not \"usr\""},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"function","content":"b"}]})",
       "messages[1].role must be one of system, developer, user, assistant, tool, not "
       "\"function\""},
      {R"({"messages":[{"role":3,"content":"hi"}]})",
       "messages[0].role must be one of system, developer, user, assistant, tool"},
  };
  for (const Case& c : cases) {
    auto r = post(c.body);
    ASSERT_TRUE(r);
    // Shortened because the deeply nested body is 80000 characters long.
    EXPECT_EQ(r->status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // The HTTP library reports an exception that escapes a handler in a header of this name, so
    // its absence shows that the route turned the fault into a reply itself.
    for (const auto& [name, value] : r->headers) {
      EXPECT_EQ(name.find("EXCEPTION"), std::string::npos) << name << ": " << value;
    }
    json::Value v = json::parse(r->body);
    EXPECT_EQ(v["error"]["type"].str, "invalid_request_error") << r->body;
    if (c.error.empty()) {
      // rfind with position 0 finds the text only at the very start of the message.
      EXPECT_EQ(v["error"]["message"].str.rfind("request body is not valid JSON: ", 0), 0u)
          << r->body;
    } else {
      EXPECT_EQ(v["error"]["message"].str, c.error);
    }
  }
  // Every role the templates know is served.
  for (const char* role : {"system", "developer", "user", "assistant", "tool"}) {
    // The tested role comes first and a plain user message follows, so each role is accepted in a
    // conversation that ends with a user turn.
    auto r = post(std::string(R"({"messages":[{"role":")") + role +
                  R"(","content":"hi"},{"role":"user","content":"abc"}],"max_tokens":2})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << role << ": " << r->body;
  }
}

// The tiny tokenizer gives one token per character, so prompt and output add up exactly.
TEST_F(ChatRoutes, ContextOverflowIsRefusedBeforeAnyReplyAndTheExactFitIsServed) {
  serve("tiny");
  const int context = tiny::config().max_position_embeddings;
  const std::string refused =
      R"({"error":{"message":"prompt plus output exceeds admitted serving context",)"
      R"("type":"invalid_request_error","code":"context_length_exceeded"}})";
  // The first row fills the context exactly, context - 8 plus 8, and the second is one token over.
  // The third has a prompt that is too long by itself, and in the last the output alone takes the
  // whole context, leaving no room for its four prompt tokens.
  struct Case {
    int prompt;
    int max_tokens;
    bool fits;
  } cases[] = {{context - 8, 8, true},
               {context - 7, 8, false},
               {context + 1, 1, false},
               {4, context, false}};
  for (const Case& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::to_string(c.prompt) + "+" + std::to_string(c.max_tokens) +
                   (stream ? " streamed" : " whole"));
      auto r =
          post(chat_body(std::string(static_cast<size_t>(c.prompt), 'a'), c.max_tokens, stream));
      ASSERT_TRUE(r);
      if (c.fits) {
        EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
        continue;
      }
      EXPECT_EQ(r->status, 400);
      // One exact body for all refusals: neither the way the excess was found nor the stream flag
      // may show in it, and a streamed request gets plain JSON instead of events.
      EXPECT_EQ(r->body, refused);
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
  }
}

TEST_F(ChatRoutes, WholeRepliesNameThemselvesAsStreamChunksDo) {
  serve("tiny");
  const tiny::Case& c = tiny::fixture().get("short");
  auto whole = post(chat_body(c.prompt, c.max_tokens, false));
  auto streamed = post(chat_body(c.prompt, c.max_tokens, true));
  // The shortcut builds its whole reply separately from the generated one, so its identity fields
  // are checked too.
  auto sum = post(R"({"messages":[{"role":"user","content":"2+2"}]})");
  ASSERT_TRUE(whole && streamed && sum);
  // The first event without the six characters of "data: ", up to the blank line that ends it.
  json::Value chunk = json::parse(streamed->body.substr(6, streamed->body.find("\n\n") - 6));
  for (const std::string& body : {whole->body, sum->body}) {
    json::Value v = json::parse(body);
    EXPECT_EQ(v["object"].str, "chat.completion") << body;
    EXPECT_EQ(v["model"].str, chunk["model"].str);
    // Same form but a different value: each reply makes its own id.
    EXPECT_EQ(v["id"].str.size(), chunk["id"].str.size());
    EXPECT_EQ(v["id"].str.rfind("chatcmpl-", 0), 0u);
    EXPECT_NE(v["id"].str, chunk["id"].str);
    // The whole reply was made before the stream, so its time may be slightly earlier; five
    // seconds of slack allow for that.
    EXPECT_GE(v["created"].num, chunk["created"].num - 5);
    EXPECT_EQ(v["choices"][0]["index"].num, 0);
  }
  EXPECT_EQ(chunk["model"].str, "tiny-chat");
}

// The Euclidean length of a JSON array of numbers, summed in double so that the tests can hold it
// to 1e-6.
double norm(const json::Value& row) {
  double sum = 0;
  for (const json::Value& v : row.arr) sum += v.num * v.num;
  return std::sqrt(sum);
}

class EmbeddingsRoute : public ChatRoutes {
 protected:
  void SetUp() override {
    ChatRoutes::SetUp();
    // Set before serve(), because the route is added, or left out, when the routes are registered.
    setenv("QETA_EMBEDDINGS", "0", 1);  // any non-empty text switches the route on
  }
  void TearDown() override {
    // The server is stopped before the variable is removed, so no handler thread runs while the
    // environment changes.
    ChatRoutes::TearDown();
    unsetenv("QETA_EMBEDDINGS");
  }
  httplib::Result embed(const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c.Post("/v1/embeddings", body, "application/json");
  }
};

TEST_F(EmbeddingsRoute, RowsHaveUnitNormAndTheDimensionsCut) {
  serve("embed:tiny");
  auto r = embed(R"({"input":["abc","hello"]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json::Value v = json::parse(r->body);
  ASSERT_EQ(v["data"].arr.size(), 2u);
  EXPECT_EQ(v["model"].str, "tiny-chat");
  // One token per character: 3 for "abc" and 5 for "hello".
  EXPECT_EQ(v["usage"]["prompt_tokens"].num, 8);
  for (const json::Value& row : v["data"].arr) {
    EXPECT_EQ(row["embedding"].arr.size(), static_cast<size_t>(tiny::kDim));
    EXPECT_NEAR(norm(row["embedding"]), 1.0, 1e-6);
  }
  // A fraction in dimensions is cut off, so 3.9 keeps three values. The ids 0, 1, 2 are the tokens
  // of "abc", which lets this row be compared with the first one above. The quote in the model
  // name shows that the name is echoed with escaping.
  auto again = embed(R"({"input":[[0,1,2]],"dimensions":3.9,"model":"m\"x"})");
  ASSERT_EQ(again->status, 200) << again->body;
  json::Value w = json::parse(again->body);
  EXPECT_EQ(w["model"].str, "m\"x");
  const json::Value& cut = w["data"][0]["embedding"];
  ASSERT_EQ(cut.arr.size(), 3u);
  EXPECT_NEAR(norm(cut), 1.0, 1e-6);
  const json::Value& full = v["data"][0]["embedding"];
  // Cutting shortens the vector, so the route scales it again to unit length; the length of the
  // first three values of the full row is the divisor expected for that.
  const double head =
      norm(json::parse("[" + std::to_string(full[0].num) + "," + std::to_string(full[1].num) + "," +
                       std::to_string(full[2].num) + "]"));
  // Looser than the norm checks, because std::to_string rounds the three values to six decimals
  // before their length is taken.
  EXPECT_NEAR(cut[0].num, full[0].num / head, 1e-5);
}

TEST_F(EmbeddingsRoute, MalformedInputsAndIdsOutsideTheVocabularyAre400) {
  serve("embed:tiny");
  // Ids run from 0 to the alphabet's size minus 1, so the size itself is the first id outside the
  // vocabulary.
  const std::string vocab = std::to_string(tiny::fixture().alphabet.size());
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"input":""})", "input: must not be empty"},
      {R"({"input":[]})", "input: must not be empty"},
      {R"({"input":{}})", "input: required; must be a string or an array"},
      {R"({"input":["abc",3]})", "input: an item tokenized to zero tokens"},
      {R"({"input":[[1,"a"]]})", "input: token-id arrays must contain only numbers"},
      {R"({"input":[true]})", "input: array must hold strings, numbers, or arrays"},
      {"", "json: expected a value"},
      {R"({"input":[1e999]})", "json: a number is outside the range of a double"},
      {R"({"input":"abc","encoding_format":"base64"})",
       "encoding_format: only \"float\" is supported"},
      {R"({"input":[1,)" + vocab + "]}",
       "input: token id " + vocab + " is outside the vocabulary (0.." +
           std::to_string(tiny::fixture().alphabet.size() - 1) + ")"},
      {R"({"input":[-1]})", "input: token id -1 is outside the vocabulary (0.." +
                                std::to_string(tiny::fixture().alphabet.size() - 1) + ")"},
  };
  for (const Case& c : cases) {
    auto r = embed(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    // This route answers with a flat error string, and a fault of the JSON reader appears without
    // the prefix the chat route puts before it.
    EXPECT_EQ(json::parse(r->body)["error"].str, c.error) << c.body;
  }
}

TEST_F(EmbeddingsRoute, ModelWithoutAHiddenStateIs500) {
  // The plain tiny architecture publishes no hidden state here. That rests on the program-wide
  // flag which the draft-source test puts back when it ends.
  serve("tiny");
  auto r = embed(R"({"input":"abc"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"arch published no hidden state for embeddings"})");
}

TEST_F(EmbeddingsRoute, LoadingModelAnswers503) {
  // The load stays held for the whole test; TearDown opens the gate so that it can finish.
  serve("gate:embed", false);
  auto r = embed(R"({"input":"abc"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"error":"model loading"})");
}

TEST_F(ChatRoutes, EmbeddingsRouteIsAbsentUnlessSwitchedOn) {
  // The variable may be set in the environment the tests are run from, and it must be gone before
  // serve() registers the routes.
  unsetenv("QETA_EMBEDDINGS");
  serve("tiny");
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/v1/embeddings", R"({"input":"abc"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(EmbeddingVectors, NormalisationAndFormatting) {
  // A zero vector has no direction; it comes back unchanged instead of being divided by its length
  // of 0.
  EXPECT_EQ(l2_normalize({0, 0}), (std::vector<float>{0, 0}));
  // The length of (3, 4) is 5, hence 3/5 and 4/5.
  std::vector<float> n = l2_normalize({3, 4});
  EXPECT_FLOAT_EQ(n[0], 0.6f);
  EXPECT_FLOAT_EQ(n[1], 0.8f);
  // A dimension count of 0 means no cut.
  EXPECT_EQ(truncate_dims({0.6f, 0.8f}, 0), (std::vector<float>{0.6f, 0.8f}));
  // Keeping only 0.6 leaves a length of 0.6, and scaling to unit length gives 0.6 / 0.6 = 1.
  EXPECT_EQ(truncate_dims({0.6f, 0.8f}, 1), std::vector<float>{1.0f});
  // Nine significant digits are enough to read a float back exactly, which is why a third prints
  // as 0.333333343. JSON has no infinity, so such a value is written as 0.
  EXPECT_EQ(embeddings_json({{1.0f / 3, 0.00001f, INFINITY}}, "m", 2),
            R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":)"
            R"([0.333333343,9.99999975e-06,0]}],"model":"m","usage":{"prompt_tokens":2,)"
            R"("total_tokens":2}})");
}

}  // namespace
}  // namespace quon
