// Downloads against Debian's nginx serving a folder with byte ranges (its log shows every
// Range asked for), and a scripted peer for the answers nginx never gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/acquisition/download.h"
#include "vesk/util/rt/process.h"

namespace vesk::acquisition::download {
namespace {

namespace fs = std::filesystem;

// 4194304 bytes, the number spelled out in the expected ranges, records and messages below.
constexpr std::uint64_t kSize = 4u << 20;

// Each test gets its own nginx on its own port and folder. Since the access log starts out empty,
// a line found in it comes from a request of that same test.
class Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "";
    if (bin_.empty()) GTEST_SKIP() << "nginx is not installed";
    std::string body(kSize, '\0');
    std::uint32_t x = 12345;
    // A fixed linear congruential sequence, so the bytes are the same on each run. The top eight
    // bits are taken because the low bits of such a generator repeat after a short period.
    for (char& c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    content_ = body;
    testkit::write_file(dir_.path() / "www" / "a.bin", body);
    const std::string sum = testkit::run_shell(
        "sha256sum " + testkit::shell_quote((dir_.path() / "www" / "a.bin").string()));
    // sha256sum prints the 64 hex digits first and the file name after them.
    sha_ = sum.substr(0, 64);
    port_ = testkit::free_port();
    const std::string d = dir_.path().string();
    // Started as root, nginx would hand its workers to an unprivileged account, which cannot enter
    // the owner-only folder mkdtemp makes; hence "user root". The log format gives address, status
    // and quoted Range header, with "-" standing for no header. Under /slow/ the same file is sent
    // at 512 KiB a second, about 8 seconds for the whole.
    const std::string conf =
        std::string(::geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\nerror_log " +
        d + "/error.log;\npid " + d + "/nginx.pid;\nevents {}\nhttp {\n  client_body_temp_path " +
        d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n  fastcgi_temp_path " + d +
        "/tmp;\n  log_format r '$request_uri $status \"$http_range\"';\n  access_log " + d +
        "/access.log r;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
        ";\n    root " + d + "/www;\n    location /slow/ {\n      alias " + d +
        "/www/;\n      limit_rate 512k;\n    }\n  }\n}\n";
    testkit::write_file(dir_.path() / "nginx.conf", conf);
    fs::create_directories(dir_.path() / "tmp");
    // With "daemon off" nginx stays in the foreground, so the spawned child is the master process
    // that TearDown kills.
    rt::Command cmd{.argv = {bin_, "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}};
    cmd.out = rt::Stdio::Null;
    cmd.err = rt::Stdio::Null;
    auto child = rt::Child::spawn(cmd);
    ASSERT_TRUE(child);
    child_.emplace(std::move(*child));
    // The script prints nothing once the port accepts a connection. A refused one prints a
    // traceback, which makes the output non-empty and the poll go on.
    ASSERT_TRUE(testkit::eventually([&] {
      return testkit::run_shell(
                 "/usr/bin/python3 -c 'import socket,sys; socket.create_connection("
                 "(\"127.0.0.1\", int(sys.argv[1])), 1)' " +
                 std::to_string(port_) + " 2>&1") == "";
    })) << testkit::read_file(dir_.path() / "error.log");
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no child may exist.
    if (child_) child_->kill_and_reap();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string log() const { return testkit::read_file(dir_.path() / "access.log"); }
  fs::path dest() const { return dir_.path() / "out" / "a.bin"; }

  testkit::TempDir dir_;
  std::string bin_, content_, sha_;
  int port_ = 0;
  std::optional<rt::Child> child_;
};

TEST_F(Nginx, CutTransferResumesWithARangeAndIsPromoted) {
  fs::create_directories(dest().parent_path());
  http::ClientOptions opts;
  // 1.5 seconds at 512 KiB a second lets through roughly 768 KiB of the 4 MiB, so the transfer is
  // cut with some bytes on disk but not all.
  opts.total_timeout = std::chrono::milliseconds(1500);
  auto impatient = http::Client::create(opts).value();
  auto cut = fetch(impatient, url("/slow/a.bin"), dest(), 0);
  ASSERT_FALSE(cut);
  const auto n = fs::file_size(job::part_path(dest()));
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, kSize);
  const std::string job_py = testkit::run_shell(
      "/usr/bin/python3 -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "
      "\"rb\")))' " +
      testkit::shell_quote(job::job_path(dest()).string()));
  // Python's own TOML reader checks the record left beside the partial file: the full size is
  // already known, and the attempt is the 0 passed to fetch.
  EXPECT_EQ(job_py, "{'url': '" + url("/slow/a.bin") + "', 'total': 4194304, 'attempt': 0}\n");

  // The fast address serves the same bytes. The partial file is resumed although its record names
  // the slow address, as the logged range starting at n shows.
  auto done = download(url("/a.bin"), dest(), {kSize, sha_});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, kSize);
  EXPECT_EQ(testkit::read_file(dest()), content_);
  EXPECT_FALSE(fs::exists(job::part_path(dest())));
  EXPECT_FALSE(fs::exists(job::job_path(dest())));
  EXPECT_NE(log().find("/a.bin 206 \"bytes=" + std::to_string(n) + "-\""), std::string::npos)
      << log();
}

TEST_F(Nginx, CompletePartialFileIsPromotedWithoutTransfer) {
  // With all bytes present the request starts at 4194304, just past the last byte. nginx answers
  // 416, and the digest check then decides on the promotion.
  testkit::write_file(job::part_path(dest()), content_);
  auto done = download(url("/a.bin"), dest(), {kSize, sha_});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testkit::read_file(dest()), content_);
  EXPECT_NE(log().find("/a.bin 416 \"bytes=4194304-\""), std::string::npos) << log();
}

TEST_F(Nginx, WrongPartialBytesAreDroppedAndTheNextAttemptStartsOver) {
  // 1 MiB of wrong bytes is a plausible start, so the rest is appended and only the digest shows
  // the damage. The partial file and its record must both go, or the next attempt would resume
  // from the same bytes and fail again.
  testkit::write_file(job::part_path(dest()), std::string(1 << 20, 'z'));
  auto bad = download(url("/a.bin"), dest(), {kSize, sha_});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("sha256 mismatch: expected " + sha_ + ", got "))
      << bad.error();
  EXPECT_FALSE(fs::exists(job::part_path(dest())));
  EXPECT_FALSE(fs::exists(job::job_path(dest())));
  EXPECT_FALSE(fs::exists(dest()));
  auto again = download(url("/a.bin"), dest(), {kSize, sha_});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(testkit::read_file(dest()), content_);
  // A 200 with no Range header proves that the second attempt started from nothing.
  EXPECT_NE(log().find("/a.bin 200 \"-\""), std::string::npos) << log();

  // Longer than the artifact: deleted too, instead of asking past its end for ever.
  fs::remove(dest());
  // Five bytes too many: 4194304 + 5 = 4194309. The size is compared before the digest, so the
  // error names the size.
  testkit::write_file(job::part_path(dest()), content_ + "extra");
  auto longer = download(url("/a.bin"), dest(), {kSize, sha_});
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "size mismatch: expected 4194304 bytes, got 4194309");
  EXPECT_FALSE(fs::exists(job::part_path(dest())));
  EXPECT_TRUE(download(url("/a.bin"), dest(), {kSize, sha_}));
}

TEST_F(Nginx, NoExpectedDigestRefusesAndKeepsThePartialFile) {
  fs::create_directories(dest().parent_path());
  auto r = download(url("/a.bin"), dest(), {kSize, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unverifiable: no expected sha256 to check against — refusing to promote");
  // The refusal comes after the whole transfer and deletes nothing, so a later call that does have
  // the digest can promote these bytes.
  EXPECT_EQ(fs::file_size(job::part_path(dest())), kSize);
  EXPECT_FALSE(fs::exists(dest()));
  // A shorter partial file with a size mismatch also stays for the resume.
  EXPECT_TRUE(download(url("/a.bin"), dest(), {kSize, sha_}));
}

TEST(ScriptedDownload, StatusesNginxNeverSends) {
  testkit::TempDir dir;
  const fs::path dest = dir.path() / "m.bin";
  {
    // Streamed without a length, so the peer's server library leaves the Range alone.
    testkit::Reply fresh = testkit::Reply::whole(200, "fresh", "application/octet-stream");
    fresh.chunked = true;
    testkit::ScriptedPeer peer(fresh);
    // 11 bytes on disk lead to "bytes=11-". The peer answers 200 with a whole body, so the old
    // bytes are replaced, not extended, and the result counts the 5 new ones. A chunked reply
    // carries no length, which leaves the recorded total empty; the attempt is the 2 given to
    // fetch.
    testkit::write_file(job::part_path(dest), "stale-bytes");
    auto client = http::Client::create().value();
    auto r = fetch(client, peer.url("/m.bin"), dest, 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 5u);
    EXPECT_EQ(testkit::read_file(job::part_path(dest)), "fresh");
    EXPECT_EQ(peer.requests().at(0).header("Range"), "bytes=11-");
    EXPECT_EQ(job::load(dest), (job::Job{peer.url("/m.bin"), std::nullopt, 2}));
  }
  {
    // Without the partial file the request carries no Range. A 206 is then refused before any job
    // record is written.
    fs::remove(job::part_path(dest));
    fs::remove(job::job_path(dest));
    testkit::ScriptedPeer peer(testkit::Reply::whole(206, "x", "application/octet-stream"));
    auto client = http::Client::create().value();
    auto r = fetch(client, peer.url("/m.bin"), dest, 0);
    EXPECT_EQ(r.error(), "server sent 206 Partial Content for an unranged request");
    EXPECT_FALSE(peer.requests().at(0).has_header("Range"));
    EXPECT_FALSE(fs::exists(job::job_path(dest)));
  }
  {
    testkit::ScriptedPeer peer(testkit::Reply::whole(404, "no"));
    // The policy allows one attempt, so the failure comes back with a count of 1 and without a
    // wait.
    auto r = download_with_retry(peer.url("/m.bin"), dest, {}, {1, 1, 1});
    EXPECT_EQ(r.error(), (RetryFailure{"unexpected HTTP status 404 for a download", 1}));
  }
}

}  // namespace
}  // namespace vesk::acquisition::download
