// The chat route with a vision model over real HTTP: image parts are decoded, the prompt is
// rendered again with the placeholder runs in place, the images reach the generator, and such
// a request runs alone on the model thread although the worker batches; a bounded server
// refuses images, and a refused part is the client's error.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <mutex>
#include <thread>

#include "win-tarvo-server/chat/chat_routes.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/media/testdata/image_fixture.h"
#include "win-tarvo-server/media/vision_geometry.h"
#include "win-tarvo-server/media/vision_registry.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/server_run.h"
#include "win-tarvo-server/runtime/worker_test_support.h"

namespace quon {
namespace {

using testing_support::eventually;

// The vision markers as single tokens of the tiny vocabulary; the pad is 'a', which the
// prompts below never use otherwise.
Tokenizer vision_tokenizer() {
  std::string vocab;
  const std::string& a = tiny::fixture().alphabet;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) vocab += ",";
    vocab += "\"" + std::string(1, a[i]) + "\":" + std::to_string(i);
  }
  Tokenizer t = Tokenizer::from_json(json::parse(
      "{\"model\":{\"type\":\"BPE\",\"merges\":[],\"vocab\":{" + vocab +
      "}},\"decoder\":{\"type\":\"ByteLevel\"},\"added_tokens\":["
      "{\"id\":0,\"content\":\"<|image_pad|>\",\"special\":true},"
      "{\"id\":30,\"content\":\"<|vision_start|>\",\"special\":true},"
      "{\"id\":31,\"content\":\"<|vision_end|>\",\"special\":true}]}"));
  t.eos_id = -1;
  return t;
}

// What the registered encoder saw: one pixel array per image, on the thread it ran on.
struct Seen {
  std::mutex mu;
  std::vector<mx::array> images;
};
Seen& seen() {
  static Seen s;
  return s;
}

class VisionRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    seen().images.clear();
    tiny::register_arch();
    VisionEncoderRegistry::instance().reg(
        "qwen2_5_vl", [](const mx::array& pixels, const VisionSpec&, const WeightMap&) {
          std::lock_guard<std::mutex> lock(seen().mu);
          seen().images.push_back(pixels);
          // One row per merged 28 x 28 cell of the resized image.
          const int rows = (pixels.shape(2) / 28) * (pixels.shape(3) / 28);
          return VisionEncoderResult{mx::zeros({rows, tiny::kDim}), rows};
        });
    set_model_loader([](const LoadRequest& req) {
      ServerState s;
      s.weights = tiny::fixture().weights;
      s.config = tiny::config();
      if (req.model.rfind("type=", 0) == 0) {
        s.config.vision_model_type = req.model.substr(5, req.model.find(':') - 5);
      } else if (req.model.rfind("text:", 0) != 0) {
        s.config.vision_model_type = "qwen2_5_vl";
        s.config.image_token_id = 0;
      }
      s.bounded = req.model.rfind("bounded:", 0) == 0;
      s.tokenizer = vision_tokenizer();
      s.model_dir = "/models/tiny-vision";
      s.chat_format.user = {"", ""};
      s.chat_format.system = {"", ""};
      s.chat_format.assistant_open = "";
      s.chat_format.assistant_close = "";
      return s;
    });
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      listener_.join();
    }
    worker_.reset();
    set_batch_engine(nullptr);
    set_model_loader(nullptr);
  }
  void serve(const std::string& model) {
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
    worker_->start(model);
    ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready) << worker_->last_error();
  }
  httplib::Result post(const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c.Post("/v1/chat/completions", body, "application/json");
  }
  static std::string body(const std::string& content, bool stream) {
    return R"({"messages":[{"role":"user","content":)" + content +
           R"(}],"max_tokens":2,"top_k":1,"stream":)" + (stream ? "true" : "false") + "}";
  }

  std::unique_ptr<InferenceWorker> worker_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
};

const std::string kText = R"({"type":"text","text":"bcd"})";

std::string image_content(int w, int h) {
  return "[" + kText + R"(,{"type":"image_url","image_url":{"url":")" +
         testimg::data_uri(testimg::solid_png(w, h, {40, 80, 120, 255})) + R"("}}])";
}

TEST_F(VisionRoute, ImagesAreExpandedAndRunAsASingleJob) {
  serve("tiny");
  ASSERT_TRUE(worker_->batch_enabled());
  auto plain = post(body("\"bcd\"", false));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200) << plain->body;
  const double text_tokens = json::parse(plain->body)["usage"]["prompt_tokens"].num;
  EXPECT_TRUE(seen().images.empty());  // no image: no payload, the parsed prompt stays

  struct Case {
    int w, h, pads, resized;
    bool stream;
  };
  const Case cases[] = {{1, 1, 4, 56, false}, {70, 70, 9, 84, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + (c.stream ? " streamed" : " whole"));
    seen().images.clear();
    auto r = post(body(image_content(c.w, c.h), c.stream));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // The encoder runs only on the single-sequence path: the batch never splices images.
    ASSERT_EQ(seen().images.size(), 1u);
    ASSERT_EQ(seen().images[0].ndim(), 5);
    EXPECT_EQ(seen().images[0].shape(3), c.resized);
    if (!c.stream) {
      // The text, the start marker, one pad per vision token and the end marker.
      EXPECT_EQ(json::parse(r->body)["usage"]["prompt_tokens"].num, text_tokens + c.pads + 2);
    }
  }
}

// A fault of the request's own content is the client's error: 400 with the error object that
// names the part, not a 500 that clients send again; a model without images refuses them.
TEST_F(VisionRoute, RefusedPartsAreTheClientsError) {
  const std::string nocomma =
      R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,"}}])";
  const std::string video =
      R"([{"type":"text","text":"b"},{"type":"video_url","video_url":{"url":"data:x,AAAA"}}])";
  const std::string image = image_content(1, 1);
  VisionRegistry::instance().reg("noid_vl", VisionSpec{});
  struct Case {
    const char* model;
    std::string content, message, param;
  };
  const std::vector<Case> cases = {
      {"tiny", nocomma, "messages[0].content[0]: the data: URL holds no base64 image data",
       "messages[0].content[0]"},
      {"tiny", video, "messages[0].content[1]: the model takes no video", "messages[0].content[1]"},
      {"text:tiny", image, "messages[0].content[1]: the model takes no images or video",
       "messages[0].content[1]"},
      {"type=unknown_vl:tiny", image, "messages[0].content[1]: the model takes no images or video",
       "messages[0].content[1]"},
      {"type=noid_vl:tiny", image, "messages[0].content[1]: the model takes no images or video",
       "messages[0].content[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.message);
    serve(c.model);
    for (bool stream : {false, true}) {
      auto r = post(body(c.content, stream));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, "{\"error\":{\"message\":\"" + c.message +
                             "\",\"type\":\"invalid_request_error\",\"param\":\"" + c.param +
                             "\",\"code\":null}}");
    }
    EXPECT_TRUE(seen().images.empty());
    TearDown();
    server_.reset();
    SetUp();
  }
}

TEST_F(VisionRoute, ABoundedServerRefusesAnImage) {
  serve("bounded:tiny");
  auto r = post(body(image_content(1, 1), true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"bounded streaming currently serves text requests only"})");
  EXPECT_TRUE(seen().images.empty());
}

}  // namespace
}  // namespace quon

namespace quon {
namespace {

// Conversations through the route, each beside its text-only twin (the same messages with the
// image parts left out): the image request prefills the twin's tokens plus, per image, its
// start and end markers and one pad per vision token; a refused image is the route's error.
TEST_F(VisionRoute, ConversationsPrefillTheirTextTwinPlusEachPlaceholder) {
  serve("tiny");
  const std::string img1 = R"({"type":"image_url","image_url":{"url":")" +
                           testimg::data_uri(testimg::solid_png(1, 1, {1, 2, 3, 255})) + R"("}})";
  const std::string img70 = R"({"type":"image_url","image_url":{"url":")" +
                            testimg::data_uri(testimg::solid_png(70, 70, {9, 8, 7, 255})) +
                            R"("}})";
  const std::string img640 = R"({"type":"image_url","image_url":{"url":")" +
                             testimg::data_uri(testimg::solid_png(640, 480, {5, 5, 5, 255})) +
                             R"("}})";
  const std::string tools =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1",)"
      R"("content":"bc"})";
  struct Case {
    const char* name;
    std::string messages, twin;
    std::vector<int> pads;    // per image, in order; empty: refused
    std::vector<int> widths;  // resized widths the encoder saw
  };
  const std::vector<Case> cases = {
      {"two messages with one image each",
       R"([{"role":"user","content":[)" + kText + "," + img1 +
           R"(]},{"role":"assistant","content":"cb"},{"role":"user","content":[)" + img70 + "]}]",
       R"([{"role":"user","content":"bcd"},{"role":"assistant","content":"cb"},)"
       R"({"role":"user","content":[]}])",
       {4, 9},
       {56, 84}},
      {"an image between two texts",
       R"([{"role":"user","content":[)" + kText + "," + img640 +
           R"(,{"type":"text","text":"cb"}]}])",
       R"([{"role":"user","content":"bcdcb"}])",
       {391},
       {644}},
      {"a missing role",
       "[{\"content\":[" + kText + "," + img1 + "]}]",
       R"([{"content":"bcd"}])",
       {4},
       {56}},
      {"tool calls kept",
       R"([{"role":"user","content":[)" + kText + "," + img1 + "]}," + tools + "]",
       R"([{"role":"user","content":"bcd"},)" + tools + "]",
       {4},
       {56}},
      {"an image_url given as a string",
       R"([{"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AAAA"}]}])",
       "",
       {},
       {}},
  };
  auto request = [&](const std::string& messages) {
    return post(R"({"messages":)" + messages + R"(,"max_tokens":1,"top_k":1})");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen().images.clear();
    auto r = request(c.messages);
    ASSERT_TRUE(r);
    if (c.pads.empty()) {
      EXPECT_EQ(r->status, 400);
      EXPECT_NE(r->body.find("image_url must be an object"), std::string::npos) << r->body;
      EXPECT_TRUE(seen().images.empty());
      continue;
    }
    ASSERT_EQ(r->status, 200) << r->body;
    auto twin = request(c.twin);
    ASSERT_TRUE(twin);
    ASSERT_EQ(twin->status, 200) << twin->body;
    double want = json::parse(twin->body)["usage"]["prompt_tokens"].num;
    for (int n : c.pads) want += n + 2;
    EXPECT_EQ(json::parse(r->body)["usage"]["prompt_tokens"].num, want);
    std::vector<int> widths;
    for (const mx::array& px : seen().images) widths.push_back(px.shape(3));
    EXPECT_EQ(widths, c.widths);
  }
}

}  // namespace
}  // namespace quon
