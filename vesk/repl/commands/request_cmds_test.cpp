// The request-control commands over the dispatcher: exact output, the settings they change and
// the ones they leave alone when the words do not parse.
#include <gtest/gtest.h>

#include "vesk/log/insights.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/request_settings.h"
#include "vesk/reasoning/flags.h"
#include "vesk/reasoning/keys.h"
#include "vesk/repl/commands/dispatch_fixture.h"
#include "vesk/sampling/flags.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;
using provider::Event;

// Every process-wide control back to its start, before and after each case.
class RequestCmds : public Dispatch {
 protected:
  // The controls belong to the process and outlive the fixture, so the constructor clears what
  // other suites left behind and the destructor clears what this case changed.
  RequestCmds() { reset(); }
  ~RequestCmds() override { reset(); }
  // The empty braces stand for each type's default value. The expected texts rely on those
  // defaults: temperature 0.7, effort medium, display summary, tool choice auto and format text.
  static void reset() {
    sampling::flags::set({});
    reasoning::keys::seed_flags({});
    provider::tool_choice::set({});
    provider::output_format::set({});
  }
  // The expected text is a std::string because several cases join a literal with a shared help
  // block.
  struct Case {
    const char* line;
    std::string want;
  };
  // The lines run in order against the same state, so a case sees what earlier ones changed, and
  // moving one can alter the text expected later. A failed ASSERT_TRUE leaves only this helper;
  // the calling test goes on with its own checks.
  void expect_outputs(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      ASSERT_TRUE(run(c.line)) << c.line;
      EXPECT_EQ(out(), c.want) << c.line;
    }
  }
};

// Mirrors print_error() in the command file, with its blank line at the end.
std::string err_line(std::string_view m) {
  return "\x1b[31merror:\x1b[0m " + std::string(m) + "\n\n";
}

// Spelled out instead of built from the command's own constants, so that a change to those lists
// fails here and has to be confirmed.
const std::string kReasoningHelp =
    "  /reasoning off|summary|full          set display\n"
    "  /reasoning effort none|low|medium|high|max|xhigh   set effort\n\n";

// Each refused word is followed by evidence that it changed nothing: "huge" and "loud" are
// rejected, and the closing show still reports the accepted high and full.
TEST_F(RequestCmds, Reasoning) {
  expect_outputs({
      {"/reasoning",
       "\n\x1b[1mReasoning\x1b[0m \u2014 display \x1b[36msummary\x1b[0m \u00b7 effort "
       "\x1b[36mmedium\x1b[0m\n" +
           kReasoningHelp},
      {"/reasoning effort", err_line("usage: /reasoning effort none|low|medium|high|max|xhigh")},
      {"/reasoning effort huge",
       err_line("reasoning effort must be none|low|medium|high|max|xhigh, got huge")},
      {"/reasoning effort high", "\x1b[32mReasoning effort:\x1b[0m high\n\n"},
      {"/reasoning full extra", "\x1b[32mReasoning display:\x1b[0m full\n\n"},
      {"/reasoning loud", err_line("reasoning display must be off|summary|full, got loud")},
      {"/reasoning show",
       "\n\x1b[1mReasoning\x1b[0m \u2014 display \x1b[36mfull\x1b[0m \u00b7 effort "
       "\x1b[36mhigh\x1b[0m\n" +
           kReasoningHelp},
  });
  // The show command reads the saved settings, so the live flags are checked separately: a set
  // command has to reach both.
  EXPECT_EQ(reasoning::flags::effort(), "high");
  EXPECT_EQ(reasoning::flags::display(), "full");
}

// Covers the three outcomes of a key: shown as "provider default" while unset, set to a number,
// and cleared with "off". The bad top_k of 0.5 comes before the good 40.
TEST_F(RequestCmds, Sampling) {
  const std::string help =
      "  /sampling <temperature|top_p|top_k|presence_penalty|repetition_penalty> <value|off>   "
      "set / clear one control\n\n";
  expect_outputs({
      {"/sampling",
       "\n\x1b[1mSampling\x1b[0m \u2014 temperature \x1b[36m0.7\x1b[0m \u00b7 top_p "
       "\x1b[36mprovider default\x1b[0m \u00b7 top_k \x1b[36mprovider default\x1b[0m \u00b7 "
       "presence_penalty \x1b[36mprovider default\x1b[0m \u00b7 repetition_penalty "
       "\x1b[36mprovider default\x1b[0m\n" +
           help},
      {"/sampling top_k", err_line("usage: /sampling top_k <value|off>")},
      {"/sampling top_k 0.5", err_line("top_k must be an integer >= 1, got 0.5")},
      {"/sampling top_k 40", "\x1b[32mSampling top_k:\x1b[0m 40\n\n"},
      {"/sampling temperature 1", "\x1b[32mSampling temperature:\x1b[0m 1\n\n"},
      {"/sampling top_p 0.9", "\x1b[32mSampling top_p:\x1b[0m 0.9\n\n"},
      {"/sampling show",
       "\n\x1b[1mSampling\x1b[0m \u2014 temperature \x1b[36m1\x1b[0m \u00b7 top_p "
       "\x1b[36m0.9\x1b[0m \u00b7 top_k \x1b[36m40\x1b[0m \u00b7 presence_penalty "
       "\x1b[36mprovider default\x1b[0m \u00b7 repetition_penalty \x1b[36mprovider "
       "default\x1b[0m\n" +
           help},
      {"/sampling temperature off", "\x1b[32mSampling temperature:\x1b[0m off\n\n"},
  });
  // "off" brought temperature back to its default of 0.7 rather than to nothing, and clearing it
  // left top_k at 40.
  EXPECT_FLOAT_EQ(sampling::flags::snapshot().temperature, 0.7f);
  EXPECT_EQ(sampling::flags::snapshot().top_k, 40u);
}

// The rows end in their own newline, so the one added here makes the blank line that closes the
// block.
std::string request_block(std::string_view rows) {
  return "\n\x1b[1mResolved request controls\x1b[0m (per-request, session-live)\n\n" +
         std::string(rows) + "\n";
}

// One command sets a control and another shows it, which proves that they share the live state.
// The case is split in two so that the format can be checked right after the refused "yaml",
// before a valid schema replaces it.
TEST_F(RequestCmds, RequestToolChoiceAndFormatShowTheLiveControls) {
  expect_outputs({
      {"/request",
       request_block("  temperature      0.7\n  top_p            default\n  top_k            "
                     "default\n  presence_penalty default\n  tool_choice      auto\n  "
                     "output_format    text\n  reasoning.effort  medium\n  reasoning.display "
                     "summary\n")},
      {"/toolchoice",
       "\n\x1b[1mTool choice\x1b[0m \u2014 \x1b[36mauto\x1b[0m (session-scoped)\n"
       "  /toolchoice none|auto|required|<tool-name>\n\n"},
      {"/toolchoice /bash", err_line("tool choice must be none|auto|required|<tool-name>, got "
                                     "/bash")},
      {"/toolchoice read_file", "\x1b[32mTool choice:\x1b[0m read_file\n\n"},
      {"/toolchoice show",
       "\n\x1b[1mTool choice\x1b[0m \u2014 \x1b[36mnamed: read_file\x1b[0m (session-scoped)\n"
       "  /toolchoice none|auto|required|<tool-name>\n\n"},
      {"/format yaml", err_line("output format must be text|json|schema <json>, got yaml")},
  });
  // The refused value must leave the default format in place.
  EXPECT_TRUE(provider::output_format::get().is_text());
  // Carries on from the state above: the tool choice is still read_file when "/req" runs. That
  // line also shows that the alias reaches the same handler, that its extra words are ignored, and
  // that this block writes "named:" without the space used by /toolchoice.
  expect_outputs({
      {"/format schema {\"type\": \"object\"}", "\x1b[32mOutput format:\x1b[0m schema\n\n"},
      {"/format",
       "\n\x1b[1mOutput format\x1b[0m \u2014 \x1b[36mschema (constrained)\x1b[0m "
       "(session-scoped)\n  /format text|json|schema <json>\n\n"},
      {"/sampling presence_penalty 0.25", "\x1b[32mSampling presence_penalty:\x1b[0m 0.25\n\n"},
      {"/req ignored words",
       request_block("  temperature      0.7\n  top_p            default\n  top_k            "
                     "default\n  presence_penalty 0.25\n  tool_choice      named:read_file\n  "
                     "output_format    schema\n  reasoning.effort  medium\n  reasoning.display "
                     "summary\n")},
  });
}

// Only the start and the closing blank line are compared, since the middle is the JSON reader's
// own wording and may change with it. The valid command afterwards shows that a failed parse does
// not block the next one.
TEST_F(RequestCmds, FormatReportsTheJsonReadersMessage) {
  ASSERT_TRUE(run("/format schema {\"type\":"));
  EXPECT_TRUE(out().starts_with("\x1b[31merror:\x1b[0m schema must be valid JSON: ")) << out();
  EXPECT_TRUE(out().ends_with("\n\n"));
  ASSERT_TRUE(run("/format json"));
  EXPECT_EQ(out(), "\x1b[32mOutput format:\x1b[0m json\n\n");
}

TEST_F(RequestCmds, ModeCyclesAndParses) {
  // Starts at Yolo, the last mode of the cycle, so that the first "/mode" tests the step round to
  // ASK.
  engine_.set_agent_mode(permissions::AgentMode::Yolo);
  const std::string invalid =
      "\x1b[31mInvalid mode. Use: /mode or /mode "
      "ask|build|plan-readonly|debug|review|fast-local|yolo\x1b[0m\n";
  // Labels are not input: the screen says "PLAN", yet "/mode PLAN" is refused while "plan" is
  // accepted. The plain "/mode" after FAST moves on to YOLO, which the checks below rely on.
  expect_outputs({
      {"/mode", "\x1b[32mMode: ASK\x1b[0m\n"},
      {"/mode", "\x1b[32mMode: BUILD\x1b[0m\n"},
      {"/mode PLAN", invalid},
      {"/mode plan", "\x1b[32mMode: PLAN\x1b[0m\n"},
      {"/mode fastlocal", "\x1b[32mMode: FAST\x1b[0m\n"},
      {"/mode", "\x1b[32mMode: YOLO\x1b[0m\n"},
  });
  EXPECT_EQ(engine_.agent_mode(), permissions::AgentMode::Yolo);
  // The argument is parsed as a whole, so a valid name followed by another word is invalid, unlike
  // in /reasoning, where extra words are dropped. The mode stays at Yolo.
  ASSERT_TRUE(run("/mode plan-readonly x"));
  EXPECT_EQ(out(), invalid);
  EXPECT_EQ(engine_.agent_mode(), permissions::AgentMode::Yolo);
}

// Plain TEST, without the fixture, because these helpers depend on their arguments alone.
TEST(RequestNumbers, ShortestFormsAndCommas) {
  // Fails if the float is ever widened to double before printing, as the extra digits would then
  // show.
  EXPECT_EQ(builtin::request::number(0.7f), "0.7");
  EXPECT_EQ(builtin::request::number(1.0f), "1");
  EXPECT_EQ(builtin::request::number(0.1f), "0.1");
  EXPECT_EQ(builtin::request::opt(std::optional<float>{}), "default");
  EXPECT_EQ(builtin::request::opt(std::optional<std::uint32_t>{7}), "7");
  // The values sit at the edges of the grouping: 999 and 1000 on either side of the first comma,
  // and 100000, whose six digits would begin with a comma if the first position were not excluded.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {100000, "100,000"}, {1234567, "1,234,567"}};
  for (auto [n, want] : cases) EXPECT_EQ(builtin::insights::commas(n), want) << n;
}

// Calls the text builder directly with made-up records, so that each switch can be tried without
// running a turn.
TEST(InsightsUsage, TrackingSwitchesChooseTheLines) {
  log::insights::config::InsightsConfig c;
  // The first three numbers are input tokens, output tokens and the context window; the context
  // line below is made from the first and third.
  engine::UsageRecord u{200000, 1500, 262144, 12000, 300, 0};
  // A default config has the tracking switches off, so even a full record and a duration give an
  // empty text.
  EXPECT_EQ(builtin::insights::live_usage(c, u, 1234), "");
  c.track_context = true;
  const std::string warning =
      "  \x1b[33m[!] over 150k tokens \u2014 consider /compact or a fresh session\x1b[0m\n";
  // With only context on, neither the token line nor the missing duration is mentioned. The share
  // is 200000 / 262144, or 76.3%.
  EXPECT_EQ(builtin::insights::live_usage(c, u, std::nullopt),
            "\n \x1b[36mLive usage\x1b[0m (last turn)\n  context       200,000 / 262,144  "
            "(76.3%)\n" +
                warning);
  // With a window of 0 the share is dropped, but the warning stays, because it depends on the
  // token count alone.
  u.context_window = 0;
  c.track_duration = true;
  EXPECT_EQ(builtin::insights::live_usage(c, u, 1234),
            "\n \x1b[36mLive usage\x1b[0m (last turn)\n  context       200,000 (window "
            "unknown)\n" +
                warning + "  duration      1.23s (last turn wall time)\n");
  // Starting again from defaults turns context tracking off, so the empty record yields just the
  // two "no turn recorded yet" lines, one for tokens and one for duration.
  c = {};
  c.track_tokens = true;
  c.track_duration = true;
  EXPECT_EQ(builtin::insights::live_usage(c, {}, std::nullopt),
            "\n \x1b[36mLive usage\x1b[0m (last turn)\n  \x1b[2mno turn recorded yet \u2014 send "
            "a message first\x1b[0m\n  \x1b[2mduration      no turn recorded yet\x1b[0m\n");
}

// Takes the whole path: the scripted model reports usage, the engine records it during a real
// turn, and the command prints it together with the switches read from the settings file.
TEST_F(RequestCmds, InsightsAfterALargeTurn) {
  const auto kept = model_catalog::catalog();
  // The entry gives the scripted model a context window of 262144, which is where the engine's
  // record gets the size shown in the context line.
  model_catalog::install({model_catalog::ModelEntry("Scripted", "scripted-model", "Local", {},
                                                    262144, 0, true, false, true, false, true)});
  // Only three keys are written; the rest take their defaults. That is why "logging" is expected
  // to be on below although the file does not name it.
  write(home_.path() / ".vesk/insights.toml",
        "[insights]\ndebug = true\ntrack_tokens = true\ntrack_context = true\n");
  {
    std::lock_guard lock(script_->mutex);
    // The usage event comes first in the round, and its numbers return in the token line: 200000
    // in, 1234 out and 5000 read from the cache.
    script_->rounds.push_back({std::nullopt,
                               {Event{Event::Usage{200000, 1234, 5000, 0, 0}},
                                Event{Event::TextDelta{"ok"}}, Event{Event::Done{"end_turn"}}}});
  }
  session_.push_user("hello");
  ASSERT_TRUE(engine_.run_turn(session_));
  ASSERT_TRUE(run("/insights"));
  // The catalog is shared by the whole process, so the saved one is put back before the long
  // comparison.
  model_catalog::install(kept);
  // The two helpers differ in their spacing, three blanks after "on" and two after "off", just as
  // the command pads its rows.
  const auto on = [](const char* k) {
    return std::string("  \x1b[32mon\x1b[0m   insights.") + k + "\n";
  };
  const auto off = [](const char* k) {
    return std::string("  \x1b[2moff\x1b[0m  insights.") + k + "\n";
  };
  // Duration tracking is left off on purpose of an exact match: the wall time of a real turn
  // differs from run to run and could not be compared as fixed text.
  EXPECT_EQ(out(),
            "\n\x1b[1mInsights\x1b[0m \u2014 observability toggles (view over /settings "
            "insights.*)\n\n \x1b[36mDebug / trace\x1b[0m (master gate = insights.debug)\n" +
                on("debug") + off("trace_provider") + off("trace_tools") + off("trace_backend") +
                " \x1b[36mLogging / console\x1b[0m\n" + on("logging") + off("console") +
                off("console_autoexport") + " \x1b[36mTracking\x1b[0m\n" + on("track_tokens") +
                on("track_context") + off("track_duration") +
                "\n \x1b[36mLive usage\x1b[0m (last turn)\n"
                "  tokens        200,000 in / 1,234 out  (cache 5,000 r / 0 w)\n"
                "  context       200,000 / 262,144  (76.3%)\n"
                "  \x1b[33m[!] over 150k tokens \u2014 consider /compact or a fresh "
                "session\x1b[0m\n"
                "\n Toggle: \x1b[2m/settings set insights.<key> on\x1b[0m   Traces \u2192 "
                "~/.vesk/logs/<session>.jsonl\n\n");
}

}  // namespace
}  // namespace vesk::repl::commands
