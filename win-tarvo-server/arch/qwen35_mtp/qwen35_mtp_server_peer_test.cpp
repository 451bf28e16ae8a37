// The real server program drafting with the multi-token-prediction head of a tiny Qwen 3.5
// checkpoint whose sidecar lies where the loader looks for it: with QETA_MTP=1 the reply is
// token for token the reply without it and the generator's own run in-process, and the decode
// line reports the head's drafts, some of them accepted.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/mtp_sidecar.h"

namespace quon::arch_peer {
namespace {

constexpr int kVocab = 151936;  // rows for every id of the Qwen 3 tokenizer
constexpr const char* kName = "tiny-qwen35-mtp";

// Accepted and proposed drafts over every "[mtp: A/P" part of the log's decode lines.
std::pair<int, int> mtp_counts(const std::string& log) {
  int accepted = 0, proposed = 0;
  const std::string key = "[mtp: ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    int a = 0, p = 0;
    if (std::sscanf(log.c_str() + at + key.size(), "%d/%d", &a, &p) == 2) {
      accepted += a;
      proposed += p;
    }
  }
  return {accepted, proposed};
}

TEST(Qwen35MtpServer, DraftingWithTheHeadAnswersAsWithoutIt) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string skip = missing_peer({"tokenizer-qwen3"});
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  install_arch_registry_lookup();
  testkit::TempDir root("qwen35-mtp-server");
  // The head predicts the token it is given, and the damped model often repeats one: some of
  // the drafts are accepted and others rewound. The sidecar's place follows the model's path.
  const fs::path fixture = fixture_cache::cached(
      "qwen35-mtp-served",
      fixture_cache::sources_key({"make_qwen35_mtp_fixture.py", "make_qwen35_checkpoint.py",
                                  "make_dense_checkpoint.py"}),
      [](const fs::path& scratch, const fs::path& final_dir) {
        ::setenv("QETA_MTP_SIDECAR_DIR", (final_dir / "sidecars").c_str(), 1);
        const fs::path rel =
            fs::relative(mtp_sidecar_path((final_dir / kName).string()), final_dir);
        ::unsetenv("QETA_MTP_SIDECAR_DIR");
        const std::string cmd =
            "/usr/bin/python3 '" +
            (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen35_mtp_fixture.py")
                .string() +
            "' '" + (scratch / kName).string() + "' '" + (scratch / rel).string() +
            "' --vocab " + std::to_string(kVocab) + " --damp 0.1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      });
  const fs::path model = fixture / kName;
  const fs::path sidecars = fixture / "sidecars";
  ::setenv("QETA_MTP_SIDECAR_DIR", sidecars.c_str(), 1);
  const fs::path sidecar = mtp_sidecar_path(model.string());
  ::unsetenv("QETA_MTP_SIDECAR_DIR");
  ASSERT_TRUE(fs::exists(sidecar)) << sidecar;

  Json body = chat_body(kName);
  body["max_tokens"] = 32;
  const std::string want = direct(model, body);
  ASSERT_FALSE(want.empty());

  std::string replies[2], logs[2];
  for (int on = 0; on < 2; ++on) {
    const fs::path home = root.path() / (on ? "mtp" : "plain");
    fs::create_directories(home);
    std::vector<std::string> env = {"QETA_MTP_SIDECAR_DIR=" + sidecars.string()};
    if (on) env.push_back("QETA_MTP=1");
    ServerProcess server(model, home, env);
    ASSERT_TRUE(server.wait_ready()) << server.log();
    replies[on] = curl_completion(server, body, home);
    logs[on] = server.log();
  }
  EXPECT_EQ(replies[0], want) << logs[0];
  EXPECT_EQ(replies[1], want) << logs[1];
  EXPECT_NE(logs[1].find("loaded MTP sidecar: " + sidecar.string()), std::string::npos) << logs[1];
  const auto [accepted, proposed] = mtp_counts(logs[1]);
  EXPECT_GT(proposed, 0) << logs[1];
  EXPECT_GT(accepted, 0) << logs[1];
  EXPECT_GT(proposed, accepted) << logs[1];  // rejected drafts too: the state was rewound
  std::printf("mtp drafts accepted: %d of %d\n", accepted, proposed);
  EXPECT_EQ(mtp_counts(logs[0]).second, 0) << logs[0];
}

}  // namespace
}  // namespace quon::arch_peer
