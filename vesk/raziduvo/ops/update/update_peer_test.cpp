// `raziduvo update` against a loopback Hub: Debian's nginx over a static tree (a nested file,
// a weights file behind a redirect, a reply without a content length) run through the real
// program, and a scripted peer that cuts a body, answers errors or lists hostile file names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/ops/update/hf/hf.h"
#include "vesk/raziduvo/ops/update/update.h"
#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ops::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Deterministic bytes of the given size.
std::string blob(std::size_t size, char seed) {
  // The step 7919 shares no factor with 251, so the pattern repeats after 251 bytes: offsets 0,
  // 138, 25 and so on from the seed. As 64 KiB is no multiple of 251, a buffer written twice or
  // left out would change the content.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7919) % 251);
  return s;
}

// Has the same 24 cells as the bar drawn by FileProgress::frame, of which the first `full` are
// solid.
std::string bar(int full) {
  std::string s;
  for (int i = 0; i < 24; ++i) s += i < full ? "\u2588" : "\u2591";
  return s;
}

// A private home with the staging root in it, staging on, and a notify-send that records its
// arguments instead of showing anything.
class UpdateEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is invalidated before and after a test, so that no test works with
    // settings loaded for another one's root.
    raziduvo::config::invalidate::invalidate();
    testkit::write_file(bin_ / "notify-send", "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> " +
                                                  testkit::shell_quote(notes_.string()) + "\n");
    fs::permissions(bin_ / "notify-send", fs::perms::owner_all);
  }
  void TearDown() override { raziduvo::config::invalidate::invalidate(); }

  fs::path dest(const std::string& name) const { return root_ / "2_test" / name; }
  // The log appears with the first notification, so a missing file means that none was sent.
  std::string notes() const { return fs::exists(notes_) ? testkit::read_file(notes_) : ""; }
  // Every entry under `dir`, relative, sorted.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // Folders are listed too, so an unexpected empty directory or a leftover ".part" file makes
    // the comparison fail.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The declaration order matters: the paths are built from home_, and the environment overrides
  // below from the paths. Destruction runs the other way, so the overrides end before the home
  // does.
  testkit::TempHome home_;
  fs::path root_ = home_.path() / "stage";
  fs::path bin_ = home_.path() / "bin";
  fs::path notes_ = home_.path() / "notes.log";
  testkit::ScopedEnv root_env_{"VESK_RAZIDUVO_ROOT", root_.c_str()};
  testkit::ScopedEnv on_env_{"VESK_RAZIDUVO_ENABLED", "1"};
  // bin_ comes first, so the recording notify-send is found ahead of an installed one, while the
  // system folders still provide the shell and its tools.
  testkit::ScopedEnv path_env_{"PATH", (bin_.string() + ":/usr/bin:/bin").c_str()};
};

// Serves a static tree with a real nginx on a loopback port; the directory layout mirrors the
// Hub's URL paths, so the listing is simply a file named after the repository.
class UpdateFromNginx : public UpdateEnv {
 protected:
  void SetUp() override {
    UpdateEnv::SetUp();
    // The skip leaves SetUp early but TearDown still runs, which is why child_ is optional and
    // tested there.
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    const fs::path www = dir_.path() / "www";
    // Of the eight entries, README.md, .gitattributes and the numeric name must be dropped, which
    // leaves the five files the tests count.
    testkit::write_file(www / "api/models/org/repo",
                        R"({"id":"org/repo","siblings":[{"rfilename":"README.md"},)"
                        R"({"rfilename":"model-00001-of-00002.safetensors"},)"
                        R"({"rfilename":"config.json"},{"rfilename":".gitattributes"},)"
                        R"({"rfilename":"model-00002-of-00002.safetensors"},{"rfilename":7},)"
                        R"({"rfilename":"sub/config.json"},{"rfilename":"tokenizer.json"}]})");
    const fs::path files = www / "org/repo/resolve/main";
    testkit::write_file(files / "config.json", config_);
    testkit::write_file(files / "sub/config.json", "{\"nested\": true}\n");
    testkit::write_file(files / "tokenizer.json", tokenizer_);
    testkit::write_file(files / "model-00001-of-00002.safetensors", shard1_);
    // The second shard lies outside the resolve/main tree and can be reached only through the
    // redirect configured below.
    testkit::write_file(www / "blobs/shard2", shard2_);
    const std::string d = dir_.path().string();
    port_ = testkit::free_port();
    // Started as root, nginx would switch its workers to an unprivileged account that may be
    // unable to read the private temporary directory, so "user root" is added in that case. Logs,
    // the pid file and temporary paths all lie under the test's own directory.
    const std::string conf =
        std::string(::geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\nerror_log " +
        d + "/error.log;\npid " + d + "/nginx.pid;\nevents {}\nhttp {\n  client_body_temp_path " +
        d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n  fastcgi_temp_path " + d +
        "/tmp;\n  access_log " + d +
        "/access.log;\n  default_type application/octet-stream;\n"
        "  server {\n    listen 127.0.0.1:" +
        std::to_string(port_) + ";\n    root " + d +
        "/www;\n"
        "    location = /org/repo/resolve/main/model-00002-of-00002.safetensors {\n"
        "      return 302 /blobs/shard2;\n    }\n"
        // The include filter streams its answer: no Content-Length.
        "    location = /org/repo/resolve/main/tokenizer.json {\n"
        "      ssi on;\n      ssi_types *;\n    }\n"
        "  }\n}\n";
    testkit::write_file(dir_.path() / "nginx.conf", conf);
    fs::create_directories(dir_.path() / "tmp");
    // "daemon off" keeps nginx in the foreground, so the spawned child is the server itself and
    // killing it in TearDown ends the service.
    rt::Command cmd{.argv = {"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c",
                             d + "/nginx.conf", "-g", "daemon off;"}};
    cmd.out = rt::Stdio::Null;
    cmd.err = rt::Stdio::Null;
    auto child = rt::Child::spawn(cmd);
    ASSERT_TRUE(child);
    child_.emplace(std::move(*child));
    // Spawning returns before the port is open. The probe prints nothing once a connection
    // succeeds and a Python traceback while it is refused, so empty output means the server is
    // ready.
    ASSERT_TRUE(testkit::eventually([&] {
      return testkit::run_shell(
                 "/usr/bin/python3 -c 'import socket,sys; socket.create_connection("
                 "(\"127.0.0.1\", int(sys.argv[1])), 1)' " +
                 std::to_string(port_) + " 2>&1") == "";
    })) << testkit::read_file(dir_.path() / "error.log");
  }
  void TearDown() override {
    if (child_) child_->kill_and_reap();
    UpdateEnv::TearDown();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  testkit::TempDir dir_{"update-hub"};
  int port_ = 0;
  std::optional<rt::Child> child_;
  std::string config_ = "{\"model_type\": \"qwen3\"}\n";
  std::string tokenizer_ = "{\"version\": \"1.0\", \"model\": {}}\n";
  // The sizes cross the 64 KiB buffer: 204817 bytes make three full writes and a rest of 8209, and
  // the 71680 bytes of the second shard make one full write and 6144 more.
  std::string shard1_ = blob(200 * 1024 + 17, 'a');
  std::string shard2_ = blob(70 * 1024, 'z');
};

TEST_F(UpdateFromNginx, ProgramPullsOtherFilesThenWeights) {
  // Runs the built program as a separate process, so argument handling and the split between
  // output streams are tested along with the download.
  rt::Command cmd;
  cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(), "raziduvo", "update", "org/repo"};
  cmd.cwd = home_.path();
  // The trailing slash checks that base_url strips it before paths are appended.
  cmd.env = {{"HOME", home_.path().string()}, {"VESK_HF_BASE_URL", base() + "/"}};
  cmd.timeout = std::chrono::seconds(60);
  auto r = rt::run(cmd);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->status.success()) << r->err;
  // Progress and announcements belong on standard error; standard output stays empty.
  EXPECT_EQ(r->out, "");

  const fs::path d = dest("repo");
  EXPECT_EQ(tree(d), (std::vector<std::string>{"config.json", "model-00001-of-00002.safetensors",
                                               "model-00002-of-00002.safetensors", "sub",
                                               "sub/config.json", "tokenizer.json"}));
  EXPECT_EQ(testkit::read_file(d / "config.json"), config_);
  EXPECT_EQ(testkit::read_file(d / "sub/config.json"), "{\"nested\": true}\n");
  EXPECT_EQ(testkit::read_file(d / "tokenizer.json"), tokenizer_);
  EXPECT_EQ(testkit::read_file(d / "model-00001-of-00002.safetensors"), shard1_);
  EXPECT_EQ(testkit::read_file(d / "model-00002-of-00002.safetensors"), shard2_);

  // Standard error: the start lines, one progress line per file in download order, the end.
  const std::string& err = r->err;
  const std::string head = "raziduvo update: org/repo\n  \u2192 " + d.string() + " (5 files)\n";
  ASSERT_TRUE(err.starts_with(head)) << err;
  EXPECT_TRUE(err.ends_with("raziduvo update: done \u2014 5 files in " + d.string() + "\n")) << err;
  // The Hub lists the first shard before config.json, but the weights move to the end and both
  // groups keep their listed order.
  const std::vector<std::string> order = {"config.json", "sub/config.json", "tokenizer.json",
                                          "model-00001-of-00002.safetensors",
                                          "model-00002-of-00002.safetensors"};
  // Each search starts behind the previous file's line, so a file drawn out of order is not found.
  std::size_t at = head.size();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string tag = "\r  [" + std::to_string(i + 1) + "/5] " + order[i] + "  ";
    const std::size_t first = err.find(tag, at);
    ASSERT_NE(first, std::string::npos) << tag << "\n" << err;
    // Redraws begin with a carriage return and only the final one is followed by a line feed, so
    // the text up to here contains all the draws of one file.
    const std::size_t eol = err.find('\n', first);
    ASSERT_NE(eol, std::string::npos);
    const std::string line = err.substr(first, eol - first);
    at = eol + 1;
    // The last draw of every file shows the full bar and 100.0.
    const std::size_t last = line.rfind('\r');
    EXPECT_THAT(line.substr(last), HasSubstr(tag.substr(1) + bar(24) + "  100.0%  ")) << line;
    EXPECT_TRUE(line.ends_with(" MB/s   ")) << line;
    // The first tick draws without waiting, while the total is still 0, so this empty frame is
    // certain to appear before finish raises the total.
    if (order[i] == "tokenizer.json") {
      // No length: an empty bar at 0.0 until the end.
      EXPECT_THAT(line, HasSubstr(tag + bar(0) + "    0.0%  0.0/0.0 MB  ")) << line;
    }
    // 204817 bytes divided by 1048576 is about 0.195, printed as 0.2, which shows that the
    // announced length reached the progress line.
    if (order[i] == "model-00001-of-00002.safetensors") {
      EXPECT_THAT(line, HasSubstr("/0.2 MB  ")) << line;
    }
  }
  EXPECT_EQ(notes(),
            "Raziduvo \u2014 update started|org/repo \u2192 2_test (5 files)\n"
            "Raziduvo \u2014 update complete|org/repo: 5 files in 2_test\n");
  // The redirect was followed.
  EXPECT_THAT(testkit::read_file(dir_.path() / "access.log"), HasSubstr("GET /blobs/shard2 "));
}

TEST_F(UpdateFromNginx, MissingRepositoryAndReadmeOnly) {
  // These calls run inside the test process, so the Hub address is set in its own environment and
  // standard error is captured.
  testkit::ScopedEnv hub("VESK_HF_BASE_URL", base().c_str());
  testkit::write_file(dir_.path() / "www/api/models/org/docs",
                      R"({"siblings":[{"rfilename":"README.md"}]})");
  testing::internal::CaptureStderr();
  auto missing = run_update("org/absent");
  auto docs = run_update("org/docs");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "HF api org/absent: HTTP status 404");
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().display(), "org/docs: no model files found");
  // Nothing to fetch: no empty folder is left to be listed as a candidate.
  EXPECT_FALSE(fs::exists(dest("docs")));
  // Both runs fail while listing, ahead of the start announcement, so there is neither output nor
  // a notification.
  EXPECT_EQ(err, "");
  EXPECT_EQ(notes(), "");
}

// A scripted Hub: the listing and file answers by path.
class UpdateFromPeer : public UpdateEnv {
 protected:
  void SetUp() override {
    UpdateEnv::SetUp();
    // Replies are looked up by request path, not by order of arrival; a path without an entry gets
    // a 404.
    peer_.set_responder(
        [this](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
          auto it = answers_.find(req.path);
          if (it == answers_.end()) return testkit::Reply::whole(404, "{\"error\":\"not found\"}");
          return it->second;
        });
  }
  void listing(const std::string& repo, const std::string& siblings) {
    answers_["/api/models/" + repo] = testkit::Reply::whole(200, "{\"siblings\":" + siblings + "}");
  }
  void file(const std::string& repo, const std::string& name, testkit::Reply reply) {
    answers_["/" + repo + "/resolve/main/" + name] = std::move(reply);
  }

  // The responder reads answers_, so the map is declared before peer_ and outlives it. hub_ comes
  // last because it needs the peer's address.
  std::map<std::string, testkit::Reply> answers_;
  testkit::ScriptedPeer peer_;
  testkit::ScopedEnv hub_{"VESK_HF_BASE_URL", peer_.url("").c_str()};
};

TEST_F(UpdateFromPeer, CutBodyLeavesNoPartAndNoDoneLine) {
  // The weights are listed first on purpose: config.json is still fetched before them, so one
  // finished file exists when the second one fails.
  listing("org/cut", R"([{"rfilename":"model.safetensors"},{"rfilename":"config.json"}])");
  file("org/cut", "config.json", testkit::Reply::whole(200, "{}", "application/json"));
  testkit::Reply cut = testkit::Reply::whole(200, blob(300000, 'c'), "application/octet-stream");
  // The body breaks off after the first 64 KiB have been written, so the part file already holds
  // data when the transfer fails.
  cut.cut_at = 100000;
  file("org/cut", "model.safetensors", cut);
  testing::internal::CaptureStderr();
  auto r = run_update("org/cut");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // "read" and not "download" shows that the head was accepted and the file was open when the body
  // broke off.
  EXPECT_TRUE(r.error().display().starts_with("read model.safetensors: ")) << r.error().display();
  // The completed file stays, and because of it the cleanup leaves the destination folder
  // standing.
  EXPECT_EQ(tree(dest("cut")), (std::vector<std::string>{"config.json"}));
  EXPECT_THAT(err, HasSubstr("[1/2] config.json"));
  EXPECT_THAT(err, Not(HasSubstr("done")));
  EXPECT_EQ(notes(), "Raziduvo \u2014 update started|org/cut \u2192 2_test (2 files)\n");
  // The partial file went to the trash.
  bool trashed = false;
  for (const auto& e : fs::directory_iterator(home_.path() / ".Trash")) {
    // Only the beginning is matched, since the name in the trash goes on after "part.".
    trashed |= e.path().filename().string().starts_with("model.safetensors.part.");
  }
  EXPECT_TRUE(trashed);
}

TEST_F(UpdateFromPeer, AStalledBodyEndsWithinTheStallTimeoutNamingTheFile) {
  listing("org/stall", R"([{"rfilename":"model.safetensors"}])");
  testkit::Reply stalled =
      testkit::Reply::whole(200, blob(300000, 's'), "application/octet-stream");
  // The stall comes long before one buffer is full, so the part file has been created but nothing
  // has been written to it.
  stalled.stall_at = 1024;
  file("org/stall", "model.safetensors", stalled);
  const auto kept = hf::stall_timeout();
  // The limit has to be lowered before run_update, because a client takes it over when it is
  // created. It is shared by the whole process, so the old value is put back right after the run.
  hf::stall_timeout() = std::chrono::milliseconds(1000);
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_update("org/stall");
  const auto took = std::chrono::steady_clock::now() - t0;
  (void)testing::internal::GetCapturedStderr();
  hf::stall_timeout() = kept;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("read model.safetensors: no data from "))
      << r.error().display();
  EXPECT_NE(r.error().display().find("(idle time-out)"), std::string::npos) << r.error().display();
  // Ten seconds leave a slow machine ample room, yet stay far below the default of 60 s, so a run
  // that ignored the lowered limit would fail here.
  EXPECT_LT(took, std::chrono::seconds(10));
  // Neither the partial file nor an empty candidate folder is left.
  EXPECT_FALSE(fs::exists(dest("stall")));
}

TEST_F(UpdateFromPeer, ErrorAnswerForAFile) {
  listing("org/gone", R"([{"rfilename":"config.json"}])");
  // The error status is refused in the head callback, hence the "download" wording, and no part
  // file is opened. The destination folder had already been created for this file and is removed
  // again.
  file("org/gone", "config.json", testkit::Reply::whole(500, "oops"));
  testing::internal::CaptureStderr();
  auto r = run_update("org/gone");
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "download config.json: HTTP status 500");
  // No file arrived: no candidate folder is left to be listed.
  EXPECT_FALSE(fs::exists(dest("gone")));
}

TEST_F(UpdateFromPeer, HostileNamesAreRefusedBeforeAnyFile) {
  // Absolute, leading ".." and inner ".." names are all mixed with harmless ones.
  // "ok/./tokenizer.json" is not reported, as a single dot does not leave the folder.
  listing("org/evil", R"([{"rfilename":"config.json"},{"rfilename":"/tmp/evil.json"},)"
                      R"({"rfilename":"../escape.json"},{"rfilename":"sub/../../up.safetensors"},)"
                      R"({"rfilename":"ok/./tokenizer.json"}])");
  testing::internal::CaptureStderr();
  auto r = run_update("org/evil");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "HF api org/evil: refusing file names outside " +
                                     dest("evil").string() +
                                     ": '/tmp/evil.json', '../escape.json', "
                                     "'sub/../../up.safetensors'");
  // The single request is the listing: not even the acceptable config.json is fetched when another
  // name is refused.
  EXPECT_EQ(peer_.requests().size(), 1u);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(dest("evil")));  // not even an empty destination
  EXPECT_FALSE(fs::exists(root_ / "2_test" / "escape.json"));
}

TEST_F(UpdateFromPeer, RefusedBeforeAnyRequest) {
  // A repository whose last part is "..": the destination would be the lane's parent.
  auto up = run_update("org/..");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().display(),
            "update org/..: refusing the destination name '..': it lies "
            "outside " +
                (root_ / "2_test").string());
  // A test lane configured inside the base lane.
  testkit::write_file(root_ / "raziduvo.toml", "enabled = true\n[lanes]\ntest = \"1_base/t\"\n");
  // The run above has already loaded the configuration, so it is invalidated here to make the next
  // run read the new file.
  raziduvo::config::invalidate::invalidate();
  auto base = run_update("org/repo");
  ASSERT_FALSE(base);
  // The base lane is checked on the destination as a whole, before the listing, and the message
  // names the base lane and not the destination.
  EXPECT_EQ(base.error().display(), "permission denied: never_mutate_base: writes to " +
                                        (root_ / "1_base").string() + " are forbidden");
  EXPECT_FALSE(fs::exists(root_ / "1_base" / "t" / "repo"));
  // Neither refusal reached the Hub, since both checks come ahead of the listing request.
  EXPECT_TRUE(peer_.requests().empty());
}

}  // namespace
}  // namespace vesk::raziduvo::ops::update
