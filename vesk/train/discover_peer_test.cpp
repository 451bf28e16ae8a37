// The model and dataset listings: the served models of the real inference server, the staging
// lanes' model folders, and the Hub paths against Debian's nginx over a static tree (with a
// scripted peer for the search and the error answers nginx never gives).
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "vesk/train/commands.h"
#include "vesk/train/test_env.h"
#include "vesk/util/rt/process.h"

namespace vesk::train {
namespace {

namespace fs = std::filesystem;
using testing::TrainEnv;

// Lays out the smallest model folder for the lane scan: a config.json beside one weights file,
// whose name decides whether the folder is listed.
void model_dir(const fs::path& dir, const char* weights = "w.npz") {
  testkit::write_file(dir / "config.json", "{}");
  testkit::write_file(dir / weights, "x");
}

// Runs the command and returns what it printed. Without a result pointer a failure fails the test
// at once; with one, the outcome is handed to the caller, who can then check an expected error.
std::string models(const std::optional<std::string>& source, const std::optional<std::string>& query,
                   Result<void>* result = nullptr) {
  std::ostringstream out;
  auto r = models::run(source, query, out);
  if (result) *result = r;
  EXPECT_TRUE(result || r) << r.error().message();
  return out.str();
}

// The script prints nothing when the connection succeeds. When it is refused, Python's traceback
// reaches the output through 2>&1, so empty output means the port is open.
bool port_open(int port) {
  return testkit::run_shell("/usr/bin/python3 -c 'import socket,sys; socket.create_connection("
                            "(\"127.0.0.1\", int(sys.argv[1])), 1)' " +
                            std::to_string(port) + " 2>&1") == "";
}

TEST(TrainModels, ServedAndLaneModelsSortedDedupedFiltered) {
  TrainEnv env;
  const fs::path bin = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
  if (!fs::exists(bin)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
  const fs::path served = env.staging / "1_base" / "Qwen3-Tiny";
  if (!testkit::write_tiny_checkpoint(served)) GTEST_SKIP() << "the checkpoint generator is missing";
  model_dir(env.staging / "2_test" / "cand");
  model_dir(env.staging / "2_test" / "other", "w.safetensors");
  // The link target is relative to cand, so it leads to 2_test/other. The listing joins it on
  // without normalising, which is why cand/../other and other are both expected below as separate
  // lines.
  fs::create_directory_symlink("../other", env.staging / "2_test" / "cand" / "active");
  // A folder holding only weights.bin must not be listed; it is missing from the expected lines.
  model_dir(env.staging / "2_test" / "bin-only", "weights.bin");
  fs::create_directories(env.staging / "3_final");

  // The port is chosen before the server exists, so the first listing and the later server agree
  // on the address while nothing answers yet.
  const int port = testkit::free_port();
  testkit::ScopedEnv mlx_port("VESK_MLX_PORT", std::to_string(port).c_str());
  testkit::ScopedEnv mlx_host("VESK_MLX_HOST", "127.0.0.1");
  // Nothing listens yet: only the lanes.
  const std::string lanes_only = models(std::nullopt, std::nullopt);
  const std::string c = (env.staging / "2_test" / "cand").string();
  const std::string lane_lines = "  [raziduvo:1_base] " + served.string() + "\n" +
                                 "  [raziduvo:2_test] " + c + "\n" +
                                 "  [raziduvo:2_test] " + c + "/../other\n" +
                                 "  [raziduvo:2_test] " + (env.staging / "2_test" / "other").string() + "\n";
  EXPECT_EQ(lanes_only, "train models (on-device):\n" + lane_lines);

  rt::Command cmd{.argv = {bin.string(), "--model", served.string(), "--port", std::to_string(port)}};
  cmd.cwd = env.home.path();
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto child = rt::Child::spawn(cmd);
  ASSERT_TRUE(child);
  std::string listing;
  // Starting the server and loading the checkpoint takes time, so the listing is repeated for up
  // to 120 seconds until a served model shows. The last listing is kept for the exact comparison
  // below.
  ASSERT_TRUE(testkit::eventually(
      [&] {
        listing = models("on-device", std::nullopt);
        return listing.find("[mlx-tarvo]") != std::string::npos;
      },
      std::chrono::seconds(120)));
  // The expected id is read from the server itself, so the test does not depend on how the server
  // names its model.
  const auto reply = nlohmann::json::parse(testkit::run_shell(
      "curl -sS http://127.0.0.1:" + std::to_string(port) + "/v1/models"));
  const std::string id = reply["data"][0]["id"];
  // Sources sort byte-wise: "mlx-tarvo" before the "raziduvo:" lanes.
  EXPECT_EQ(listing, "train models (on-device):\n  [mlx-tarvo] " + id + "\n" + lane_lines);
  // Only the source labels of the lanes contain this word, so the match also proves that the
  // filter looks at the source and ignores case.
  EXPECT_EQ(models(std::nullopt, "RAZIDUVO"), "train models (on-device):\n" + lane_lines);
  EXPECT_EQ(models(std::nullopt, "OTHER"),
            "train models (on-device):\n  [raziduvo:2_test] " + c + "/../other\n" +
                "  [raziduvo:2_test] " + (env.staging / "2_test" / "other").string() + "\n");
  EXPECT_EQ(models(std::nullopt, "no-such-model"), "train models: (none)\n");
  // The server must be gone before the last check, which expects an empty listing; its model would
  // otherwise still appear.
  child->kill_and_reap();

  // Staging switched off: no lane models either.
  testkit::ScopedEnv off("VESK_RAZIDUVO_ENABLED", "0");
  EXPECT_EQ(models(std::nullopt, std::nullopt), "train models: (none)\n");
}

// Serves a small static copy of the Hub's API paths through nginx on a free local port, for as
// long as one test runs.
class TrainHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    const std::string d = dir_.path().string();
    // Of these four files README.md is the one that does not count as a model file, hence the 3 in
    // the expected output.
    testkit::write_file(dir_.path() / "www/api/models/org/repo",
                        R"({"id":"org/repo","siblings":[{"rfilename":"config.json"},)"
                        R"({"rfilename":"README.md"},{"rfilename":"model.safetensors"},)"
                        R"({"rfilename":"tokenizer.json"}]})");
    testkit::write_file(dir_.path() / "www/api/models/org/readme-only",
                        R"({"siblings":[{"rfilename":"README.md"}]})");
    port_ = testkit::free_port();
    // When started as root, nginx would switch its workers to an unprivileged account that may not
    // be able to read the temporary directory, so user root is set in that case. The pid file,
    // logs and temp paths also stay inside that directory, away from the system's own.
    const std::string conf =
        std::string(::geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\nerror_log " +
        d + "/error.log;\npid " + d + "/nginx.pid;\nevents {}\nhttp {\n  client_body_temp_path " +
        d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n  fastcgi_temp_path " + d +
        "/tmp;\n  access_log off;\n  default_type application/json;\n  server {\n    listen "
        "127.0.0.1:" + std::to_string(port_) + ";\n    root " + d +
        "/www;\n    location = /api/models/org/moved {\n      return 301 /api/models/org/repo;\n"
        "    }\n  }\n}\n";
    testkit::write_file(dir_.path() / "nginx.conf", conf);
    fs::create_directories(dir_.path() / "tmp");
    // With daemon off nginx stays in the foreground, so the spawned child is the nginx master that
    // TearDown kills. The -e option sends errors to the test's log even before the configuration
    // is read.
    rt::Command cmd{.argv = {"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c",
                             d + "/nginx.conf", "-g", "daemon off;"}};
    cmd.out = rt::Stdio::Null;
    cmd.err = rt::Stdio::Null;
    auto child = rt::Child::spawn(cmd);
    ASSERT_TRUE(child);
    child_.emplace(std::move(*child));
    // A test may only send requests once the port accepts connections. If that never happens,
    // nginx's own log explains why.
    ASSERT_TRUE(testkit::eventually([&] { return port_open(port_); }))
        << testkit::read_file(dir_.path() / "error.log");
  }
  void TearDown() override {
    // child_ is empty when SetUp skipped or failed before the spawn, and TearDown still runs then.
    if (child_) child_->kill_and_reap();
  }

  TrainEnv env_;
  testkit::TempDir dir_;
  int port_ = 0;
  std::optional<rt::Child> child_;
};

TEST_F(TrainHub, RepositoryChecksAndSearch) {
  testkit::ScopedEnv base("VESK_HF_BASE_URL", ("http://127.0.0.1:" + std::to_string(port_)).c_str());
  EXPECT_EQ(models("hf", "org/repo"), "hf org/repo: ok (3 model files)\n");
  // nginx answers this path with a 301 to org/repo. The redirect is followed, while the output
  // keeps the name that was asked for.
  EXPECT_EQ(models("huggingface", "org/moved"), "hf org/moved: ok (3 model files)\n");
  struct Case {
    const char* repo;
    const char* message;
  };
  const Case cases[] = {
      {"org/missing", "hf org/missing: HF api org/missing: HTTP status 404"},
      {"org/readme-only", "hf org/readme-only: org/readme-only: no model files found"},
  };
  for (const auto& c : cases) {
    Result<void> r;
    // A failed check must print nothing; its text travels only in the returned error.
    EXPECT_EQ(models("hf", c.repo, &r), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(models("hf", std::nullopt),
            "train models --source hf\n"
            "  pass --query org/repo to validate a repo, or --query <text> to search.\n"
            "  raziduvo update lists files of a known repo; it cannot browse HF unaided.\n");

  // The search, against a scripted peer.
  testkit::ScriptedPeer hub;
  // From here on requests go to the scripted peer, as this value replaces the nginx address for
  // the rest of the test.
  testkit::ScopedEnv peer("VESK_HF_BASE_URL", hub.url("").c_str());
  // The middle element has no id and has to be skipped without ending the list.
  hub.push_reply(testkit::Reply::whole(200, R"([{"id":"Qwen/Coder-2.5"},{"x":1},{"id":"a/b"}])"));
  EXPECT_EQ(models("hf", "qwen 2.5/coder"), "hf search qwen 2.5/coder:\n  Qwen/Coder-2.5\n  a/b\n");
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].path, "/api/models");
  // The space arrives as %20 and the slash as %2F, so neither can split the query string.
  EXPECT_EQ(hub.requests()[0].query, "search=qwen%202.5%2Fcoder&limit=20");
  EXPECT_FALSE(hub.requests()[0].has_header("authorization"));
  hub.push_reply(testkit::Reply::whole(200, "[]"));
  EXPECT_EQ(models("hf", "llama"), "hf search llama: (no hits)\n");
  hub.push_reply(testkit::Reply::whole(200, "{}"));
  // The slash alone would mean a repository check; the space turns it into a search, and an object
  // in place of an array reads as no hits.
  EXPECT_EQ(models("hf", "org/repo x"), "hf search org/repo x: (no hits)\n");
  struct Bad {
    testkit::Reply reply;
    const char* message;
  };
  // Messages are compared by prefix, because the JSON case continues with the parser's own
  // wording.
  const Bad bad[] = {
      {testkit::Reply::whole(500, "oops"), "HF search: HTTP status 500"},
      {testkit::Reply::whole(200, "<html>"), "HF search: bad json: "},
  };
  for (const auto& b : bad) {
    hub.push_reply(b.reply);
    Result<void> r;
    EXPECT_EQ(models("hf", "llama", &r), "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(b.message)) << r.error().message();
  }
  EXPECT_EQ(models::huggingface::urlencoding_lite("a-b.c_d~e/é"), "a-b.c_d~e%2F%C3%A9");
}

TEST(TrainDatasets, LaneAndRootDatasets) {
  TrainEnv env;
  // Switching staging off hides lane models but not lane datasets: the lane folders below are
  // still expected in the output.
  testkit::ScopedEnv off("VESK_RAZIDUVO_ENABLED", "0");
  std::ostringstream none;
  datasets::run(none);
  EXPECT_EQ(none.str(), "train datasets: (none)\n");
  const fs::path oldchats = env.staging / "2_test" / "_data-oldchats";
  // An empty folder is listed here purely for its _data prefix, with no for both files.
  fs::create_directories(oldchats);
  const fs::path sft = env.staging / "1_base" / "sft";
  testkit::write_file(sft / "train.jsonl", "{}\n");
  // The file exists but is empty, so it must be reported as valid.jsonl=no.
  testkit::write_file(sft / "valid.jsonl", "");
  // Neither the name nor the contents mark this folder as a dataset, so it must be left out.
  fs::create_directories(env.staging / "3_final" / "plain");
  const fs::path mine = env.root / "datasets" / "mine";
  testkit::write_file(mine / "train.jsonl", "{}\n");
  testkit::write_file(mine / "valid.jsonl", "{}\n");
  testkit::write_file(env.root / "datasets" / "loose.txt", "x");
  std::ostringstream out;
  datasets::run(out);
  EXPECT_EQ(out.str(), "train datasets:\n"
                       "  " + sft.string() + "  train.jsonl=yes  valid.jsonl=no\n"
                       "  " + oldchats.string() + "  train.jsonl=no  valid.jsonl=no\n"
                       "  " + mine.string() + "  train.jsonl=yes  valid.jsonl=yes\n");
}

}  // namespace
}  // namespace vesk::train
