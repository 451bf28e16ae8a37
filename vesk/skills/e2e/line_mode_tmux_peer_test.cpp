// Skills from a line-mode session in a real terminal: prompt skills sent to the model, command
// skills run in place of a turn, and the watcher bringing edits into /skills.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::skills {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::shell_quote;

// type_line compares single screen rows, so a line typed into the editor must fit this width
// together with its prompt mark.
constexpr int kCols = 120;
constexpr int kRows = 40;

// Runs one interactive session per test inside a private tmux server. A test writes its skills
// first, calls start(), and then drives the session with type_line and reads the screen through
// shows or listing_shows. Model requests go to `peer_`, whose recorded bodies tell what was really
// sent.
class SkillsTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl =
        (testkit::outside_temp_root(QETA_BINARY_DIR) / "skills-tmux-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    fs::create_directories(home() / ".vesk/logs");
    // This reply text is what a test waits for on the screen to know that a turn has ended.
    peer_.set_reply(testkit::Reply::sse(testkit::anthropic_sse::text_round("done", "m")));
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-skills");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", kCols, kRows));
  }
  void TearDown() override {
    // The terminal goes first, so that its processes are not left working in a directory that is
    // being removed.
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }
  fs::path skills() const { return project() / ".vesk/skills"; }

  // Puts the long command into a file so that the typed line stays short. The shell writes its
  // process id and then replaces itself through exec, so ~/pid names the program itself, which
  // inotify_descriptors relies on. `started_` is set only after the program's screen has appeared,
  // because type_line then starts to look for its editor.
  void start() {
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) + " && echo $$ > ~/pid" +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            " --json -p anthropic -m m\n");
    type_line("sh ~/v; echo STATUS=$?");
    ASSERT_TRUE(shows("permissions on")) << all();
    started_ = true;
  }
  void script(const fs::path& path, const std::string& body) {
    testkit::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // The text first, then Enter once it shows in an editor that was empty before, so it is not
  // read as a paste and does not go in while a command still runs.
  void type_line(const std::string& line) {
    // Compares a whole row, less its trailing blanks: for "/skills" the row must read "  ❯
    // /skills", and for empty text just "  ❯". A partly drawn line therefore does not match.
    const auto editor_is = [&](const std::string& text) {
      return eventually(
          [&] {
            std::istringstream in(tmux_->run("capture-pane -p -t t"));
            for (std::string row; std::getline(in, row);) {
              while (row.ends_with(' ')) row.pop_back();
              if (row == "  ❯" + (text.empty() ? "" : " " + text)) return true;
            }
            return false;
          },
          30s);
    };
    // The results of these waits are not checked: after a timeout the keys are sent anyway, and
    // the failure shows in the caller's next assertion.
    if (started_) editor_is("");
    // With -l tmux sends the text literally, so a word that is also a key name is typed and not
    // pressed.
    tmux_->run("send-keys -t t -l " + shell_quote(line));
    if (started_)
      editor_is(line);
    else
      eventually([&] { return all().find(line) != std::string::npos; }, 10s);
    tmux_->run("send-keys -t t Enter");
  }
  // Takes the scrollback too and joins wrapped rows, so a long message can be found as one string.
  // Text from earlier in the session also matches, so shows() cannot tell old output from new.
  std::string all() { return tmux_->run("capture-pane -p -J -S - -t t"); }
  bool shows(const std::string& text) {
    return eventually([&] { return all().find(text) != std::string::npos; }, 30s);
  }
  // Runs /skills until its listing shows `text`: the watcher's news is applied between inputs.
  bool listing_shows(const std::string& text) {
    // Every attempt types /skills again, since a listing already printed does not change.
    return eventually(
        [&] {
          const auto listings = [&] {
            std::size_t n = 0;
            const std::string s = all();
            for (auto at = s.find("Skills: "); at != std::string::npos;
                 at = s.find("Skills: ", at + 1))
              ++n;
            return n;
          };
          // The count must grow before the screen is read; otherwise the previous listing could be
          // taken for the new one.
          const std::size_t before = listings();
          type_line("/skills");
          if (!eventually([&] { return listings() > before; }, 10s)) return false;
          // The newest listing, up to the editor below it.
          const std::string s = all();
          // The growth just seen guarantees a match for rfind. Cutting at the prompt mark keeps
          // the editor's content out of the search.
          const std::string last = s.substr(s.rfind("Skills: "));
          return last.substr(0, last.find("❯")).find(text) != std::string::npos;
        },
        60s);
  }
  // Counts the program's open inotify descriptors through /proc, so it works on Linux only and
  // needs the program to be still running.
  int inotify_descriptors() {
    const std::string pid = testkit::read_file(home() / "pid");
    const std::string n = testkit::run_shell("ls -l /proc/" + pid.substr(0, pid.find('\n')) +
                                             "/fd | grep -c 'anon_inode:inotify'");
    return std::atoi(n.c_str());
  }

  fs::path base_;
  // Tells type_line whether the shell or the program's editor is receiving the keys.
  bool started_ = false;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_F(SkillsTmux, PromptAndCommandSkills) {
  testkit::write_file(skills() / "codecheck/SKILL.md",
                      "---\ndescription: Reviews code\n---\nCheck every REVIEW-MARK line.\n");
  testkit::write_file(skills() / "echoargs/SKILL.md", "Prints its arguments\n");
  // The brackets show where each argument begins and ends, so "b c" arriving as one argument
  // differs from two.
  script(skills() / "echoargs/bin/echo.sh",
         "n=0; for a in \"$@\"; do n=$((n+1)); echo \"arg$n=<$a>\"; done\n");
  testkit::write_file(skills() / "echoargs/command.toml", "run = \"bin/echo.sh\"\n");
  testkit::write_file(skills() / "x/SKILL.md", "Fails\n");
  script(skills() / "x/fail.sh", "echo partial-output\nexit 3\n");
  testkit::write_file(skills() / "x/command.toml", "run = \"fail.sh\"\ninteractive = false\n");
  testkit::write_file(skills() / "up/SKILL.md", "A prompt skill after all: UP-MARK\n");
  // The command lies outside the skill's own directory. The test expects the skill to be handled
  // as a prompt, with its SKILL.md sent to the model.
  testkit::write_file(skills() / "up/command.toml", "run = \"../x/fail.sh\"\n");
  start();
  type_line("/codecheck look at x");
  ASSERT_TRUE(peer_.wait_for_requests(1, 60s));
  const std::string body = peer_.requests()[0].body;
  EXPECT_NE(body.find("Check every REVIEW-MARK line."), std::string::npos) << body;
  // The words typed after the skill's name must reach the model along with its text.
  EXPECT_NE(body.find("look at x"), std::string::npos) << body;
  ASSERT_TRUE(shows("done")) << all();

  type_line("/echoargs a \"b c\" d");
  EXPECT_TRUE(shows("arg1=<a>\narg2=<b c>\narg3=<d>\n")) << all();
  EXPECT_EQ(all().find("arg4"), std::string::npos);

  type_line("/x");
  // Output printed before the failure must stay visible, followed by the exit status 3 from the
  // script.
  EXPECT_TRUE(shows("partial-output\nerror: command-skill 'x' exited with exit status: 3"))
      << all();

  type_line("/up go");
  // Searches all requests, because the one that carries the mark need not have a fixed position.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& r : peer_.requests())
          if (r.body.find("UP-MARK") != std::string::npos) return true;
        return false;
      },
      60s));
  // The command skills' output went to the terminal only, never to the model.
  for (const auto& r : peer_.requests()) {
    // Checked after /up has caused a request, so at least one body sent after both command skills
    // ran is examined.
    EXPECT_EQ(r.body.find("arg1=<a>"), std::string::npos);
    EXPECT_EQ(r.body.find("partial-output"), std::string::npos);
  }
}

// Changes files in three ways while the session runs, then in a long burst. The first listing is
// awaited before any edit, so that what follows must come from the running session and not from
// its start.
TEST_F(SkillsTmux, TheWatcherBringsEditsIntoTheListing) {
  testkit::write_file(skills() / "w/SKILL.md", "---\ndescription: first text\n---\n");
  testkit::write_file(skills() / "w/command.toml", "run = \"none\"\n");
  start();
  ASSERT_TRUE(listing_shows("first text")) << all();
  const std::string dir = shell_quote(skills().string());
  // The redirection rewrites the existing file, so its inode stays the same.
  testkit::run_shell("cd " + dir +
                     " && printf -- '---\\ndescription: edited in place\\n---\\n' >"
                     " w/SKILL.md");
  EXPECT_TRUE(listing_shows("edited in place")) << all();
  // sed -i writes a new file and renames it over the old one; a watch tied to the old inode alone
  // would miss this.
  testkit::run_shell("cd " + dir + " && sed -i 's/edited in place/renamed over/' w/SKILL.md");
  EXPECT_TRUE(listing_shows("renamed over")) << all();
  // Directory and file are made in separate steps, so the directory first exists without a
  // SKILL.md.
  testkit::run_shell("mkdir " + dir + "/fresh");
  testkit::run_shell("echo 'Fresh skill' > " + dir + "/fresh/SKILL.md");
  EXPECT_TRUE(listing_shows("Fresh skill")) << all();
  // Many batches, each ending in a restart of the watcher: one notifier is left.
  tmux_->run("run-shell " + shell_quote("for i in $(seq 0 299); do echo \"Round $i\" > " + dir +
                                        "/fresh/SKILL.md; tmux send-keys -t t x BSpace; done"));
  // Each round also types a character and erases it: that gives the session input between the
  // edits and leaves the editor empty, as type_line needs. Seeing the last round shows that the
  // watcher still works after the burst.
  EXPECT_TRUE(listing_shows("Round 299")) << all();
  EXPECT_EQ(inotify_descriptors(), 1);
}

}  // namespace
}  // namespace vesk::skills
