// The status, instance and reload routes over real HTTP on a loopback port, against a worker
// whose model load is held at a gate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/runtime/server_routes.h"
#include "win-tarvo-server/runtime/server_run.h"
#include "win-tarvo-server/runtime/worker_test_support.h"

namespace quon {
namespace {

using testing_support::eventually;
using testing_support::TestEngine;
using testing_support::TestLoader;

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
    server_ = std::make_unique<httplib::Server>();
    configure_http_server(*server_);
    ServerConfig cfg;
    cfg.host = route_host;
    cfg.model = model;
    register_route_groups(*server_, *worker_, cfg);
    port_ = server_->bind_to_any_port("127.0.0.1");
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
  std::string status_of(const std::string& path) {
    auto r = get(path);
    return r ? json::parse(r->body)["status"].str : "<no reply>";
  }

  TestLoader loader_;
  std::shared_ptr<TestEngine> engine_;
  std::unique_ptr<InferenceWorker> worker_;
  std::unique_ptr<httplib::Server> server_;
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

}  // namespace
}  // namespace quon
