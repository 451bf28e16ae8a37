// /memory through the dispatcher with a private HOME: the switches rewrite the whole user
// configuration and reopen the runtime, the report follows the saved section, and notes are
// added, edited, recalled and forgotten on disk.
#include "vesk/repl/commands/memory_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "vesk/config/save.h"
#include "vesk/memory/backends.h"
#include "vesk/repl/commands/dispatch_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;

class Memory : public Dispatch {
 protected:
  // root_ has its own initialiser, which runs before this body, and home_ comes from the base
  // class, so both are ready here. The store sits inside the private home, next to the
  // configuration file.
  Memory() { config_.config.memory.paths.root = root_; }
  fs::path config_file() const { return home_.path() / ".vesk/config.toml"; }
  // The saved configuration, read back whole.
  config::AppConfig saved() {
    // A file that does not parse is recorded as a failure along with its text, and a default
    // configuration is returned so that the caller never dereferences an empty result.
    auto c = config::read_toml(testkit::read_file(config_file()));
    EXPECT_TRUE(c) << testkit::read_file(config_file());
    return c ? *c : config::AppConfig{};
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(this->out());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // An ASSERT leaves just this helper, not the test that called it, so after a failed start the
  // test still carries on.
  void on() {
    ASSERT_TRUE(run("/memory on"));
    ASSERT_EQ(out(), "\x1b[32mMemory config saved to " + config_file().string() + "\x1b[0m\n");
    ASSERT_NE(engine_.memory(), nullptr);
  }
  std::vector<fs::path> notes() {
    std::vector<fs::path> out;
    // With an error code, a notes directory that does not exist yet gives an empty list instead of
    // an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "notes", ec)) out.push_back(e.path());
    return out;
  }
  fs::path root_ = home_.path() / "mem";
};

TEST(MemoryParseBool, ExactWordsOnly) {
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"1", true},           {"on", true},       {"true", true},         {"0", false},
      {"off", false},        {"false", false},   {"ON", std::nullopt},   {"FALSE", std::nullopt},
      {"yes", std::nullopt}, {"", std::nullopt}, {"maybe", std::nullopt}};
  for (const auto& [word, want] : cases)
    EXPECT_EQ(memory_cmd::toggle::parse_bool(word), want) << word;
}

TEST_F(Memory, ReportWithoutRuntime) {
  ASSERT_TRUE(run("/memory"));
  const auto l = lines();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0], "\x1b[36mMemory system health check\x1b[0m");
  EXPECT_EQ(l[1], "enabled=false capture=false inject=false");
  EXPECT_EQ(l[2], "root=" + root_.string());
  EXPECT_EQ(l[3], "runtime=off cached_notes=0");
  ASSERT_TRUE(run("/memory status extra words"));
  EXPECT_EQ(lines(), l);
}

TEST_F(Memory, OnRewritesTheWholeFileAndOffKeepsTheRest) {
  // A file that is not a whole configuration is ignored and replaced by a complete one.
  testkit::write_file(config_file(), "[memory]\nenabled = true\n");
  // The name is set in the effective configuration and not in the file, so finding it in the saved
  // file shows where persist() takes the other sections from.
  config_.config.identity.name = "Kept";
  on();
  config::AppConfig c = saved();
  EXPECT_EQ(c.identity.name, "Kept");
  EXPECT_TRUE(c.memory.enabled && c.memory.capture && c.memory.inject);
  EXPECT_TRUE(c.memory.backends.at("local").enabled);
  // The effective configuration in memory is left as it was.
  EXPECT_FALSE(config_.config.memory.enabled);

  ASSERT_TRUE(run("/memory"));
  auto l = lines();
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[1], "enabled=true capture=true inject=true");
  EXPECT_EQ(l[3], "runtime=up cached_notes=0");
  // The report pads the id to 16 columns and the type to 8, each followed by a space: "local" plus
  // 12 blanks makes 17, "local" plus 4 makes 9, and "ok" padded to 4 plus a space makes 5, which
  // gives the 31 characters compared.
  EXPECT_EQ(l[4].substr(0, 31),
            "local" + std::string(12, ' ') + "local" + std::string(4, ' ') + "ok   ");

  // Two switches in a row: the second must start from the file the first one wrote, or the fts
  // setting would be lost. Capture and inject stay true because off clears just the enabled flag.
  ASSERT_TRUE(run("/memory fts off"));
  ASSERT_TRUE(run("/memory off"));
  EXPECT_EQ(engine_.memory(), nullptr);
  c = saved();
  EXPECT_FALSE(c.memory.enabled);
  EXPECT_TRUE(c.memory.capture && c.memory.inject);
  EXPECT_TRUE(c.memory.backends.at("local").enabled);
  EXPECT_FALSE(c.memory.backends.at("fts").enabled);
  ASSERT_TRUE(run("/memory"));
  l = lines();
  EXPECT_EQ(l[1], "enabled=false capture=true inject=true");
  EXPECT_EQ(l[3], "runtime=off cached_notes=0");
}

TEST_F(Memory, ValuesThatAreNotReadChangeNothing) {
  // "FALSE" fails because case matters, "remeber" is taken as a backend name, and the blank
  // remember reports the missing runtime because that is checked before the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/memory capture maybe", "Use on|off"},
      {"/memory inject FALSE", "Use on|off"},
      {"/memory capture", "Use on|off"},
      {"/memory fts", "Use /memory <backend> on|off"},
      {"/memory remeber x", "Use /memory <backend> on|off"},
      {"/memory remember    ", "Memory is disabled."},
  };
  for (const auto& [cmd, want] : cases) {
    ASSERT_TRUE(run(cmd));
    EXPECT_EQ(out(), "\x1b[31m" + want + "\x1b[0m\n") << cmd;
  }
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(Memory, FlagsAndBackendsStartFromTheSavedSection) {
  on();
  ASSERT_TRUE(run("/memory capture off"));
  ASSERT_TRUE(run("/memory inject 0"));
  ASSERT_TRUE(run("/memory fts on"));
  const config::AppConfig c = saved();
  EXPECT_TRUE(c.memory.enabled);
  EXPECT_FALSE(c.memory.capture);
  EXPECT_FALSE(c.memory.inject);
  EXPECT_TRUE(c.memory.backends.at("fts").enabled);
  ASSERT_NE(engine_.memory(), nullptr);
  // persist() opens the runtime for the section it has just saved, so the flag reaches the engine
  // without a reload.
  EXPECT_FALSE(engine_.memory()->capture);
  // Reload opens the section the session started with, which has memory off.
  ASSERT_TRUE(run("/memory reload"));
  EXPECT_EQ(out(), "\x1b[32mMemory runtime reloaded.\x1b[0m\n");
  EXPECT_EQ(engine_.memory(), nullptr);
}

TEST_F(Memory, SaveFailuresLeaveTheRuntime) {
  on();
  fs::remove(config_file());
  fs::create_directories(config_file() / "x");  // a directory where the file should be
  ASSERT_TRUE(run("/memory off"));
  EXPECT_TRUE(out().starts_with("\x1b[31mFailed to save memory config: ")) << out();
  // The failed write returns before the runtime is reopened, so memory stays on although the
  // command asked for off.
  EXPECT_NE(engine_.memory(), nullptr);

  const std::string home = home_.path().string();
  ::unsetenv("HOME");
  // The result is stored and HOME restored before it is asserted, since an ASSERT that returned
  // early would leave later tests without HOME.
  const bool ran = run("/memory off").has_value();
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(ran);
  EXPECT_EQ(out(), "\x1b[31mCannot determine ~/.vesk/config.toml\x1b[0m\n");
  EXPECT_NE(engine_.memory(), nullptr);
}

TEST_F(Memory, RememberRecallEditForget) {
  on();
  ASSERT_TRUE(run("/memory remember    "));
  EXPECT_EQ(out(), "\x1b[31mUse /memory remember <text>\x1b[0m\n");
  // The text is split into words and joined with single spaces, so the outer and repeated blanks
  // here are gone from the stored body.
  ASSERT_TRUE(run("/memory remember  the build   uses ninja "));
  ASSERT_EQ(notes().size(), 1u);
  const fs::path file = notes()[0];
  const std::string id = file.stem().string();
  EXPECT_TRUE(id.starts_with("note-")) << id;
  EXPECT_EQ(out(), "\x1b[32mRemembered " + id + ".\x1b[0m\n");
  auto note = memory::Note::read(file);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->id, id);
  EXPECT_EQ(note->scope, "explicit_note");
  EXPECT_TRUE(note->created.starts_with("t-")) << note->created;
  EXPECT_EQ(note->body, "the build uses ninja");
  EXPECT_EQ(engine_.memory()->hits.size(), 1u);

  ASSERT_TRUE(run("/memory recall ninja"));
  EXPECT_EQ(out(), "[110:explicit_note:" + id + "] the build uses ninja\n");
  ASSERT_TRUE(run("/memory recall nothing-like-it"));
  EXPECT_EQ(out(), "\x1b[33mNo memory hits.\x1b[0m\n");

  // Real ids carry the current time in milliseconds, so note-1 does not collide with the note just
  // added.
  ASSERT_TRUE(run("/memory edit note-1 new text"));
  EXPECT_EQ(out(), "\x1b[31mNo note note-1.\x1b[0m\n");
  EXPECT_EQ(notes().size(), 1u);
  ASSERT_TRUE(run("/memory edit " + id));
  EXPECT_EQ(out(), "\x1b[31mUse /memory edit <id> <new text>\x1b[0m\n");
  ASSERT_TRUE(run("/memory edit " + id + " the build uses  make"));
  EXPECT_EQ(out(), "\x1b[32mEdited " + id + ".\x1b[0m\n");
  const auto edited = memory::Note::read(file);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->body, "the build uses make");
  EXPECT_EQ(edited->created, note->created);
  EXPECT_EQ(edited->scope, "explicit_note");

  ASSERT_TRUE(run("/memory forget"));
  EXPECT_EQ(out(), "\x1b[31mUse /memory forget <id>\x1b[0m\n");
  ASSERT_TRUE(run("/memory forget note-1"));
  EXPECT_EQ(out(), "\x1b[32mForgot note-1 (moved to Trash).\x1b[0m\n");
  EXPECT_EQ(notes().size(), 1u);
  ASSERT_TRUE(run("/memory forget " + id));
  EXPECT_EQ(out(), "\x1b[32mForgot " + id + " (moved to Trash).\x1b[0m\n");
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(engine_.memory()->hits.empty());
  std::size_t trashed = 0;
  // Matching by prefix allows for a suffix after the file name in the trash, while the full id
  // keeps other notes out of the count.
  for (const auto& e : fs::directory_iterator(home_.path() / ".Trash"))
    trashed += e.path().filename().string().starts_with(id + ".toml") ? 1 : 0;
  EXPECT_EQ(trashed, 1u);
}

TEST_F(Memory, RecallWorksFromTheSavedFileWithALimitOfAtLeastOne) {
  config::AppConfig c = config_.config;
  // The zero is written to the file alone. Three notes match below, and recall raises the limit
  // from 0 to 1, so exactly one line is expected.
  c.memory.inject_limit = 0;
  ASSERT_TRUE(config::write_config(config_file(), c));
  for (const char* id : {"a", "b", "c"})
    write(root_ / "notes" / (std::string(id) + ".toml"),
          std::string("id = \"") + id + "\"\nscope = \"project\"\ncreated = \"t\"\nbody = \"x\"\n");
  // The store is laid out by hand because this test never turns memory on; recall has to find it
  // through the saved root with no runtime open.
  write(root_ / "backends/local.toml", std::string(memory::backends::kDefaultManifest));
  // With no words after the sub-command the query is empty, and the notes still count as hits.
  ASSERT_TRUE(run("/memory recall"));
  EXPECT_TRUE(out().starts_with("[80:project:")) << out();
  EXPECT_EQ(lines().size(), 1u) << out();
}

TEST_F(Memory, CompactAndDistillAreTheDistillCommand) {
  ASSERT_TRUE(run("/distill"));
  // The output of /distill serves as the yardstick, so both aliases must match it to the byte,
  // colours included.
  const std::string disabled = out();
  EXPECT_NE(disabled.find("Memory is disabled"), std::string::npos);
  for (const char* cmd : {"/memory compact", "/memory distill"}) {
    ASSERT_TRUE(run(cmd));
    EXPECT_EQ(out(), disabled) << cmd;
  }
  on();
  // Memory is on now but no turn has been captured, so the command gets past the disabled check
  // and finds no work.
  ASSERT_TRUE(run("/memory distill"));
  EXPECT_NE(out().find("Nothing new to distill"), std::string::npos) << out();
}

}  // namespace
}  // namespace vesk::repl::commands
