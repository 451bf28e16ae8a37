// The built program with a scripted loopback model: the desktop-application tools never reach
// the model's tool list, yet a call that names one is answered; and `vesk desktop` refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool {
namespace {
namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out, err;
};

class DesktopToolsProgram : public ::testing::Test {
 protected:
  Outcome vesk(std::vector<std::string> args, const testkit::ScriptedPeer* peer = nullptr) {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = work_.path();
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "OPENAI_API_KEY",
                          "VESK_PROVIDER", "VESK_DEV", "VESK_DISABLE_TOOLS"})
      cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home_.path().string());
    if (peer != nullptr) {
      cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
      cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer->url(""));
    }
    cmd.timeout = std::chrono::seconds(120);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }
  testkit::TempDir home_{"vesk-home"};
  testkit::TempDir work_{"vesk-work"};
};

// The tool_result for call `id` in the requests, with its error flag.
std::optional<std::pair<std::string, bool>> result_of(
    const std::vector<testkit::RecordedRequest>& reqs, const std::string& id) {
  for (const auto& r : reqs) {
    const json body = json::parse(r.body);
    for (const json& m : body["messages"]) {
      if (!m["content"].is_array()) continue;
      for (const json& b : m["content"]) {
        if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != id) continue;
        std::string text;
        if (b["content"].is_string()) {
          text = b["content"];
        } else {
          for (const json& c : b["content"]) text += c.value("text", "");
        }
        return std::make_pair(text, b.value("is_error", false));
      }
    }
  }
  return std::nullopt;
}

TEST_F(DesktopToolsProgram, NeverOfferedButAnswered) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(sse::text_round("done")));
  peer.push_reply(
      testkit::Reply::sse(sse::tool_round("toolu_1", "desktop_view", {{"view", "hex"}})));
  peer.push_reply(
      testkit::Reply::sse(sse::tool_round("toolu_2", "desktop_show_xrefs", {{"address", 112}})));
  const Outcome r = vesk({"--json", "-p", "anthropic", "-m", "m", "--prompt", "show hex"}, &peer);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reqs = peer.requests();
  ASSERT_GE(reqs.size(), 3u);
  for (const auto& req : reqs) {
    const json body = json::parse(req.body);
    std::set<std::string> names;
    for (const json& t : body["tools"]) names.insert(t.value("name", ""));
    EXPECT_TRUE(names.contains("read"));
    for (const char* hidden : {"desktop_view", "desktop_goto_address", "desktop_open_binary",
                               "desktop_show_xrefs", "desktop_decompile_function"})
      EXPECT_FALSE(names.contains(hidden)) << hidden;
  }
  EXPECT_EQ(result_of(reqs, "toolu_1"),
            std::make_pair(std::string("desktop view requested: hex"), false));
  const auto xrefs = result_of(reqs, "toolu_2");
  ASSERT_TRUE(xrefs);
  EXPECT_TRUE(xrefs->second);
  EXPECT_THAT(xrefs->first, ::testing::HasSubstr("tool error [input]: missing field 'address'"));
}

TEST_F(DesktopToolsProgram, DesktopSubcommandRefusesOnLinux) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"desktop"}, std::vector<std::string>{"desktop", "open", "x"}}) {
    const Outcome r = vesk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: vesk desktop: the Vesk desktop app is macOS-only; not available on Linux.\n");
  }
}

}  // namespace
}  // namespace vesk::tool
