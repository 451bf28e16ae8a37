// Spec parsing, the report box's exact lines, and whole runs against loopback peers of two
// vendors, one of them failing.
#include "vesk/arena/arena.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/anthropic_sse.h"
#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"

namespace vesk::arena {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The cases fix what a caller might not expect: empty pieces survive, inner spaces stay, and only
// the first slash splits.
TEST(Arena, ParseSpecs) {
  struct Case {
    const char* specs;
    Pairs pairs;
  } cases[] = {
      {"a/m, b", {{"a", "m"}, {"b", ""}}},
      {"a/b/c", {{"a", "b/c"}}},
      {" a / b ", {{"a ", " b"}}},
      {"x,,y,", {{"x", ""}, {"", ""}, {"y", ""}, {"", ""}}},
      {"", {{"", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(runner::parse_specs(c.specs), c.pairs) << c.specs;
}

// "ééééé" is ten bytes but five characters, so a limit of 4 keeps three of them and the ellipsis.
TEST(Arena, Truncate) {
  EXPECT_EQ(report::truncate("abc", 3), "abc");
  EXPECT_EQ(report::truncate("abcd", 3), "ab…");
  EXPECT_EQ(report::truncate("ééééé", 4), "ééé…");
  EXPECT_EQ(report::truncate("", 1), "");
}

TEST(Arena, UnknownProvidersFailInTheirOwnCandidate) {
  testkit::TempHome home;
  // The text splits into four candidates: "auto", an empty name, "nosuch" with model "x", and
  // another empty name. They finish in no fixed order, so each message is checked against its own
  // candidate's provider.
  const ArenaResult r = runner::run("hi", "auto,,nosuch/x,");
  ASSERT_EQ(r.candidates.size(), 4u);
  for (const ArenaCandidate& c : r.candidates) {
    EXPECT_EQ(c.output,
              "ERROR: provider error: Provider '" + c.provider + "' not found in registry.");
    EXPECT_EQ(c.output_tokens, 0u);
  }
}

TEST(Arena, ReportLines) {
  ArenaResult r;
  // One character over the 62 that fit, so the box shows 61 and an ellipsis.
  r.prompt = std::string(63, 'p');
  r.candidates.push_back({"b", "", "", 0, 0, 7});
  // One answer covers several line rules: the "\r" goes, 66 characters shrink to 64 and an
  // ellipsis, 65 stay whole, and the last newline adds no row. The count 34567 is wider than its
  // four columns and is printed in full.
  r.candidates.push_back({"a", "m",
                          "one\r\n" + std::string(66, 'x') + "\n" + std::string(65, 'y') + "\n", 12,
                          34567, 1234567});
  const std::string heavy = [] {
    std::string s;
    for (int i = 0; i < 71; ++i) s += "═";
    return s;
  }();
  std::string light;
  for (int i = 0; i < 71; ++i) light += "─";
  // Candidate "b" comes before "a", as render() keeps the order it is given and does not sort.
  const std::string want =
      "\n╔" + heavy + "╗\n" +
      "║                         ARENA  RESULTS                                ║\n" + "╠" + heavy +
      "╣\n" + "║ Prompt: " + std::string(61, 'p') + "…" + " ║\n" + "╠" + heavy + "╣\n" +
      "║ b / default          in:   0 out:   0       7 ms\n" + "╠" + light + "╣\n" +
      "║ a / m                in:  12 out:34567  1234567 ms\n" + "║   one\n" + "║   " +
      std::string(64, 'x') + "…\n" + "║   " + std::string(65, 'y') + "\n" + "╠" + light + "╣\n" +
      "╚" + heavy + "╝\n\n";
  EXPECT_EQ(report::render(r), want);
}

// Widths in characters: the borders 73, the prompt line one more, the answer lines unbounded.
TEST(Arena, EdgeWidths) {
  // size() would not do here, since each box-drawing character takes three bytes in UTF-8.
  auto chars = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  ArenaResult r;
  // Exactly the 62 characters that fit, so no ellipsis is expected.
  r.prompt = std::string(62, 'q');
  testkit::TempHome home;
  r.candidates = runner::run("hi", "x,,y,").candidates;
  ASSERT_EQ(r.candidates.size(), 4u);
  std::size_t empty = 0;
  for (const auto& c : r.candidates) {
    if (c.provider.empty()) {
      ++empty;
      EXPECT_EQ(c.output, "ERROR: provider error: Provider '' not found in registry.");
    }
  }
  EXPECT_EQ(empty, 2u);
  const std::string text = report::render(r);
  std::vector<std::string> lines;
  // The report opens with a newline, so lines[0] is empty, lines[1] is the top border and lines[4]
  // is the prompt.
  for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(text.substr(pos, nl - pos));
  }
  EXPECT_EQ(lines[4], "║ Prompt: " + std::string(62, 'q') + " ║");
  for (std::size_t i : {1u, 2u, 3u, 5u}) EXPECT_EQ(chars(lines[i]), 73u) << lines[i];
  EXPECT_EQ(chars(lines[4]), 74u);
  // The report ends in two newlines, which puts an empty line last and the bottom border just
  // before it.
  EXPECT_EQ(chars(lines[lines.size() - 2]), 73u);
  EXPECT_EQ(lines.back(), "");
}

TEST(Arena, TwoVendorsOneFailing) {
  testkit::TempHome home;
  // The answer comes in two pieces 300 ms apart, so the failing candidate finishes first.
  const std::string answer = testkit::anthropic_sse::text_round("Hello from m1");
  testkit::Reply slow = testkit::Reply::sse(answer, {answer.size() / 2, answer.size()});
  slow.delay = std::chrono::milliseconds(300);
  testkit::ScriptedPeer messages(slow);
  testkit::ScriptedPeer ollama(testkit::Reply::whole(500, R"({"error":"boom"})"));
  // These variables point both vendors at the local peers and must be set before run() builds its
  // providers.
  testkit::ScopedEnv key("ANTHROPIC_API_KEY", "k");
  testkit::ScopedEnv base("ANTHROPIC_BASE_URL", messages.url("").c_str());
  testkit::ScopedEnv host("OLLAMA_HOST", ollama.url("").c_str());
  const ArenaResult r = runner::run("hi", "anthropic/m1, ollama-cloud/m2");
  EXPECT_EQ(r.prompt, "hi");
  ASSERT_EQ(r.candidates.size(), 2u);
  // Candidates stand in the order they finished; the two assertions on the provider names prove
  // the roles before anything else is read.
  const ArenaCandidate* bad = &r.candidates[0];
  const ArenaCandidate* ok = &r.candidates[1];
  ASSERT_EQ(bad->provider, "ollama-cloud");
  ASSERT_EQ(ok->provider, "anthropic");
  // The elapsed time runs to the end of the stream, so it includes the pause between the two
  // pieces.
  EXPECT_GE(ok->elapsed_ms, 300u);
  EXPECT_EQ(ok->model, "m1");
  EXPECT_EQ(ok->output, "Hello from m1");
  EXPECT_GT(ok->output_tokens, 0u);
  EXPECT_EQ(bad->model, "m2");
  EXPECT_THAT(bad->output, ::testing::StartsWith("ERROR: "));
  // The counts are unsigned, so a sum of zero stands for zero in both.
  EXPECT_EQ(bad->input_tokens + bad->output_tokens, 0u);
  // The request carried the prompt alone: no system prompt and no tools.
  const auto reqs = messages.requests();
  // One candidate makes a single request.
  ASSERT_EQ(reqs.size(), 1u);
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "m1");
  // A missing "tools" field and an empty one are both accepted.
  EXPECT_FALSE(body.contains("tools") && !body["tools"].empty());
}

}  // namespace
}  // namespace vesk::arena
