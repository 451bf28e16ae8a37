// The recorded streams are real: the vendors' own client libraries, pointed at the same
// scripted peer, assemble the same text, reasoning, tool input and usage from them as ours.
#include <gtest/gtest.h>

#include <cstdio>

#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/provider/anthropic.h"
#include "vesk/provider/ollama_native.h"
#include "vesk/provider/openai_compat.h"
#include "vesk/provider/responses_client.h"
#include "vesk/provider/sampling.h"
#include "vesk/provider/stream_test_util.h"

namespace vesk::provider {
namespace {

using json = nlohmann::json;
using testkit::Reply;
using testkit::ScriptedPeer;

bool have_reference() {
  auto modules = testkit::source_dir() / "tests/ref/node_modules";
  return std::system("node --version > /dev/null 2>&1") == 0 &&
         std::filesystem::exists(modules / "@anthropic-ai/sdk") &&
         std::filesystem::exists(modules / "openai") && std::filesystem::exists(modules / "ollama");
}

// The vendor library's summary, as the reference script prints it.
json reference(const std::string& kind, const std::string& base) {
  std::string cmd = "node " + (testkit::source_dir() / "tests/ref/provider_streams.mjs").string() +
                    " " + kind + " " + base + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return json();
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  return json::parse(out, nullptr, false);
}

// Our events, summed up the same way.
json ours(Provider& provider) {
  std::vector<ApiMessage> conv = {ApiMessage::user_text("hi")};
  auto rx = provider.stream("", conv, {}, "s", std::nullopt);
  EXPECT_TRUE(rx);
  json out = {{"text", ""}, {"thinking", ""}, {"tools", json::array()}, {"usage", json::object()}};
  while (auto item = rx->recv()) {
    if (!*item) {
      ADD_FAILURE() << item->error().display();
      break;
    }
    const Event& e = **item;
    if (auto* t = e.get_if<Event::TextDelta>())
      out["text"] = out["text"].get<std::string>() + t->text;
    if (auto* t = e.get_if<Event::ThinkingDelta>()) {
      out["thinking"] = out["thinking"].get<std::string>() + t->text;
    }
    if (auto* b = e.get_if<Event::ThinkingBlock>()) out["signature"] = b->signature;
    if (auto* c = e.get_if<Event::ToolCall>()) {
      out["tools"].push_back({{"id", c->id}, {"name", c->name}, {"input", c->input}});
    }
    if (auto* u = e.get_if<Event::Usage>()) {
      out["usage"] = {{"input", u->input_tokens},
                      {"output", u->output_tokens},
                      {"cache_read", u->cache_read_tokens},
                      {"cache_write", u->cache_write_tokens},
                      {"reasoning", u->reasoning_tokens}};
    }
    if (auto* d = e.get_if<Event::Done>()) out["stop"] = d->stop_reason;
  }
  return out;
}

struct Case {
  const char* kind;
  const char* fixture;
  bool ndjson;
};

class VendorClients : public ::testing::TestWithParam<Case> {};

TEST_P(VendorClients, AssembleWhatWeAssemble) {
  if (!have_reference()) GTEST_SKIP() << "node or the reference packages are missing";
  const Case& c = GetParam();
  std::string body = testing::fixture(c.fixture);
  // Cut inside the emoji of the first text, so both sides see a split character.
  std::size_t emoji = body.find("🙂");
  std::vector<std::size_t> cuts = {emoji + 1, emoji + 3, body.size() / 2};
  std::sort(cuts.begin(), cuts.end());
  ScriptedPeer peer(c.ndjson ? Reply::ndjson(body, cuts) : Reply::sse(body, cuts));

  std::unique_ptr<Provider> p;
  std::string kind = c.kind;
  std::string base = peer.url("");
  if (kind == "anthropic") {
    p = std::move(*AnthropicProvider::create("sk-ant-test", "claude-3-5-haiku", base));
  } else if (kind == "openai") {
    base = peer.url("/v1");
    p = std::move(*OpenAICompatProvider::create("gpt-4o-mini", base, "sk-test", "openai"));
  } else if (kind == "responses") {
    base = peer.url("/v1");
    p = ResponsesProvider::create("gpt-4o", base, "sk-test");
  } else {
    p = std::move(*OllamaNativeProvider::new_with_base("llama3.2", base));
  }
  json theirs = reference(kind, base);
  ASSERT_TRUE(theirs.is_object()) << theirs;
  json mine = ours(*p);

  EXPECT_EQ(mine["text"], theirs["text"]);
  EXPECT_EQ(mine["thinking"], theirs["thinking"]);
  EXPECT_EQ(mine["tools"], theirs["tools"]);
  if (theirs.contains("signature")) {
    EXPECT_EQ(mine["signature"], theirs["signature"]);
  }
  if (theirs.contains("stop")) {
    EXPECT_EQ(mine["stop"], theirs["stop"]);
  }
  for (const auto& [key, value] : theirs["usage"].items()) {
    EXPECT_EQ(mine["usage"][key], value) << key;
  }
  EXPECT_FALSE(theirs["text"].get<std::string>().empty());
}

INSTANTIATE_TEST_SUITE_P(Recorded, VendorClients,
                         ::testing::Values(Case{"anthropic", "anthropic_tool_round.sse", false},
                                           Case{"openai", "chat_tool_round.sse", false},
                                           Case{"responses", "responses_text.sse", false},
                                           Case{"ollama", "ollama_chat.ndjson", true}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace vesk::provider
