// The system prompt's fixed order, result elision of older tool results, the truth guard's
// embedded policy, and what a local provider is offered through a whole turn.
#include "vesk/engine/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/console/interrupt.h"
#include "vesk/engine/engine.h"
#include "vesk/engine/guards.h"
#include "vesk/engine/result_elision.h"
#include "vesk/engine/scripted_provider.h"
#include "vesk/provider/sampling.h"

namespace vesk::engine {
namespace {

using nlohmann::json;

// The fixed name and tagline are what make the expected prompts start with "You are Vesk, a
// helper."
config::IdentityConfig identity(std::vector<std::string> system_rules,
                                std::vector<std::string> chat_only) {
  config::IdentityConfig id;
  id.name = "Vesk";
  id.tagline = "a helper";
  id.system_rules = std::move(system_rules);
  id.chat_only_rules = std::move(chat_only);
  return id;
}

TEST(SystemPrompt, OrderWithAndWithoutTools) {
  testkit::TempDir dir;
  session::Session s("s", dir.path());
  // The expected desktop path is built from HOME, so the test cannot go on without it.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::string desktop = (std::filesystem::path(home) / "Desktop").string();
  // The part each expected prompt shares. It holds no project rules, because the fresh directory
  // has no RULES.md until the last case writes one.
  const std::string tail = "\nActive Working Directory: " + dir.path().string() +
                           "\n\nUser Desktop folder: " + desktop +
                           "\nWhen the user says \"my desktop\" or \"on my desktop\", use this "
                           "Desktop path for write/list/read — not the working directory.\n";
  // A value inherited from the shell would add the multitask block to the prompt with tools and
  // break the exact comparison.
  unsetenv("VESK_MULTITASK");
  EXPECT_EQ(prompt::build_system_prompt(s, true, identity({"be brief"}, {"chat only"}),
                                        {"os: linux"}, {"read", "bash"}),
            "You are Vesk, a helper.\nYou have access to tools: read, bash.\nTool call rules:\n"
            "- Do not invent function syntax like read(path), cat(path), or bash(\"cmd\").\n"
            "- Use read for files, list for directories, grep/glob for search, and bash for shell "
            "commands.\n"
            "- When asked to read files or inspect a directory, use list/read/grep/glob/bash "
            "instead of explaining imaginary APIs.\n- be brief\n"
            "\nEnvironment facts (use these directly, do not explore to re-discover):\n"
            "- os: linux\n" +
                tail);
  // With tools off the chat-only rule stands in for "be brief", and the empty context leaves out
  // the facts heading.
  EXPECT_EQ(prompt::build_system_prompt(s, false, identity({"be brief"}, {"chat only"}), {}, {}),
            "You are Vesk, a helper.\n- chat only\n" + tail);
  // No chat-only rules, so the system rules are used instead.
  EXPECT_EQ(prompt::build_system_prompt(s, false, identity({"be brief"}, {}), {}, {}),
            "You are Vesk, a helper.\n- be brief\n" + tail);
  // An empty rules file still gives its heading.
  testkit::write_file(dir.path() / ".vesk" / "RULES.md", "");
  EXPECT_EQ(prompt::build_system_prompt(s, false, identity({}, {}), {}, {}),
            "You are Vesk, a helper.\n" + tail + "\nProject Rules:\n\n");
}

TEST(SystemPrompt, MultitaskSwitch) {
  session::Session s("s", "/");
  // The first entry is spelled out as std::pair because the element type is deduced from it; the
  // bare braces after it then convert to that type.
  for (auto [value, want] : {std::pair{"TRUE", true}, {"1", true}, {"yes", false}, {"0", false}}) {
    setenv("VESK_MULTITASK", value, 1);
    EXPECT_EQ(multitask::multitask_enabled(), want) << value;
    const std::string p = prompt::build_system_prompt(s, true, identity({}, {}), {}, {});
    EXPECT_EQ(p.find("Parallel subagents (multitask):") != std::string::npos, want) << value;
    // Even with the switch on, a prompt without tools must not mention multitask.
    EXPECT_EQ(prompt::build_system_prompt(s, false, identity({}, {}), {}, {}).find("multitask"),
              std::string::npos);
  }
  // The environment is shared by the whole test process, so the variable must not leak into later
  // tests.
  unsetenv("VESK_MULTITASK");
}

// One user message with a tool result per string. They all share the id "id", which does no harm
// here because elision goes by the kind and size of a block, not its id.
provider::ApiMessage results_message(std::vector<std::string> contents) {
  provider::ApiMessage m{"user", {}};
  for (auto& c : contents) m.content.push_back(provider::ContentBlock::ToolResult{"id", c, {}});
  return m;
}
// Block `i` must be a tool result; for another kind get_if gives null and this would dereference
// it.
std::string content_of(const provider::ApiMessage& m, std::size_t i) {
  return m.content[i].get_if<provider::ContentBlock::ToolResult>()->content;
}

// With the default settings the newest result is kept whole and brings the used count to 20000.
// The older one would make it 40000, over the budget of 18000, so it is cut to its first 400 bytes
// and the note reports the other 19600.
TEST(ResultElision, NewestFirstUnderTheBudget) {
  const std::string big(20000, 'x');
  const std::vector<provider::ApiMessage> msgs = {results_message({big}), results_message({big})};
  auto out = result_elision::elide::elide(msgs, {});
  EXPECT_EQ(content_of(out[1], 0), big);
  EXPECT_EQ(content_of(out[0], 0),
            std::string(400, 'x') + "\n… [19600 older bytes elided — re-run to see again]");
  // keep 0: the only result is shortened by its own size.
  EXPECT_EQ(content_of(result_elision::elide::elide({msgs[0]}, {18000, 400, 0})[0], 0).size(),
            400 + std::string("\n… [19600 older bytes elided — re-run to see again]").size());
  // Not longer than the head: sent whole.
  auto small = result_elision::elide::elide({results_message({std::string(300, 'y')}), msgs[0]},
                                            {10, 400, 1});
  EXPECT_EQ(content_of(small[0], 0), std::string(300, 'y'));
  // Head 0: the note alone.
  auto none = result_elision::elide::elide({results_message({"abc"}), msgs[0]}, {10, 0, 1});
  EXPECT_EQ(content_of(none[0], 0), "\n… [3 older bytes elided — re-run to see again]");
  // A head inside a two-byte character moves back to its first byte.
  std::string wide = std::string(399, 'a') + "é" + std::string(20000, 'b');
  // The character fills bytes 399 and 400, so a cut at 400 would split it and moves back to 399.
  // The text is 399 + 2 + 20000 = 20401 bytes long, and the note reports 20401 - 399 = 20002.
  auto cut = result_elision::elide::elide({results_message({wide}), msgs[0]}, {});
  EXPECT_EQ(content_of(cut[0], 0), std::string(399, 'a') + "\n… [" +
                                       std::to_string(wide.size() - 399) +
                                       " older bytes elided — re-run to see again]");
}

// Only the exact text "off" disables elision, so "OFF" and " off" leave it on. For the budget,
// surrounding spaces and a leading plus are accepted, while "-500" and "5k" fall back to 18000.
TEST(ResultElision, SettingsAndProviders) {
  struct Case {
    const char* elide;
    const char* budget;
    bool want_on;
    std::uint64_t want_budget;
  };
  for (const Case& c : {Case{nullptr, nullptr, true, 18000}, Case{"off", nullptr, false, 0},
                        Case{"OFF", "+500", true, 500}, Case{" off", "-500", true, 18000},
                        Case{nullptr, "5k", true, 18000}, Case{nullptr, " 42 ", true, 42}}) {
    // A null pointer in a case stands for an unset variable, which is not the same as an empty
    // one.
    c.elide ? setenv("VESK_ELIDE", c.elide, 1) : unsetenv("VESK_ELIDE");
    c.budget ? setenv("VESK_ELIDE_BUDGET", c.budget, 1) : unsetenv("VESK_ELIDE_BUDGET");
    auto s = result_elision::config::load();
    EXPECT_EQ(s.has_value(), c.want_on);
    // With elision off there are no settings to compare, so the 0 in that case's want_budget is
    // not looked at.
    if (s) {
      EXPECT_EQ(s->budget, c.want_budget);
    }
  }
  // Must come before the calls to apply, which read the same variables again.
  unsetenv("VESK_ELIDE");
  unsetenv("VESK_ELIDE_BUDGET");
  const std::vector<provider::ApiMessage> msgs = {results_message({std::string(20000, 'x')}),
                                                  results_message({std::string(20000, 'x')})};
  // Both calls get the same oversized results, so the provider id alone decides: a remote provider
  // gets nothing back, a local one gets a copy.
  EXPECT_FALSE(result_elision::apply("anthropic", msgs));
  ASSERT_TRUE(result_elision::apply("mlx", msgs));
}

// Pins the embedded policy by its numbers and one rule's terms. The rest covers the edges: text
// with missing fields does not parse, the fallback policy asks for no tool even for "create file",
// and a default-built rule matches nothing.
TEST(TruthGuardPolicy, EmbeddedAndFallback) {
  truth_guard::Config c = truth_guard::config::load();
  EXPECT_EQ(c.max_consecutive_tool_failures, 15u);
  ASSERT_EQ(c.rules.size(), 5u);
  EXPECT_EQ(c.rules[1].terms, (std::vector<std::string>{"empty", ".txt"}));
  EXPECT_EQ(truth_guard::no_tool_message(),
            "No tool call was executed, so no requested file change was made.");
  EXPECT_FALSE(truth_guard::config::parse("message = \"m\"\n"));  // fields missing
  EXPECT_FALSE(truth_guard::match_rule::needs_tool(truth_guard::config::fallback(), "create file"));
  EXPECT_FALSE(truth_guard::match_rule::needs_tool({"", "", 1, {truth_guard::Rule{}}}, "x"));
}

// Inside the scope this thread sees Required, while a second thread started at the same moment
// still sees the process-wide Auto. Once the scope ends, this thread sees Auto again.
TEST(RoundZeroChoice, ScopedToTheRequestOfItsOwnThread) {
  using provider::ToolChoice;
  provider::tool_choice::set(ToolChoice{ToolChoice::Auto{}});
  ToolChoice other;
  {
    provider::tool_choice::RequestScope scope(ToolChoice{ToolChoice::Required{}});
    EXPECT_EQ(provider::tool_choice::get(), ToolChoice{ToolChoice::Required{}});
    // Joined at once, so the read happens while the scope is alive and `other` is complete before
    // it is compared.
    std::thread([&] { other = provider::tool_choice::get(); }).join();
  }
  EXPECT_EQ(other, ToolChoice{ToolChoice::Auto{}});
  EXPECT_EQ(provider::tool_choice::get(), ToolChoice{ToolChoice::Auto{}});
}

// A tool whose only variable part is its size: `desc` sets how many bytes the first sentence of
// the description takes, and with that how heavy the tool is in the offer. The scripted turns
// below never call it.
class Named : public tool::Tool {
 public:
  explicit Named(std::string name, std::size_t desc = 40)
      : name_(std::move(name)), desc_(std::string(desc, 'd') + ". More words follow here.") {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return desc_; }
  json input_schema() const override {
    return {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  }
  tool::ToolOutput call(json, const std::filesystem::path&, std::stop_token) const override {
    return tool::ToolOutput::ok("ok");
  }

 private:
  std::string name_;
  std::string desc_;
};

TEST(LocalProviderTurn, OfferIsProjectedShapedAndTrimmedAndTheNoteWrittenOnce) {
  // The drain that follows throws away lines left by earlier tests, so the drain at the end sees
  // only what these two turns wrote.
  provider::route_log::set_tui_active(true);
  (void)provider::route_log::drain();
  repl::input::clear_interrupt();
  unsetenv("VESK_TOOL_PROJECTION");
  // The test keeps its own pointer to this state, since the provider itself is moved into the
  // engine. Through it the script goes in and the requests come out.
  auto shared = std::make_shared<testing::ScriptedProvider::Shared>();
  std::vector<std::unique_ptr<tool::Tool>> tools;
  // The four core tools keep their full, large schemas; the others shrink to stubs.
  for (const char* n : {"read", "write", "edit", "list"}) {
    tools.push_back(std::make_unique<Named>(n, 1500));
  }
  for (const char* n : {"bash", "grep", "web_fetch"}) tools.push_back(std::make_unique<Named>(n));
  // At full size this would be the heaviest tool of all. That it is still offered below, although
  // `list` is not, shows that its stub is what gets counted.
  tools.push_back(std::make_unique<Named>("lsp_rename", 6000));
  // The id "mlx" is what makes the engine treat the scripted provider as a local one.
  Engine engine(std::make_unique<testing::ScriptedProvider>(shared, "mlx"),
                tool::Registry(std::move(tools)), permissions::PermissionRules{},
                std::filesystem::path("/"), config::IdentityConfig{});
  session::Session s("s", "/");
  s.push_user("hello");
  {
    // The lock has to be released before the turns run, because the provider's `stream` takes the
    // same mutex.
    std::lock_guard lock(shared->mutex);
    // One round for each of the two turns, both plain text with no tool call, so a turn ends after
    // a single request.
    for (int i = 0; i < 2; ++i) {
      shared->rounds.push_back({std::nullopt,
                                {provider::Event{provider::Event::TextDelta{"In summary, hi."}},
                                 provider::Event{provider::Event::Done{"end_turn"}}}});
    }
  }
  ::testing::internal::CaptureStdout();
  // The second turn is there to show that the trimming note is not written again.
  ASSERT_TRUE(engine.run_turn_json(s));
  ASSERT_TRUE(engine.run_turn_json(s));
  (void)::testing::internal::GetCapturedStdout();
  std::lock_guard lock(shared->mutex);
  // Exactly one request per turn; the checks below look at the first.
  ASSERT_EQ(shared->seen.size(), 2u);
  const auto& req = shared->seen[0];
  // The search and web families are held back; the rest is over the ceiling, so it is trimmed
  // in priority order: the fourth large tool no longer fits, the smaller ones after it do.
  EXPECT_EQ(req.tool_names,
            (std::vector<std::string>{"write", "read", "edit", "bash", "lsp_rename"}));
  // The prompt must name the same tools in the same order as the request, so the model is not told
  // of a tool it cannot call.
  EXPECT_NE(req.system.find("You have access to tools: write, read, edit, bash, lsp_rename."),
            std::string::npos);
  // The families held back are still named in the prompt, each with its tools.
  EXPECT_NE(req.system.find("Other capability families exist but their tools are not attached "
                            "this turn: search(grep), web(web_fetch)."),
            std::string::npos);
  // A single line after two turns. It counts both kinds of absence together: `list`, which did not
  // fit, and `grep` and `web_fetch`, which were held back.
  EXPECT_EQ(provider::route_log::drain(),
            std::vector<std::string>{
                "[tool-budget] 3 tool(s) trimmed for the local model and NOT offered: list, "
                "grep, web_fetch — add to ~/.vesk/tools.toml priority if the task needs "
                "them."});
  // The flag is global, so it is put back for the tests that follow.
  provider::route_log::set_tui_active(false);
}

}  // namespace
}  // namespace vesk::engine
