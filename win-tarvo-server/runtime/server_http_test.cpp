// The status, instance and reload routes over real HTTP on a loopback port, against a worker
// whose model load is held at a gate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testkit/raw_connection.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/runtime/http_server.h"
#include "win-tarvo-server/runtime/server_routes.h"
#include "win-tarvo-server/runtime/server_run.h"
#include "win-tarvo-server/runtime/worker_test_support.h"

namespace quon {
namespace {

using testing_support::eventually;
using testing_support::TestEngine;
using testing_support::TestLoader;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

using Raw = testkit::RawConnection;
using testkit::answers_in;
using testkit::status_code;

// Sends a byte to each connection every 50 ms while it lives: clients that never finish.
class Trickle {
 public:
  Trickle(const std::vector<std::unique_ptr<Raw>>& conns, std::string byte)
      : thread_([this, &conns, byte] {
          while (!done_) {
            for (const auto& r : conns) r->send(byte);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~Trickle() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QETA_RELOAD");
    unsetenv("QETA_ALLOW_REMOTE_RELOAD");
    engine_ = std::make_shared<TestEngine>();
    set_batch_engine(engine_);
  }
  void TearDown() override {
    loader_.open();
    if (server_) {
      server_->stop();
      listener_.join();
    }
    if (starter_.valid()) starter_.wait();
    worker_.reset();
    set_batch_engine(nullptr);
  }
  // Serves the route groups as run_server registers them; `route_host` is the bind address
  // the reload routes are told about.
  void serve(const std::string& model, const std::string& route_host = "127.0.0.1",
             int32_t max_batch = 1) {
    worker_ = std::make_unique<InferenceWorker>(max_batch);
    server_ = std::make_unique<HttpServer>(limits_);
    if (keep_alive_seconds_ > 0) server_->set_keep_alive_timeout(keep_alive_seconds_);
    ServerConfig cfg;
    cfg.host = route_host;
    cfg.model = model;
    register_route_groups(*server_, *worker_, cfg);
    port_ = server_->bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(eventually([this] { return server_->is_running(); }));
    starter_ = std::async(std::launch::async, [this, model] { worker_->start(model); });
  }
  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    return c.Get(path.c_str());
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c.Post(path.c_str(), body, "application/json");
  }
  // The slowest of `n` status requests, each on a connection of its own; one that fails counts
  // as never answered.
  double slowest_health(int n) {
    double worst = 0;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto r = get("/health");
      worst = std::max(worst, r && r->status == 200 ? ms_since(t0) : 1e9);
    }
    return worst;
  }
  std::string status_of(const std::string& path) {
    auto r = get(path);
    return r ? json::parse(r->body)["status"].str : "<no reply>";
  }

  TestLoader loader_;
  std::shared_ptr<TestEngine> engine_;
  std::unique_ptr<InferenceWorker> worker_;
  testkit::TempDir home_{"server-http"};
  HttpLimits limits_;
  time_t keep_alive_seconds_ = 0;  // 0: the listener's default
  std::unique_ptr<HttpServer> server_;
  std::thread listener_;
  std::future<void> starter_;
  int port_ = 0;
};

TEST_F(Http, HealthGoesFromLoadingToReadyWhileRoutesAnswer) {
  serve("gate:/models/tiny-chat");
  loader_.wait_started(1);
  auto health = get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(health->body)["status"].str, "loading");
  EXPECT_EQ(json::parse(health->body)["model"].str, "");

  auto cap = get("/capability");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->body, "{\"model\":\"\",\"state\":\"loading\",\"tools\":true}");
  auto metrics = json::parse(get("/metrics")->body);
  EXPECT_EQ(metrics["capacity"].num, 1);
  EXPECT_EQ(metrics["queue_depth"].num, 0);
  EXPECT_EQ(metrics["active"].num, 0);
  EXPECT_EQ(metrics["slots_free"].num, 1);
  EXPECT_TRUE(metrics["cache"].is_object());
  EXPECT_TRUE(metrics["draft"]["enabled"].is_bool());
  EXPECT_EQ(get("/api/v1/models")->body,
            "{\"state\":\"loading\",\"max_instances\":1,\"multi_instance\":false,"
            "\"loaded_instances\":[]}");

  loader_.open();
  ASSERT_TRUE(eventually([this] { return status_of("/health") == "ready"; }));
  auto ready = get("/health");
  EXPECT_EQ(json::parse(ready->body)["model"].str, "tiny-chat");
  EXPECT_EQ(get("/api/status")->body, ready->body);
  EXPECT_EQ(get("/capability")->body,
            "{\"model\":\"tiny-chat\",\"state\":\"ready\",\"arch\":\"TestArch\","
            "\"model_type\":\"test\",\"context\":4096,\"quant_bits\":0,\"tools\":true}");
  EXPECT_EQ(get("/api/v1/models")->body,
            "{\"state\":\"ready\",\"max_instances\":1,\"multi_instance\":false,"
            "\"loaded_instances\":[{\"id\":\"tiny-chat\",\"state\":\"loaded\",\"generation\":1}]}");
  auto survey = json::parse(get("/v0/survey")->body);
  EXPECT_EQ(survey["device"].str, "apple-metal");
  EXPECT_EQ(survey["model"].str, "tiny-chat");
}

TEST_F(Http, FailedLoadIsReportedEscapedWithStatus200) {
  serve("bad:C:\\m\"q");
  starter_.wait();
  auto health = get("/health");
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(json::parse(health->body)["status"].str, "error");
  auto inst = get("/api/v1/models");
  EXPECT_NE(inst->body.find("\"last_error\":\"cannot load bad:C:\\\\m\\\"q\""), std::string::npos)
      << inst->body;
  EXPECT_EQ(json::parse(inst->body)["loaded_instances"].arr.size(), 0u);
}

TEST_F(Http, ModelIdIsEscapedAndUnknownMemoryReadsZero) {
  os::set_memory_figures_for_test(0, 0);
  serve("/models/we\"ird");
  starter_.wait();
  EXPECT_NE(get("/health")->body.find("\"model\":\"we\\\"ird\""), std::string::npos)
      << get("/health")->body;
  EXPECT_EQ(get("/v0/survey")->body,
            "{\"device\":\"apple-metal\",\"total_memory_bytes\":0,\"model\":\"we\\\"ird\","
            "\"capacity\":1}");
  os::clear_memory_figures_for_test();
}

TEST_F(Http, MetricsShowTheBatchCapacity) {
  serve("/models/a", "127.0.0.1", 4);
  starter_.wait();
  auto m = json::parse(get("/metrics")->body);
  EXPECT_EQ(m["capacity"].num, 4);
  EXPECT_EQ(m["slots_free"].num, 4);
}

TEST_F(Http, ReloadRoutesNeedTheSwitch) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0 ", true}, {"00", true}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("QETA_RELOAD", c.value, 1);
    } else {
      unsetenv("QETA_RELOAD");
    }
    EXPECT_EQ(reload_routes_enabled(), c.on) << (c.value ? c.value : "<unset>");
  }
}

TEST_F(Http, ReloadRoutesStayOffOnANonLoopbackBindUnlessAllowed) {
  setenv("QETA_RELOAD", "1", 1);
  serve("/models/a", "0.0.0.0");
  starter_.wait();
  EXPECT_EQ(post("/api/v1/models/reload", "{\"model\":\"/etc\"}")->status, 404);
  EXPECT_EQ(post("/api/v1/models/unload", "")->status, 404);
  EXPECT_TRUE(is_loopback_host("127.0.0.2"));
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_FALSE(is_loopback_host("10.0.0.1"));
  EXPECT_FALSE(is_loopback_host("127.0.0.1.example.com"));
  EXPECT_FALSE(is_loopback_host("0.0.0.0"));
}

TEST_F(Http, RemoteReloadCanBeAllowedExplicitly) {
  setenv("QETA_RELOAD", "1", 1);
  setenv("QETA_ALLOW_REMOTE_RELOAD", "1", 1);
  serve("/models/a", "0.0.0.0");
  starter_.wait();
  EXPECT_EQ(post("/api/v1/models/unload", "")->status, 200);
}

TEST_F(Http, ReloadBodyErrors) {
  setenv("QETA_RELOAD", "1", 1);
  serve("/models/a");
  starter_.wait();
  const char* missing[] = {
      "{}", "[]", "\"m\"", "{\"model\":5}", "{\"model\":\"\"}", "{\"model\":null}"};
  for (const char* body : missing) {
    auto r = post("/api/v1/models/reload", body);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, "{\"error\":\"missing required field: model\"}") << body;
  }
  auto bad = post("/api/v1/models/reload", "{\"model\":\"x");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body.rfind("{\"error\":\"bad JSON body: json: ", 0), 0u) << bad->body;
  EXPECT_NO_THROW(json::parse(bad->body));
  auto ok = post("/api/v1/models/reload", "{\"model\":\"/models/b\",\"extra\":1}");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"reloaded\":true,\"state\":\"ready\",\"generation\":2,\"error\":\"\"}");
  auto fail = post("/api/v1/models/reload", "{\"model\":\"bad:/nope\"}");
  EXPECT_EQ(fail->status, 500);
  EXPECT_EQ(fail->body,
            "{\"reloaded\":false,\"state\":\"error\",\"generation\":2,"
            "\"error\":\"cannot load bad:/nope\"}");
  auto unload = post("/api/v1/models/unload", "not json at all");
  EXPECT_EQ(unload->status, 200);
  EXPECT_EQ(unload->body,
            "{\"reloaded\":true,\"state\":\"not-loaded\",\"generation\":2,\"error\":\"\"}");
}

TEST_F(Http, ReloadDuringTheFirstLoadIsRefused) {
  setenv("QETA_RELOAD", "1", 1);
  serve("gate:/models/a");
  loader_.wait_started(1);
  auto r = post("/api/v1/models/reload", "{\"model\":\"/models/b\"}");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body,
            "{\"reloaded\":false,\"state\":\"loading\",\"generation\":0,"
            "\"error\":\"model is still loading; reload refused\"}");
}

TEST_F(Http, TwoConcurrentReloadsGiveOne200AndOne409) {
  setenv("QETA_RELOAD", "1", 1);
  serve("/models/a");
  starter_.wait();
  loader_.close();
  auto first = std::async(std::launch::async, [&] {
    return post("/api/v1/models/reload", "{\"model\":\"gate:/models/b\"}");
  });
  loader_.wait_started(2);
  auto second = post("/api/v1/models/reload", "{\"model\":\"/models/c\"}");
  EXPECT_EQ(second->status, 409);
  EXPECT_NE(second->body.find("another reload is already in progress"), std::string::npos);
  EXPECT_EQ(status_of("/health"), "loading");
  loader_.open();
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(get("/health")->body)["model"].str, "b");
}

TEST_F(Http, ReloadWaitsForAnOpenLeaseWhileHealthSaysUnloading) {
  setenv("QETA_RELOAD", "1", 1);
  serve("/models/a");
  starter_.wait();
  // Stands for a streamed reply that keeps its lease until the stream ends.
  StateLease stream_lease = worker_->acquire_state();
  ASSERT_TRUE(stream_lease);
  auto reload = std::async(std::launch::async, [&] {
    return post("/api/v1/models/reload", "{\"model\":\"/models/b\"}");
  });
  ASSERT_TRUE(eventually([this] { return status_of("/health") == "unloading"; }));
  EXPECT_EQ(reload.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(get("/capability")->body, "{\"model\":\"a\",\"state\":\"unloading\",\"tools\":true}");
  stream_lease.release();
  auto r = reload.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(status_of("/health"), "ready");
}

// curl -X POST sends neither Content-Length nor a chunked body: the body is empty, the reply
// comes at once and the connection stays usable for the next request.
TEST_F(Http, RequestsWithoutBodyFramingAreAnsweredAtOnce) {
  setenv("QETA_RELOAD", "1", 1);
  serve("/models/a");
  starter_.wait();
  const std::string curl = "curl -sS -X POST --max-time 20 -o /dev/null -w '%{http_code}' " +
                           std::string("http://127.0.0.1:") + std::to_string(port_) +
                           "/api/v1/models/unload > '" + (home_.path() / "curl.out").string() + "'";
  const auto t0 = Clock::now();
  ASSERT_EQ(std::system(curl.c_str()), 0) << curl;
  const double curl_ms = ms_since(t0);
  EXPECT_EQ(testkit::read_file(home_.path() / "curl.out"), "200");
  EXPECT_LT(curl_ms, 2000);
  EXPECT_EQ(status_of("/health"), "not-loaded");

  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"POST /api/v1/models/reload HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"POST /no/such/route HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"PUT /health HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"DELETE /health HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"POST /api/v1/models/reload HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", 400},
  };
  for (const Case& c : cases) {
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    const auto t1 = Clock::now();
    // The same request twice on one connection: nothing of the first is taken as a body.
    ASSERT_TRUE(raw.send(std::string(c.request) + c.request));
    const std::string got = raw.read_responses(2, 10000);
    EXPECT_LT(ms_since(t1), 2000) << c.request;
    EXPECT_EQ(status_code(got), c.status) << c.request << got;
    EXPECT_EQ(status_code(got.substr(got.find("HTTP/1.1", 1))), c.status) << got;
  }
}

// A body declared larger than the limit is refused as soon as its header is here, with the
// error object clients read, whether or not the client waits for a go-ahead; the connection
// then ends cleanly, so the client reads the answer even while it is still sending. A request
// whose handler throws is answered without the library's header that would carry the text.
TEST_F(Http, OversizedBodiesAre413AtOnceAndNoExceptionReachesAHeader) {
  server_ = std::make_unique<HttpServer>(limits_);
  server_->gate_requests("127.0.0.1");
  server_->Get("/throws", [](const httplib::Request&, httplib::Response&) {
    throw std::runtime_error("a \"quoted\" failure");
  });
  port_ = server_->bind("127.0.0.1", 0);
  ASSERT_GT(port_, 0);
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  ASSERT_TRUE(eventually([this] { return server_->is_running(); }));
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kMaxRequestBodyBytes + 1) + "\r\n";
  for (const std::string& request :
       {head + "\r\n" + std::string(256 << 10, ' '), head + "Expect: 100-continue\r\n\r\n"}) {
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    const auto t0 = Clock::now();
    ASSERT_TRUE(raw.send(request));
    const std::string got = raw.read_responses(1, 10000);
    EXPECT_LT(ms_since(t0), 2000);
    ASSERT_EQ(status_code(got), 413) << got;
    ASSERT_NE(got.find("\r\nContent-Length: "), std::string::npos) << got;
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    json::Value v = json::parse(body);
    EXPECT_EQ(v["error"]["code"].str, "payload_too_large") << body;
    EXPECT_NE(v["error"]["message"].str.find("67108865"), std::string::npos) << body;
    EXPECT_TRUE(raw.closed_within(5000));
  }
  auto thrown = get("/throws");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  for (const auto& [name, value] : thrown->headers) {
    EXPECT_EQ(name.find("EXCEPTION"), std::string::npos) << name << ": " << value;
  }
  EXPECT_EQ(json::parse(thrown->body)["error"]["message"].str, "a \"quoted\" failure");
}

// Connections that trickle their header, and kept-alive connections that say nothing, hold no
// worker: a fresh status request is answered as if they were not there.
TEST_F(Http, SlowHeadersAndIdleConnectionsLeaveHealthAnswering) {
  serve("/models/a");
  starter_.wait();
  constexpr int kSlow = 200, kIdle = 200;
  std::vector<std::unique_ptr<Raw>> slow, idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(idle.back()->send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(status_code(idle.back()->read_responses(1, 5000)), 200);
  }
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(slow.back()->send("GET /health HTTP/1.1\r\nHost: a\r\n"));
  }
  double worst = 0;
  {
    const Trickle trickle(slow, "X");
    worst = slowest_health(20);
  }
  std::printf("[ figure ] slowest of 20 /health beside %d slow and %d idle connections: %.1f ms\n",
              kSlow, kIdle, worst);
  EXPECT_LT(worst, 2000);
}

TEST_F(Http, SilentAndIdleConnectionsAreClosedAfterTheirTimeOuts) {
  limits_.header_timeout = std::chrono::milliseconds(300);
  keep_alive_seconds_ = 1;
  serve("/models/a");
  starter_.wait();
  Raw partial(port_), silent(port_), idle(port_);
  ASSERT_TRUE(partial.send("GET /health HTTP/1.1\r\nHost:"));
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(status_code(idle.read_responses(1, 5000)), 200);
  const auto t0 = Clock::now();
  EXPECT_TRUE(partial.closed_within(5000));
  EXPECT_TRUE(silent.closed_within(5000));
  EXPECT_LT(ms_since(t0), 900);
  EXPECT_TRUE(idle.closed_within(5000));
  EXPECT_GT(ms_since(t0), 700);
}

TEST_F(Http, IdleConnectionsAreShedFirstWhenTooManyWait) {
  limits_.max_waiting_connections = 6;
  serve("/models/a");
  starter_.wait();
  std::vector<std::unique_ptr<Raw>> idle, partial;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(idle.back()->send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(status_code(idle.back()->read_responses(1, 5000)), 200);
  }
  for (int i = 0; i < 4; ++i) {
    partial.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(partial.back()->send("GET /health HTTP/1.1\r\n"));
  }
  // Eight wait where six may: the two oldest idle connections go, every partial one stays.
  EXPECT_TRUE(idle[0]->closed_within(3000));
  EXPECT_TRUE(idle[1]->closed_within(3000));
  EXPECT_FALSE(idle[2]->closed_within(200));
  for (auto& p : partial) {
    ASSERT_TRUE(p->send("Host: a\r\n\r\n"));
    EXPECT_EQ(status_code(p->read_responses(1, 5000)), 200);
  }
}

TEST_F(Http, PipelinedRequestsAndAnOversizedHeader) {
  limits_.max_header_bytes = 2048;
  serve("/models/a");
  starter_.wait();
  Raw pipelined(port_);
  ASSERT_TRUE(pipelined.send(
      "GET /health HTTP/1.1\r\nHost: a\r\n\r\nGET /capability HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string got = pipelined.read_responses(3, 5000);
  EXPECT_EQ(status_code(got), 200) << got;
  EXPECT_NE(got.find("\"tools\":true"), std::string::npos) << got;
  EXPECT_TRUE(pipelined.closed_within(3000));

  Raw huge(port_);
  ASSERT_TRUE(huge.send("GET /health HTTP/1.1\r\nX-Pad: " + std::string(4096, 'p')));
  EXPECT_EQ(status_code(huge.read_responses(1, 5000)), 431);
}

// Bodies that trickle in, a byte at a time, wait without a worker, so status requests are
// answered at once however many there are; each is closed once its deadline, counted from the
// end of its header however many bytes still come, has passed.
TEST_F(Http, SlowBodiesHoldNoWorkerAndEndAtTheirDeadline) {
  limits_.body_timeout = std::chrono::milliseconds(2000);
  serve("/models/a");
  starter_.wait();
  constexpr int kSlow = 300;  // more than the workers
  std::vector<std::unique_ptr<Raw>> slow;
  const auto first_head = Clock::now();
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(slow.back()->send(
        "POST /no/such/route HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nx"));
  }
  const auto last_head = Clock::now();
  double worst = 0, all_closed = 0;
  int closed = 0;
  {
    const Trickle trickle(slow, "x");
    worst = slowest_health(10);
    for (auto& r : slow) closed += r->closed_within(15000) ? 1 : 0;
    all_closed = ms_since(first_head);
  }
  std::printf(
      "[ figure ] slowest of 10 /health beside %d slow bodies: %.1f ms; all closed %.0f ms "
      "after the first header (deadline 2000 ms)\n",
      kSlow, worst, all_closed);
  EXPECT_LT(worst, 2000);
  EXPECT_EQ(closed, kSlow);
  // None closes before its deadline, and the last soon after its own.
  EXPECT_GE(all_closed, 2000);
  EXPECT_LT(ms_since(last_head), 12000);
}

// Every framing of a body that two readers could read two ways is refused at once with the
// error object, and nothing after it on the connection is read as a request: the status
// request sent behind each is never answered.
TEST_F(Http, AmbiguousFramingIs400AtOnceAndEndsTheConnection) {
  serve("/models/a");
  starter_.wait();
  const std::string post = "POST /no/such/route HTTP/1.1\r\nHost: a\r\n";
  const std::string body25(25, 'b');
  struct Case {
    std::string request;
    const char* message;
  } cases[] = {
      {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {post + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}", "two different Content-Length"},
      {post + "Content-Length: +25\r\n\r\n" + body25, "not a decimal number (+25)"},
      {post + "Content-Length: 25abc\r\n\r\n" + body25, "not a decimal number (25abc)"},
      {post + "Content-Length: -5\r\n\r\n", "not a decimal number (-5)"},
      {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "not a hexadecimal number"},
      {post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX: y\r\n\r\n", "trailer"},
      {post + "Content-Length : 2\r\n\r\n{}", "not a name, a colon and a value"},
      {"FOO / HTTP/1.1\r\nHost: a\r\n\r\n", "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    const auto t0 = Clock::now();
    ASSERT_TRUE(raw.send(c.request + "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string got = raw.read_responses(2, 10000);
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_EQ(status_code(got), 400) << got;
    EXPECT_EQ(answers_in(got), 1) << got;
    const size_t at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << got;
    json::Value e = json::parse(got.substr(at + 4));
    EXPECT_EQ(e["error"]["type"].str, "invalid_request_error") << got;
    EXPECT_NE(e["error"]["message"].str.find(c.message), std::string::npos) << got;
    EXPECT_TRUE(raw.closed_within(3000));
  }
}

// A client may shut its sending side once its request is out: the answer still comes, to each
// pipelined request too, and only then does the connection end. A request cut short by the
// shutdown is not answered.
TEST_F(Http, AHalfClosedConnectionIsAnswered) {
  serve("/models/a");
  starter_.wait();
  const std::string health = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string request;
    int answers;
    int status;
  } cases[] = {
      {health, 1, 200},
      {health + "GET /capability HTTP/1.1\r\nHost: a\r\n\r\n", 2, 200},
      {"POST /no/such/route HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       1, 404},
      {"POST /no/such/route HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n{}", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Raw raw(port_);
    ASSERT_TRUE(raw.send(c.request));
    raw.shut_write();
    const std::string got = raw.read_responses(c.answers + 1, 10000);
    EXPECT_EQ(answers_in(got), c.answers) << got;
    if (c.answers > 0) EXPECT_EQ(status_code(got), c.status) << got;
    EXPECT_TRUE(raw.closed_within(3000));
  }
}

// The listener gives the go-ahead itself, once, and holds the body like any other; a chunked
// body that comes in pieces is read whole, and the request after it on the connection served.
TEST_F(Http, AGoAheadComesOnceAndBodiesArriveInPieces) {
  serve("/models/a");
  starter_.wait();
  Raw asking(port_);
  ASSERT_TRUE(
      asking.send("POST /no/such/route HTTP/1.1\r\nHost: a\r\nExpect: "
                  "100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(asking.read_responses(1, 5000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(asking.send("{}"));
  const std::string answer = asking.read_responses(1, 5000);
  EXPECT_EQ(status_code(answer), 404) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;

  Raw pieces(port_);
  ASSERT_TRUE(pieces.send(
      "POST /no/such/route HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
  ASSERT_TRUE(pieces.send("lo\r\n1"));
  ASSERT_TRUE(pieces.send("\r\n!\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string got = pieces.read_responses(2, 5000);
  EXPECT_EQ(status_code(got), 404) << got;
  const size_t second = got.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_EQ(status_code(got.substr(second)), 200) << got;
}

// The body a request declares is its own even where the library reads none (a GET's): what it
// holds is never answered as a request, and the next request on the connection is.
TEST_F(Http, ABodyThatIsNotReadIsNotTakenForARequest) {
  serve("/models/a");
  starter_.wait();
  const std::string hidden = "GET /capability HTTP/1.1\r\nHost: a\r\n\r\n";
  Raw raw(port_);
  ASSERT_TRUE(raw.send(
      "GET /health HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(hidden.size()) +
      "\r\n\r\n" + hidden + "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Answered in order: a hidden request answered would be the second answer.
  const std::string got = raw.read_responses(2, 5000);
  EXPECT_EQ(answers_in(got), 2) << got;
  EXPECT_EQ(got.find("\"tools\""), std::string::npos) << got;
}

// Without SO_REUSEPORT a second listener on the same port fails instead of sharing it.
TEST_F(Http, ASecondServerCannotBindAPortInUse) {
  serve("/models/a");
  HttpServer second;
  EXPECT_EQ(second.bind("127.0.0.1", port_), -1);
  EXPECT_EQ(second.bind("127.0.0.1", 70000), -1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/health")->status, 200);
}

}  // namespace
}  // namespace quon
