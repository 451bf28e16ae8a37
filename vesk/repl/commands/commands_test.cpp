// The dispatcher over a scripted model: which step claims a line, what each built-in prints and
// what reaches the model; the registry's table, help, completion and the admin list.
#include "vesk/repl/commands/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "vesk/log/read.h"
#include "vesk/repl/commands/dispatch_fixture.h"
#include "vesk/repl/commands/palette.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;

// Checks command lines from the text typed to the bytes printed, the request sent to the model and
// the session left behind. Tests on the Dispatch fixture call run or flag and then inspect out(),
// which holds the output of the latest run, sent() for the prompt that reached the model, and
// requests() to prove that a command stayed local. The plain tests call parsers and formatters
// directly. Handlers live in a registry shared by the whole process, so a test that rebinds one
// saves the old handler and puts it back.
TEST(Registry, HoldsTheFortyNineCommandsOnceWithTheirAliases) {
  const auto& all = registry::list_commands();
  ASSERT_EQ(all.size(), 49u);
  // Names and aliases go into one set, so an alias that equals another command's name fails here
  // as well as a plain duplicate.
  std::set<std::string> words;
  for (const auto& d : all) {
    EXPECT_TRUE(words.insert(d.name).second) << d.name;
    for (const auto& a : d.aliases) EXPECT_TRUE(words.insert(a).second) << a;
    EXPECT_FALSE(d.description.empty()) << d.name;
  }
  const std::pair<const char*, const char*> aliases[] = {
      {"/h", "/help"},     {"/?", "/help"},        {"/quit", "/exit"},  {"/orch", "/orchestrator"},
      {"/use", "/switch"}, {"/ar", "/auto-route"}, {"/req", "/request"}};
  for (auto [alias, name] : aliases) EXPECT_EQ(registry::find(alias)->name, name);
  // Lookup is case-sensitive and needs the whole word; completing a prefix is the job of
  // handle_tab.
  EXPECT_EQ(registry::find("/Help"), nullptr);
  EXPECT_EQ(registry::find("/hel"), nullptr);
  EXPECT_EQ(registry::find("/switch")->description,
            "Switch provider  e.g. /switch cloud-gemma4  (run /models to list)");
  const std::string help = registry::help_text();
  EXPECT_TRUE(
      help.starts_with("Built-in commands:\n\n  /add-dir - Add a directory to the session\n"));
  EXPECT_NE(help.find("  /help - Show help information\n    Aliases: /h, /?\n"), std::string::npos);
  EXPECT_TRUE(help.ends_with("\nUse /help <command> for detailed help.\n"));
}

TEST(Registry, AdminListAndVisibility) {
  std::size_t admin = 0;
  for (const auto& d : registry::list_commands()) admin += is_admin(d.name);
  EXPECT_EQ(admin, 33u);
  // The check looks at the first word, so "/help me" passes, and it accepts a missing or doubled
  // slash. Aliases are not resolved: "/exit" is on the list while its alias "/quit" is not.
  const std::pair<const char*, bool> cases[] = {
      {"/exit", true},    {"/quit", false},        {"/h", false},     {"/help", true},
      {"/orch", false},   {"/orchestrator", true}, {"//help", true},  {"help", true},
      {"/help me", true}, {"/cost", true},         {"/tools", false}, {"/models", true}};
  for (auto [line, want] : cases) EXPECT_EQ(is_admin(line), want) << line;
  EXPECT_FALSE(command_visible("/remote-x"));
  EXPECT_TRUE(command_visible("/rem"));
}

TEST(Split, WordAndTrimmedArguments) {
  // Ideographic space U+3000 ends the word and no-break space U+00A0 is trimmed, so an ASCII-only
  // space test would fail the fourth case. In " /help" the word ends at position 0, which leaves
  // it empty and turns the command into the argument text.
  struct Case {
    const char* line;
    const char* word;
    std::optional<std::string> args;
  } cases[] = {
      {"/help", "/help", std::nullopt}, {"/help   ", "/help", std::nullopt},
      {"/help  a b  ", "/help", "a b"}, {"/help\u3000x\u00a0", "/help", "x"},
      {" /help", "", "/help"},          {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [w, a] = help::split_cmd(c.line);
    EXPECT_EQ(w, c.word) << c.line;
    EXPECT_EQ(a, c.args) << c.line;
  }
}

TEST_F(Dispatch, FlagsAndFirstArgument) {
  CommandCtx ctx{engine_, session_, config_, skills_, commands_, "--typed  more", nullptr};
  // The match is by substring, so the argument "--typed" counts as holding "--type". Absent
  // arguments must behave like text without the flag rather than be dereferenced.
  EXPECT_TRUE(ctx.has_flag("--type"));
  EXPECT_FALSE(ctx.has_flag("--x"));
  EXPECT_EQ(ctx.first_arg(), "--typed");
  ctx.args.reset();
  EXPECT_FALSE(ctx.has_flag("--type"));
  EXPECT_EQ(ctx.first_arg(), std::nullopt);
}

TEST_F(Dispatch, HelpUnknownQuitAndUnbound) {
  ASSERT_TRUE(run("/help"));
  const std::string help = out();
  EXPECT_TRUE(help.starts_with("\x1b[33mCommands:\x1b[0m\n  /help        — show this help\n"));
  EXPECT_NE(help.find("  /auto-route  — toggle auto-route provider\n"), std::string::npos);
  EXPECT_NE(help.find("  alt+1        — todo dock\n"), std::string::npos);
  EXPECT_TRUE(help.ends_with("~/.claude/skills.\n\n"));
  // The printed help lists commands without this alias, unlike registry::help_text, which has
  // alias lines.
  EXPECT_EQ(help.find("/quit"), std::string::npos);
  for (const char* alias : {"/h", "/?", "/help extra words"}) {
    ASSERT_TRUE(run(alias));
    EXPECT_EQ(out(), help) << alias;
  }
  for (const char* word : {"/Help", "/hel"}) {
    auto r = run(word);
    ASSERT_TRUE(r);
    // An unknown command is a successful run with the quit flag off: the error is printed and the
    // session goes on.
    EXPECT_FALSE(*r);
    EXPECT_NE(out().find(std::string("error: unknown command: ") + word + " (try /help)"),
              std::string::npos);
  }
  EXPECT_EQ(flag("/quit"), true);
  EXPECT_EQ(flag("/exit now"), true);
  // Binding an empty handler recreates a command whose module never bound it. The saved handler
  // must go back afterwards, because later tests in the process use the same registry.
  const Handler computer = registry::find("/computer")->handler;
  ASSERT_TRUE(registry::bind("/computer", {}));
  ASSERT_EQ(flag("/computer"), false);
  EXPECT_EQ(out(), "\x1b[31m/computer is not available in this build yet\x1b[0m\n");
  ASSERT_TRUE(registry::bind("/computer", computer));
  const Handler kept = registry::find("/why-model")->handler;
  ASSERT_TRUE(registry::bind("/why-model", [](CommandCtx c) -> Result<bool> {
    c.info("bound " + c.args.value_or(""));
    return false;
  }));
  ASSERT_TRUE(run("/why-model x"));
  EXPECT_EQ(out(), "\x1b[36mbound x\x1b[0m\n");
  ASSERT_TRUE(registry::bind("/why-model", kept));
  EXPECT_FALSE(registry::bind("/nope", {}));
  // Help, unknown words, quitting and unbound commands are all answered locally, so the model has
  // seen no request by the end.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(Dispatch, SmallCommands) {
  ASSERT_TRUE(run("/clear"));
  EXPECT_EQ(out(), "\x1b[2J\x1b[H");
  ASSERT_TRUE(run("/login"));
  EXPECT_NE(out().find("  Or: vesk -p ollama   — local models, no key needed\n\n"),
            std::string::npos);
  ASSERT_TRUE(run("/context"));
  EXPECT_EQ(out(), "No usage data yet — complete a turn first.\n");
  ASSERT_TRUE(run("/doctor"));
  EXPECT_TRUE(out().starts_with("╔")) << out();
  EXPECT_NE(out().find("VESK DOCTOR — Gate Self-Test"), std::string::npos);
  ASSERT_TRUE(run("/settings tips"));
  EXPECT_TRUE(out().starts_with(
      "\x1b[1mTips\x1b[0m\n  enabled=true  mode=shuffle  on_start=true  during_chat=true  "
      "turn_cooldown=2\n  bundled: vesk/tips/*.toml\n"
      "  user:    ~/.vesk/tips/*.toml (overrides by filename)\n\n\x1b[1mVesk Code Tips"))
      << out();
  EXPECT_TRUE(out().ends_with("\x1b[2m/settings set tips.mode shuffle|sequential\x1b[0m\n"));
  ASSERT_TRUE(run("/settings"));
  EXPECT_TRUE(out().starts_with("\x1b[1mVesk Code Settings\x1b[0m\n")) << out();
  EXPECT_NE(out().find("  43. cua telemetry            false\n"), std::string::npos) << out();
  ASSERT_TRUE(run("/defaults model"));
  EXPECT_EQ(out(), "\x1b[31merror:\x1b[0m model requires a value\n\n");
  // "auto" is one of the listed modes, yet the doubled space before it makes the command reject
  // it, so the mode text is matched exactly.
  ASSERT_TRUE(run("/permissions mode  auto"));
  EXPECT_EQ(out(), "\x1b[31mInvalid mode. Use: ask|accept-edits|auto|bypass\x1b[0m\n");
  ASSERT_TRUE(run("/skills"));
  EXPECT_EQ(out(), "\x1b[33mSkills:\x1b[0m 0 native + 0 delegate = 0 total\n  (none)\n\n");
  ASSERT_TRUE(run("/monitor"));
  EXPECT_EQ(out(), "\x1b[36mno monitors — run bash with background:true to start one\x1b[0m\n");
  // A lone sign holds no digits and gets the usage line. The next case, 99, is a valid number
  // without a running monitor and gets a warning instead.
  ASSERT_TRUE(run("/monitor cancel +"));
  EXPECT_EQ(out(), "\x1b[31musage: /monitor cancel <id>\x1b[0m\n");
  ASSERT_TRUE(run("/monitor cancel 99"));
  EXPECT_EQ(out(), "\x1b[33mmonitor #99 not running (unknown id or already finished)\x1b[0m\n");
  ASSERT_TRUE(run("/agents"));
  EXPECT_EQ(out(), "\x1b[36mno active subagent sessions\x1b[0m\n");
  ASSERT_TRUE(run("/agents list all"));
  EXPECT_TRUE(out().starts_with("\x1b[31munknown /agents subcommand: list all\x1b[0m\nUsage: "));
  ASSERT_TRUE(run("/undo"));
  EXPECT_EQ(out(), "\x1b[33mNothing to undo.\x1b[0m\n\n");
  // The snapshot has to come before the message. Undo returns to the state at the snapshot, here
  // an empty history, whereas the /undo above found no snapshot to return to.
  session_.take_snapshot();
  session_.push_user("hello");
  ASSERT_TRUE(run("/undo"));
  EXPECT_EQ(out(), "\x1b[32mUndo:\x1b[0m restored to previous state\n\n");
  EXPECT_TRUE(session_.messages().empty());
}

TEST_F(Dispatch, AddDirSwitchesAndReloads) {
  // This command file lies under the directory that is added later. The count of one loaded
  // command therefore shows that the registry was reloaded for the new working directory and not
  // merely that the path changed.
  write(home_.path() / "other" / ".vesk" / "commands" / "a.md", "---\nname: a\n---\nbody");
  ASSERT_TRUE(run("/add-dir"));
  EXPECT_TRUE(out().starts_with("\x1b[33mUsage:\x1b[0m /add-dir <path>\n\x1b[90mCurrent:\x1b[0m "));
  ASSERT_TRUE(run("/add-dir " + (home_.path() / "missing").string()));
  EXPECT_TRUE(out().starts_with("\x1b[31mCannot find directory:\x1b[0m "));
  ASSERT_TRUE(run("/add-dir " + (home_.path() / "other").string()));
  // The session stores the canonical path, so the comparison must canonicalise too; a temporary
  // directory reached through a link would otherwise differ.
  EXPECT_EQ(session_.workdir(), fs::canonical(home_.path() / "other"));
  EXPECT_NE(out().find("(0 skills, 1 commands loaded)"), std::string::npos) << out();
}

TEST_F(Dispatch, DroppedFileAndDirectory) {
  const fs::path file = home_.path() / "my notes.txt";
  write(file, "line one");
  std::string line = file.string();
  // The space is escaped with a backslash, as a shell would write it. The dispatcher has to undo
  // this before it opens the file, and both the printed line and the prompt show the unescaped
  // path.
  line.replace(line.find(' '), 1, "\\ ");
  ASSERT_TRUE(run(line));
  EXPECT_EQ(out(), "\x1b[32mDetected file drop:\x1b[0m " + file.string() + "\n");
  EXPECT_EQ(sent(), "I have dropped the file `" + file.string() +
                        "` into the chat. Its content is:\n\n```\nline one\n```\n\nPlease "
                        "acknowledge this file and help me with any questions I have about it.");
  // These two bytes are not valid UTF-8. The failure comes back as an error result from run, in
  // contrast to an unknown command, which prints its error and succeeds.
  write(home_.path() / "bad.bin", "\xff\xfe");
  auto r = run((home_.path() / "bad.bin").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot read dropped file: "));
  // The count is taken after the dropped text file has already caused a request, so the later
  // comparison isolates the directory case.
  const std::size_t before = requests();
  ASSERT_TRUE(run(home_.path().string()));  // a directory: on to the lookup
  EXPECT_NE(out().find("unknown command: " + home_.path().string()), std::string::npos);
  EXPECT_EQ(requests(), before);
}

TEST_F(Dispatch, UserCommandsProjectFirstAndLinkCycle) {
  write(home_.path() / "proj/.vesk/commands/deploy.md",
        "---\nname: deploy\ndescription: Ship it\n---\nDeploy $0 to $1 ($ARGUMENTS)");
  write(home_.path() / ".vesk/commands/deploy.md", "---\nname: deploy\n---\npersonal");
  write(home_.path() / ".vesk/commands/sub/deep/x.md", "---\nname: deep\n---\nx");
  // The link points back to the directory being scanned. The walk must stop there, which leaves
  // three entries: the project's deploy, the personal deploy and the nested deep.
  fs::create_directory_symlink(home_.path() / ".vesk/commands",
                               home_.path() / ".vesk/commands/sub/loop");
  commands_.reload(session_.workdir());
  ASSERT_EQ(commands_.commands().size(), 3u);
  // Checking the first entry is enough for precedence, since find takes the first match. The order
  // of the two home entries depends on directory iteration and is not tested.
  EXPECT_EQ(commands_.commands()[0].body, "Deploy $0 to $1 ($ARGUMENTS)");
  ASSERT_TRUE(run("/deploy web prod"));
  // With the arguments "web prod", $ARGUMENTS becomes the whole text, $0 becomes "web" and $1
  // becomes "prod".
  EXPECT_EQ(sent(), "Deploy web to prod (web prod)");
  const std::size_t before = requests();
  ASSERT_TRUE(run("/deploy"));
  EXPECT_EQ(out(), "\x1b[33mCommand:\x1b[0m /deploy\n  Ship it  Path: " +
                       (home_.path() / "proj/.vesk/commands/deploy.md").string() + "\n");
  EXPECT_EQ(requests(), before);
}

TEST_F(Dispatch, ASkillTakesTheNameOfACommandThisBuildLacks) {
  const fs::path skill = home_.path() / "skills/computer/SKILL.md";
  write(skill, "Review it.");
  const Handler computer = registry::find("/computer")->handler;
  // With its handler emptied, /computer first reports that it is unavailable, since no skill has
  // that name yet. Once the skill is registered the same line shows the skill, so an unbound
  // built-in yields its name to a skill.
  ASSERT_TRUE(registry::bind("/computer", {}));
  ASSERT_TRUE(run("/computer"));
  EXPECT_NE(out().find("/computer is not available in this build yet"), std::string::npos);
  skills_ = skills::SkillRegistry({{"computer", "Computer", skill, std::nullopt}});
  ASSERT_TRUE(run("/computer"));
  // The handler is restored before the output is checked; out() still holds the text of the last
  // run.
  ASSERT_TRUE(registry::bind("/computer", computer));
  EXPECT_NE(out().find("\x1b[33mSkill:\x1b[0m /computer\n  Computer  Path: " + skill.string() +
                       "  Usage: /computer <request>\n"),
            std::string::npos)
      << out();
  // A command that is there keeps its name.
  skills_ = skills::SkillRegistry({{"skills", "S", skill, std::nullopt}});
  ASSERT_TRUE(run("/skills"));
  EXPECT_NE(out().find(" 1 native + 0 delegate = 1 total"), std::string::npos) << out();
}

TEST_F(Dispatch, NativeSkillBodyIsCapped) {
  const fs::path skill = home_.path() / "skills/big/SKILL.md";
  write(skill, std::string(7999, 'a') + "é");  // 8001 bytes: the last character is cut whole
  skills_ = skills::SkillRegistry({{"big", "Big skill", skill, std::nullopt}});
  ASSERT_TRUE(run("/big"));
  EXPECT_EQ(out(), "\x1b[33mSkill:\x1b[0m /big\n  Big skill  Path: " + skill.string() +
                       "  Usage: /big <request>\n");
  // Without a request the skill is described to the user and nothing is sent to the model.
  EXPECT_EQ(requests(), 0u);
  ASSERT_TRUE(run("/big do it"));
  EXPECT_EQ(sent(), "Use the skill `big` from `" + skill.string() +
                        "`.\nFollow these skill instructions exactly:\n\n" +
                        std::string(7999, 'a') +
                        "…\n[skill body truncated at 8000 bytes]\n\nUser request:\ndo it");
  // Exactly 8000 bytes is within the limit, so the body arrives whole and without a mark. The
  // registry is not rebuilt after this write, which shows that the body is read from the file when
  // the skill is used.
  write(skill, std::string(8000, 'b'));
  ASSERT_TRUE(run("/big x"));
  EXPECT_NE(sent().find(std::string(8000, 'b') + "\n\nUser request:\nx"), std::string::npos);
}

TEST_F(Dispatch, DelegateOutputIsFramed) {
  const fs::path bin = home_.path() / "bin";
  write(bin / "fake-agent",
        "#!/bin/sh\n"
        "[ \"$1\" = -p ] || exit 3\n"
        "case \"$2\" in *quiet*) printf '  \\033[0m\\n'; echo oops >&2; exit 0;; esac\n"
        "printf '\\033[32mdone\\033[0m: %s\\n' \"$2\"\n"
        "read x && echo stdin-open\n"
        "echo 'some warning' >&2\n");
  ::chmod((bin / "fake-agent").c_str(), 0755);
  // The private directory comes first so that fake-agent is found by name, while the rest of the
  // path stays available for the shell and other programs.
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  skills_ = skills::SkillRegistry(
      {{"xray", "X", home_.path() / "x/SKILL.md", std::nullopt, {"fake-agent"}}});
  ASSERT_TRUE(run("/xray"));
  EXPECT_EQ(out(), "\x1b[33mDelegate:\x1b[0m /xray [fake-agent]  Usage: /xray <request>\n");
  ASSERT_TRUE(run("/xray look here"));
  EXPECT_EQ(out(), "\x1b[33m⟫ Delegating to fake-agent…\x1b[0m /xray look here\n");
  // The colour codes are gone from the framed text, and the command word is part of what the agent
  // received.
  EXPECT_EQ(sent(),
            "<delegate-output skill=\"/xray\" provider=\"fake-agent\">\ndone: /xray look "
            "here\n</delegate-output>");
  EXPECT_EQ(err_.str(), "\x1b[31mfake-agent stderr:\x1b[0m some warning\n");
  const std::size_t before = requests();
  ASSERT_TRUE(run("/xray quiet"));
  // Once its escapes are stripped the quiet output is blank, so there is nothing to frame and no
  // request is made. Standard error is still shown to the user.
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(err_.str(), "\x1b[31mfake-agent stderr:\x1b[0m oops\n");
  skills_ = skills::SkillRegistry(
      {{"gone", "G", home_.path() / "g/SKILL.md", std::nullopt, {"no-such-agent"}}});
  // A program that cannot be started is reported in the output, and the run itself still succeeds.
  ASSERT_TRUE(run("/gone now"));
  EXPECT_NE(out().find("error: failed to run `no-such-agent -p`: "), std::string::npos);
}

TEST(Sanitize, StripAnsiAndFrames) {
  // An unfinished sequence such as "\x1b[12" is dropped up to the end of the text. Where no "["
  // follows, just the escape byte goes, so "\x1b]y" leaves "]y". In "\x1b\x1b[1m" the first escape
  // is dropped alone and the second starts a normal sequence.
  const std::pair<const char*, const char*> cases[] = {
      {"a\x1b[31mb\x1b[0mc", "abc"}, {"x\x1b[12", "x"},  {"x\x1b]y", "x]y"},
      {"x\x1b\x1b[1my", "xy"},       {"end\x1b", "end"}, {"\x1b[?25lz", "z"}};
  for (auto [in, want] : cases) EXPECT_EQ(sanitize::strip_ansi(in), want) << in;
  EXPECT_EQ(delegate_frame::frame_output(" \n\x1b[0m \n", "a", "p"), "");
  // The leading space survives while the final line end does not, so the indentation of an agent's
  // first line is kept.
  EXPECT_EQ(delegate_frame::frame_output("\x1b[1m x\x1b[0m\n", "a", "p"),
            "<delegate-output skill=\"/a\" provider=\"p\">\n x\n</delegate-output>");
  EXPECT_EQ(delegate_frame::frame_output("\n\n", "a", "p"), "");
  const std::string framed = delegate_frame::frame_output(std::string(8001, 'z'), "a", "p");
  EXPECT_NE(
      framed.find(std::string(8000, 'z') + "…\n[truncated at 8000 bytes]\n</delegate-output>"),
      std::string::npos);
}

TEST(Tab, CompletesTheCommandWord) {
  const skills::SkillRegistry skills(
      {{"xray", "X", "", std::nullopt}, {"Settings", "S", "", std::nullopt}});
  // Built-ins win over skills for "/x"-style prefixes they share, and case matters: "/s" gives
  // "/settings " while "/Se" reaches the skill "Settings". Text after the word is discarded, as in
  // "/mo extra". The choice is not alphabetical, since "/co" gives "/config " although "/compact"
  // also fits. Without a match the text stays as it was.
  const std::pair<const char*, const char*> cases[] = {
      {"/s", "/settings "}, {"/co", "/config "}, {"/mo extra", "/model "}, {"/x", "/xray "},
      {"/", "/help "},      {"/help", "/help "}, {"/Se", "/Settings "},    {"/zz", "/zz"}};
  for (auto [in, want] : cases) {
    std::string text = in;
    help::handle_tab(text, skills);
    EXPECT_EQ(text, want) << in;
  }
}

TEST(Skills, ListingCapsAtForty) {
  std::vector<skills::SkillEntry> list;
  // Of the 41 entries the first is a delegate, so the header must count 40 native and 1 delegate.
  // The rows stop after s39 and the remainder is given as a number.
  for (int i = 0; i < 41; ++i)
    list.push_back({"s" + std::to_string(i),
                    "d",
                    "",
                    std::nullopt,
                    {i == 0 ? std::optional<std::string>("p") : std::nullopt}});
  std::ostringstream out;
  // print_skills writes to std::cout, so its buffer is swapped for the call. It goes back before
  // the checks, because the local stream is destroyed at the end of the test.
  auto* old = std::cout.rdbuf(out.rdbuf());
  help::print_skills(skills::SkillRegistry(std::move(list)));
  std::cout.rdbuf(old);
  const std::string s = out.str();
  EXPECT_TRUE(
      s.starts_with("\x1b[33mSkills:\x1b[0m 40 native + 1 delegate = 41 total\n"
                    "  /s0                         d \x1b[2m[delegate]\x1b[0m\n"));
  EXPECT_EQ(s.find("/s40"), std::string::npos);
  EXPECT_TRUE(s.ends_with("  /s39                        d\n  ... 1 more\n\n"));
}

TEST(UserCommands, FrontMatterAndRender) {
  using commands_fs::loader::parse_frontmatter;
  // The opening fence must be exactly "---" at the very start, so a trailing space or a byte order
  // mark means no front matter. The same result follows from an empty block, a missing name or a
  // missing closing fence. A repeated name takes the last value.
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::string body;
  } cases[] = {
      {"---\nname: a: b\ndescription: \"q\"\n---\nx\ny", "a: b", "x\ny"},
      {"---\r\nname: n\r\n---\r\nl1\r\nl2\r\n", "n", "l1\nl2"},
      {"---\nname: one\nname: two\n---\n", "two", ""},
      {"--- \nname: n\n---\n", std::nullopt, ""},
      {"\xEF\xBB\xBF---\nname: n\n---\n", std::nullopt, ""},
      {"---\n---\nname: n\n", std::nullopt, ""},
      {"---\ndescription: d\n---\nb", std::nullopt, ""},
      {"---\nname: n\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto f = parse_frontmatter(c.text);
    ASSERT_EQ(f.has_value(), c.name.has_value()) << c.text;
    if (f) {
      EXPECT_EQ(f->name, *c.name);
      EXPECT_EQ(f->body, c.body);
    }
  }
  // Each row holds the body with its arguments, then the expected text; the last string is a
  // filler. Words are replaced in turn, so in "$10" with "a b" the "$1" is replaced by "b" and the
  // "0" remains.
  const std::pair<const char*, const char*> renders[][2] = {
      {{"Deploy $0 to $1 ($ARGUMENTS)", "web prod"}, {"Deploy web to prod (web prod)", ""}},
      {{"keep $1", "one"}, {"keep $1", ""}},
      {{"$10", "a b"}, {"b0", ""}},
  };
  for (const auto& r : renders) {
    CommandEntry e{"n", "", "", r[0].first};
    EXPECT_EQ(CommandRegistry::render(e, r[0].second), r[1].first);
  }
}

TEST(Compact, KeepsTheFirstMessageAndATailWithoutBareToolResults) {
  auto text = [](int i) { return ApiMessage::user_text("m" + std::to_string(i)); };
  auto result = [] {
    return ApiMessage{"user", {ContentBlock(ContentBlock::ToolResult{"t", "r", std::nullopt})}};
  };
  // Shortens a history to labels: the text of a leading text block, "e" for a message without
  // content and "r" for another first block.
  auto names = [](const std::vector<ApiMessage>& v) {
    std::string s;
    for (const auto& m : v) {
      const auto* t = m.content.empty() ? nullptr : m.content[0].get_if<ContentBlock::Text>();
      s += (t ? t->text : m.content.empty() ? std::string("e") : std::string("r")) + " ";
    }
    return s;
  };
  std::vector<ApiMessage> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(text(i));
  // The first message and the last ten are kept, so of twelve messages just m1 goes.
  EXPECT_EQ(names(compact_cmd::compact_history(twelve)), "m0 m2 m3 m4 m5 m6 m7 m8 m9 m10 m11 ");
  std::vector<ApiMessage> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i == 9 || i == 10 ? result() : text(i));
  // The last ten would begin at index 10, a bare tool result, and index 9 is another. The tail
  // therefore starts at 8, giving the first message plus twelve, 13 in total.
  EXPECT_EQ(compact_cmd::compact_history(twenty).size(), 13u);
  EXPECT_EQ(names(compact_cmd::compact_history(twenty)).substr(0, 6), "m0 m8 ");
  std::vector<ApiMessage> results{text(0)};
  for (int i = 1; i < 15; ++i) results.push_back(result());
  // When everything after the first message is a bare tool result, no later starting point exists
  // and the history stays as it is.
  EXPECT_EQ(compact_cmd::compact_history(results), results);
  // A message with no content does not count as a bare tool result, so the tail may start on it at
  // index 10.
  twenty[10] = ApiMessage{"user", {}};
  EXPECT_EQ(names(compact_cmd::compact_history(twenty)).substr(0, 5), "m0 e ");
}

TEST_F(Dispatch, CompactThenTheNextRequestStartsWithMessageZero) {
  ASSERT_TRUE(run("/compact"));
  EXPECT_EQ(out(), "\x1b[33mHistory is already short.\x1b[0m\n\n");
  auto& msgs = session_.messages_mut();
  msgs.push_back(ApiMessage::user_text("first"));
  // One prompt and eight call-and-result pairs make 17 messages. The last ten start at index 7, an
  // assistant message, so 11 stay and 6 are removed.
  for (int i = 0; i < 8; ++i) {
    msgs.push_back(ApiMessage{"assistant", {ContentBlock(ContentBlock::ToolUse{"t", "read", {}})}});
    msgs.push_back(
        ApiMessage{"user", {ContentBlock(ContentBlock::ToolResult{"t", "r", std::nullopt})}});
  }
  ASSERT_TRUE(run("/compact"));
  EXPECT_EQ(out(), "\x1b[32mCompacted:\x1b[0m removed 6 messages\n\n");
  session_.push_user("next");
  ASSERT_TRUE(engine_.run_turn(session_));
  // The script's record of requests is guarded by this mutex, and the reference into it is used
  // while the lock is held.
  std::lock_guard lock(script_->mutex);
  const auto& m = script_->seen.back().messages;
  EXPECT_EQ(m.front(), ApiMessage::user_text("first"));
  EXPECT_EQ(m[1].role, "assistant");
}

TEST_F(Dispatch, ExportMarkdownAndJsonl) {
  session_.messages_mut() = {
      ApiMessage{"user",
                 {ContentBlock(ContentBlock::Text{"q1"}), ContentBlock(ContentBlock::Text{"q2"})}},
      ApiMessage{"assistant",
                 {ContentBlock(ContentBlock::Text{"a1"}),
                  ContentBlock(ContentBlock::ToolUse{"t", "x", {}}),
                  ContentBlock(ContentBlock::Text{"a2"})}},
      ApiMessage{"user", {ContentBlock(ContentBlock::ToolResult{"t", "r", std::nullopt})}}};
  // Each user text block gets its own heading, while the assistant's text blocks share one and are
  // joined by a line end. The tool call and the message with nothing but a tool result leave no
  // trace.
  const std::string md =
      "# Vesk Chat Export\n\nSession: s-1\nWorking directory: " + session_.workdir().string() +
      "\n\n## User\n\nq1\n\n## User\n\nq2\n\n## Assistant\n\na1\na2\n\n";
  EXPECT_EQ(export_cmd::build_chat_markdown(session_), md);
  ASSERT_TRUE(run("/export"));
  const std::string line = out();
  ASSERT_TRUE(
      line.starts_with("\x1b[32mExported to: " + (home_.path() / ".vesk/exports/chat-").string()))
      << line;
  const fs::path written =
      line.substr(line.find(": ") + 2, line.find("\x1b[0m\n") - line.find(": ") - 2);
  std::ifstream in(written);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), md);
  // A Markdown export replaces an existing file, unlike the JSONL export further down.
  write(home_.path() / "notes.md", "old");
  ASSERT_TRUE(run("/export ~/notes.md"));
  std::ifstream in2(home_.path() / "notes.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in2), {}), md);

  ASSERT_TRUE(run("/export jsonl"));
  // The session has no log file yet, so there is nothing to copy and the failure is printed.
  EXPECT_TRUE(out().starts_with("\x1b[31mJSONL export failed: io: ")) << out();
  const fs::path log = *log::read::session_log_path("s-1");
  write(log, "{\"seq\":1,\"ts\":5,\"kind\":\"text\",\"text\":\"hi\"}\n");
  ASSERT_TRUE(run("/export jsonl"));
  EXPECT_EQ(out(), "\x1b[32mJSONL exported: " + log.string() + "\x1b[0m\n");
  // The directory "copy" does not exist before this command, so the export has to create it.
  ASSERT_TRUE(run("/export jsonl ~/copy/out.jsonl"));
  std::ifstream in3(home_.path() / "copy/out.jsonl");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in3), {}),
            "{\"seq\":1,\"ts\":5,\"kind\":\"text\",\"text\":\"hi\"}\n");
  // An existing destination is refused and must keep its content. Naming the log itself is the
  // exception: it already is the export, so the last case succeeds.
  write(home_.path() / "copy/out.jsonl", "mine");
  ASSERT_TRUE(run("/export jsonl ~/copy/out.jsonl"));
  EXPECT_TRUE(out().starts_with("\x1b[31mJSONL export failed: io: File exists")) << out();
  std::ifstream in4(home_.path() / "copy/out.jsonl");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in4), {}), "mine");
  ASSERT_TRUE(run("/export jsonl " + log.string()));
  EXPECT_EQ(out(), "\x1b[32mJSONL exported: " + log.string() + "\x1b[0m\n");
}

TEST_F(Dispatch, TraceEventsAndBundle) {
  ASSERT_TRUE(run("/trace"));
  EXPECT_TRUE(out().starts_with("\x1b[33mno log file yet: ")) << out();
  const fs::path log = *log::read::session_log_path("s-1");
  std::string lines;
  for (int i = 1; i <= 6; ++i)
    lines += "{\"seq\":" + std::to_string(i) + ",\"ts\":" + std::to_string(100 + i) +
             ",\"kind\":\"tool_call\",\"name\":\"t" + std::to_string(i) + "\"}\n";
  // A broken line and an empty one sit between valid events; the views must skip both without
  // counting them. The text is 121 bytes, one over the limit for display.
  lines += "not json\n\n{\"seq\":7,\"ts\":9,\"kind\":\"text\",\"text\":\"" + std::string(121, 'x') +
           "\"}\n";
  write(log, lines);
  ASSERT_TRUE(run("/trace 2"));
  EXPECT_EQ(out(), "#6 [106] tool_call t6\n#7 [9] " + std::string(120, 'x') +
                       "…\n\x1b[36m2 event(s)\x1b[0m\n");
  // The filter applies before the count, so the result is tool calls 5 and 6 although event 7 is
  // newer. Keys come out sorted because the events are parsed and written again.
  ASSERT_TRUE(run("/events --type=tool_call 2"));
  EXPECT_EQ(out(),
            "{\"kind\":\"tool_call\",\"name\":\"t5\",\"seq\":5,\"ts\":105}\n"
            "{\"kind\":\"tool_call\",\"name\":\"t6\",\"seq\":6,\"ts\":106}\n"
            "\x1b[36m2 event(s)\x1b[0m\n");
  ASSERT_TRUE(run("/events --type nothing"));
  EXPECT_EQ(out(), "\x1b[36mno matching events\x1b[0m\n");
  ASSERT_TRUE(run("/trace bundle"));
  const std::string o = out();
  ASSERT_TRUE(o.starts_with("\x1b[32mDebug bundle: ")) << o;
  const std::size_t at = o.find(": ") + 2;
  // The 5 removes the four-byte colour reset and the line end after the path.
  const std::string zip = o.substr(at, o.size() - at - 5);
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
      "print(z.namelist()[0]); sys.stdout.write(z.read('s-1.jsonl').decode())\" " +
      zip;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  // The bundle holds the log byte for byte, including the lines that the views skip.
  EXPECT_EQ(got, "s-1.jsonl\n" + lines);
}

TEST(LogViews, ParsersAndSummaries) {
  // Reading stops at the first word and accepts a plus sign, but a sign without digits is no
  // number. The largest 64-bit value is accepted, and one more yields none instead of wrapping
  // round.
  const std::pair<const char*, std::optional<std::uint64_t>> ns[] = {
      {"20 more", 20},
      {"+7", 7},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", UINT64_MAX}};
  for (auto [in, want] : ns) EXPECT_EQ(trace_cmd::parse_n(in), want) << in;
  using nlohmann::json;
  // A missing or wrongly typed number is shown as 0, and a missing kind or tool name as "?". An
  // empty kind is present, so it stays empty.
  const std::pair<json, const char*> evs[] = {
      {json{{"seq", 1}, {"ts", 2}, {"kind", "thinking"}}, "#1 [2] thinking"},
      {json{{"kind", "error"}, {"message", std::string(130, 'e')}},
       "#0 [0] error: "
       "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
       "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
      {json{{"kind", "usage"}, {"tokens_in", 3}, {"tokens_out", "x"}}, "#0 [0] usage in=3 out=0"},
      {json{{"kind", "tool_call"}}, "#0 [0] tool_call ?"},
      {json{{"seq", "x"}}, "#0 [0] ?"},
      {json{{"kind", ""}}, "#0 [0] "},
      {json{{"kind", "done"}}, "#0 [0] done"}};
  for (const auto& [v, want] : evs) EXPECT_EQ(trace_cmd::format_event(v), want);
  // The limit of 120 bytes would fall inside the two-byte "é", so the cut moves back to 119.
  EXPECT_EQ(trace_cmd::truncate(std::string(119, 'a') + "éb"), std::string(119, 'a') + "…");
  // Later values win: 9 replaces 5 and "y" replaces "x". The lone "+" is ignored, and the final
  // --type has no value, so it leaves the kind alone.
  const auto a = events_cmd::parse_args("5 --type x 9 --type=y + --type");
  EXPECT_EQ(a.n, 9u);
  EXPECT_EQ(a.kind, "y");
  EXPECT_EQ(events_cmd::parse_args("").n, 50u);
  EXPECT_EQ(monitor_cmd::truncate(std::string(60, 'c')), std::string(60, 'c'));
  EXPECT_EQ(monitor_cmd::truncate(std::string(61, 'c')), std::string(60, 'c') + "…");
}

}  // namespace
}  // namespace vesk::repl::commands
