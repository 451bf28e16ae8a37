// Detection and the served-model readers against stand-in runtime tools on a private PATH and
// loopback servers on the well-known ports, reached through the real `curl`. Every case skips
// when one of those ports is already taken on this machine.
#include "vesk/provider/mlx/detect.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "testkit/ports.h"
#include "testkit/temp_home.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/provider/mlx/discover.h"
#include "vesk/raziduvo/config.h"

namespace vesk::provider::mlx::config {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A loopback HTTP server on a fixed port answering chosen GET routes; others get 404.
class PortFake {
 public:
  bool bind(int port) {
    // The library's default would add SO_REUSEPORT, letting a second process share the port.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server_.bind_to_port("127.0.0.1", port)) return false;
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // A silent server takes the request and never answers while it stays silent.
      quiet_.wait(lock, [this] { return !silent_ || closing_; });
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
      } else {
        res.set_content(it->second, "application/json");
      }
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  void answer(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    routes_[path] = body;
  }
  void clear() {
    std::lock_guard lock(mu_);
    routes_.clear();
    silent_ = false;
    quiet_.notify_all();
  }
  void silence() {
    std::lock_guard lock(mu_);
    silent_ = true;
  }
  ~PortFake() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      quiet_.notify_all();
    }
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable quiet_;
  bool silent_ = false;
  bool closing_ = false;
  std::map<std::string, std::string> routes_;
};

const std::string kListed = R"({"object":"list","data":[{"id":"qwen3-8b"},{"x":1},{"id":"b"}]})";
const std::string kTags = R"({"models":[{"name":"llama3:8b"}]})";

// Holds every well-known port for the whole case, so nothing else on the machine answers, and
// a PATH of stand-in tools plus the real `curl`.
class DetectTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto curl = find_on_path("curl");
    if (!curl) GTEST_SKIP() << "curl is not installed";
    // Cases of this suite run in parallel processes and take turns on the ports (the longest,
    // with silent servers, holds them some 15 s); anything holding one for longer is not ours.
    int busy = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((busy = claim_ports()) != 0 && std::chrono::steady_clock::now() < deadline) {
      ports_.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + std::rand() % 100));
    }
    if (busy != 0) GTEST_SKIP() << "port " << busy << " is busy on this machine";
    fs::create_symlink(*curl, bin_.path() / "curl");
    // `which` finds the stand-in tools on the private PATH, as the LM Studio check needs.
    if (auto which = find_on_path("which")) fs::create_symlink(*which, bin_.path() / "which");
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
    ::setenv("PATH", bin_.path().c_str(), 1);
    restore_path_ = true;
  }
  void TearDown() override {
    if (restore_path_) ::setenv("PATH", old_path_.c_str(), 1);
  }
  // 0 when all five ports are held, else the first that was busy.
  int claim_ports() {
    for (int port : {1234, 8000, 8080, 8765, 11434}) {
      auto fake = std::make_unique<PortFake>();
      if (!fake->bind(port)) return port;
      ports_[port] = std::move(fake);
    }
    return 0;
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path p = bin_.path() / name;
    testkit::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  PortFake& port(int p) { return *ports_.at(p); }

  testkit::LocalServerPortsLock ports_lock_;
  testkit::TempHome home_;
  testkit::TempDir bin_;
  std::map<int, std::unique_ptr<PortFake>> ports_;
  std::string old_path_;
  bool restore_path_ = false;
};

const DetectedRuntime kOllama{"auto", std::string("ollama"), 11434, false};
const DetectedRuntime kLlama{"openai_compat", std::nullopt, 8080, false};

TEST_F(DetectTest, NothingFound) { EXPECT_EQ(detect::probe::stack::probe(), std::nullopt); }

TEST_F(DetectTest, InstalledLmStudioWinsOverEverything) {
  script("lms", "[ \"$1\" = version ]\n");
  script("ollama", "exit 0\n");
  port(8765).answer("/v1/models", kListed);
  EXPECT_EQ(detect::probe::stack::probe(), (DetectedRuntime{"lmstudio", std::nullopt, 1234, true}));
}

TEST_F(DetectTest, ConfiguredLmsBinCounts) {
  const fs::path tool = home_.path() / "tools" / "lms";
  testkit::write_file(tool, "#!/bin/sh\n[ \"$1\" = version ]\n");
  ::chmod(tool.c_str(), 0755);
  testkit::write_file(home_.path() / ".vesk" / "model-roots.toml", "lms_bin = \"~/tools/lms\"\n");
  model_catalog::roots::invalidate();
  EXPECT_TRUE(lms::lms_on_path());
  EXPECT_EQ(detect::probe::stack::probe(), (DetectedRuntime{"lmstudio", std::nullopt, 1234, true}));
}

TEST_F(DetectTest, InstalledProgramsBeforeServers) {
  struct Case {
    const char* what;
    std::function<void(DetectTest&)> setup;
    std::optional<DetectedRuntime> want;
  } cases[] = {
      {"ollama ps only", [](DetectTest& t) { t.script("ollama", "[ \"$1\" = ps ]\n"); }, kOllama},
      {"ollama before a server on 8000",
       [](DetectTest& t) {
         t.script("ollama", "[ \"$1\" = --version ]\n");
         t.port(8000).answer("/v1/models", kListed);
       },
       kOllama},
      {"llama-server -h", [](DetectTest& t) { t.script("llama-server", "[ \"$1\" = -h ]\n"); },
       kLlama},
      {"llama-cpp", [](DetectTest& t) { t.script("llama-cpp", "[ \"$1\" = --version ]\n"); },
       kLlama},
      {"failing tools count as absent",
       [](DetectTest& t) {
         t.script("lms", "exit 1\n");
         t.script("ollama", "exit 3\n");
         t.script("llama-server", "exit 1\n");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* tool : {"lms", "ollama", "llama-server", "llama-cpp"}) {
      fs::remove(bin_.path() / tool);
    }
    for (auto& [p, fake] : ports_) fake->clear();
    c.setup(*this);
    EXPECT_EQ(detect::probe::stack::probe(), c.want);
  }
}

TEST_F(DetectTest, ServersOnWellKnownPorts) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> answers;  // port, /v1/models body
    std::optional<DetectedRuntime> want;
  } cases[] = {
      {"8000", {{8000, kListed}}, DetectedRuntime{"openai_compat", std::nullopt, 8000, false}},
      {"8765", {{8765, kListed}}, DetectedRuntime{"mlx_tarvo", std::nullopt, 8765, false}},
      {"1234 before 8000",
       {{8000, kListed}, {1234, kListed}},
       DetectedRuntime{"lmstudio", std::nullopt, 1234, false}},
      {"8080 before 1234", {{1234, kListed}, {8080, kListed}}, kLlama},
      {"8080 with an empty data list but models", {{8080, R"({"data":[],"models":[1]})"}}, kLlama},
      {"an empty list is no server", {{8765, R"({"data":[]})"}}, std::nullopt},
      {"not JSON", {{8000, "<html>"}}, std::nullopt},
      {"Ollama's OpenAI-style list", {{11434, kListed}}, kOllama},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& [p, fake] : ports_) fake->clear();
    for (const auto& [p, body] : c.answers) port(p).answer("/v1/models", body);
    EXPECT_EQ(detect::probe::stack::probe(), c.want);
  }
}

// The same checks asked one after another, in the order the probe must keep.
std::optional<DetectedRuntime> one_after_another() {
  if (detect::lms_available()) return DetectedRuntime{"lmstudio", std::nullopt, 1234, true};
  if (detect::ollama::ollama_available()) return kOllama;
  if (detect::llama::llama_cpp_on_path()) return kLlama;
  if (detect::openai::openai_models_up(8080)) return kLlama;
  if (auto found = detect::probe::openai_ports::probe_openai_ports()) return found;
  if (detect::ollama::ollama_http_up()) return kOllama;
  return std::nullopt;
}

// Servers that take a request and never answer hold each check for its whole 2 s limit; one
// after another that is up to 14 s, side by side one limit.
TEST_F(DetectTest, SilentServersCostOneTimeOut) {
  struct Answer {
    int port;
    std::string path, body;
  };
  struct Case {
    const char* what;
    std::vector<Answer> answers;  // every other port is silent
    bool ollama_installed;
    std::optional<DetectedRuntime> want;
  } cases[] = {
      {"nothing answers", {}, false, std::nullopt},
      {"only Ollama", {{11434, "/api/tags", kTags}}, false, kOllama},
      {"only 8765",
       {{8765, "/v1/models", kListed}},
       false,
       DetectedRuntime{"mlx_tarvo", std::nullopt, 8765, false}},
      {"several",
       {{8765, "/v1/models", kListed}, {8000, "/v1/models", kListed}, {11434, "/api/tags", kTags}},
       false,
       DetectedRuntime{"openai_compat", std::nullopt, 8000, false}},
      {"several, Ollama installed", {{8765, "/v1/models", kListed}}, true, kOllama},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& [p, fake] : ports_) fake->clear();
    fs::remove(bin_.path() / "ollama");
    if (c.ollama_installed) script("ollama", "exit 0\n");
    for (const Answer& a : c.answers) port(a.port).answer(a.path, a.body);
    // With the other ports answering 404 at once, asked check by check.
    EXPECT_EQ(one_after_another(), c.want);

    for (auto& [p, fake] : ports_) {
      if (std::none_of(c.answers.begin(), c.answers.end(),
                       [p = p](const Answer& a) { return a.port == p; })) {
        fake->silence();
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(detect::probe::stack::probe(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }

  // The default-model discovery asks its two servers (3 s each) side by side as well.
  for (auto& [p, fake] : ports_) {
    fake->clear();
    fake->silence();
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(discover::default_::discover_default_model_id(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5500));
}

TEST_F(DetectTest, OllamaTagsAnswer) {
  port(11434).answer("/api/tags", kTags);
  EXPECT_TRUE(detect::ollama::ollama_has_models());
  EXPECT_EQ(detect::probe::stack::probe(), kOllama);
  port(11434).answer("/api/tags", R"({"models":[]})");
  EXPECT_FALSE(detect::ollama::ollama_has_models());
}

TEST_F(DetectTest, ServedIds) {
  port(8765).answer("/v1/models", kListed);
  EXPECT_EQ(discover::served::mlx_tarvo_served_ids(), (std::vector<std::string>{"qwen3-8b", "b"}));
  port(8000).answer("/v1/models", R"({"models":[{"id":"x"}]})");
  EXPECT_TRUE(discover::served::openai_compat_served_ids(8000).empty());
  port(1234).answer("/v1/models", R"({"data":[{"id":"live"}]})");
  EXPECT_EQ(discover::lmstudio::discover_lmstudio_model_id(), "live");
}

TEST_F(DetectTest, DefaultModelOrder) {
  EXPECT_EQ(discover::default_::discover_default_model_id(), std::nullopt);
  port(11434).answer("/api/tags", kTags);
  EXPECT_EQ(discover::default_::discover_default_model_id(), "llama3:8b");
  port(8765).answer("/v1/models", kListed);
  EXPECT_EQ(discover::default_::discover_default_model_id(), "qwen3-8b");

  // The staging lifecycle's served slot wins even while the inference server serves another.
  const fs::path root = home_.path() / "stage";
  const fs::path weights = home_.path() / "weights";
  fs::create_directories(weights);
  fs::create_directories(root / "3_final" / "_auto");
  fs::create_directory_symlink(weights, root / "3_final" / "_auto" / "active");
  testkit::write_file(root / "raziduvo.toml", "enabled = true\n");
  ::setenv("VESK_RAZIDUVO_ROOT", root.c_str(), 1);
  raziduvo::config::invalidate::invalidate();  // the staging state is cached per process
  EXPECT_EQ(discover::default_::discover_default_model_id(),
            (root / "3_final" / "_auto" / "active").string());
  ::unsetenv("VESK_RAZIDUVO_ROOT");
}

}  // namespace
}  // namespace vesk::provider::mlx::config
