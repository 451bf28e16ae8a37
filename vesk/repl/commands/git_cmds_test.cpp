// /diff, /commit, /review, /bughunter, /plan and /copy against real git repositories, a
// recording gh script on PATH and find, with the model scripted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testkit/scoped_env.h"
#include "vesk/repl/commands/dispatch_fixture.h"
#include "vesk/util/rt/channel.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;
using engine::testing::ScriptedRound;

// Runs slash commands through the real dispatcher and compares the printed text, the prompt sent
// to the model and the resulting repository state. Model answers are queued with answer() and key
// presses with key() before run(), because a command consumes both while it runs. Shell helpers
// change the repository and read it back, so what git reports is checked as well as what the
// command claims. Fake gh and xsel programs are shell scripts in a directory that a test puts at
// the front of PATH. The first two tests need no repository and call the parsers directly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class GitCommands : public Dispatch {
 protected:
  // Each test starts on branch main with one commit holding a.txt with the line "one", and an
  // identity local to the repository so that commits work without a global git configuration.
  GitCommands() {
    repo_ = config_.workdir;
    bin_ = home_.path() / "bin";
    fs::create_directories(bin_);
    sh("git init -q -b main && git config user.email t@example.com && git config user.name T"
       " && echo one > a.txt && git add a.txt && git commit -qm init");
  }
  // Runs `cmd` with /bin/sh in the repository; its standard output.
  std::string sh(const std::string& cmd) {
    const fs::path out = home_.path() / "sh.out";
    // The braces make the redirection cover the whole of `cmd`, so in "a && b" the output of both
    // ends up in the file. Paths are wrapped in single quotes and must not contain one.
    const std::string full =
        "cd '" + repo_.string() + "' && { " + cmd + "; } > '" + out.string() + "' 2>/dev/null";
    // A failing command marks the test as failed but does not stop it; whatever was written is
    // still returned.
    EXPECT_EQ(std::system(full.c_str()), 0) << cmd;
    return slurp(out);
  }
  // Queues one complete model turn: a single piece of text followed by the end of the turn. A test
  // queues one for each turn whose answer matters.
  void answer(std::string text) {
    std::lock_guard lock(script_->mutex);
    script_->rounds.push_back(
        ScriptedRound{std::nullopt,
                      {provider::Event{provider::Event::TextDelta{std::move(text)}},
                       provider::Event{provider::Event::Done{"end_turn"}}}});
  }
  // Queues one key as the full-screen session would deliver it.
  void key(tui::KeyCode code) {
    // The channel is unbounded, so the key waits there until the command asks for it. Setting
    // keys_ is what hands the receiver to the command, so this has to come before run().
    ASSERT_TRUE(tx_.send(tui::Event{tui::KeyEvent{code}}));
    keys_ = &rx_;
  }
  void script(const std::string& name, const std::string& body) {
    write(bin_ / name, "#!/bin/sh\n" + body);
    // Without the execute permission the script could not be started by name.
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  // The hash comes back with git's trailing newline, which is harmless when two calls are compared
  // but has to be cut off before it is searched for in other text.
  std::string head() { return sh("git rev-parse HEAD"); }
  // The newest user text of every request so far, one after another.
  std::string all_sent() {
    std::lock_guard lock(script_->mutex);
    std::string out;
    for (const auto& r : script_->seen) out += last_user_text(r.messages) + "\n";
    return out;
  }

  fs::path repo_, bin_;
  // Must stay declared before tx_ and rx_: members are initialised in declaration order, and both
  // references bind to the halves of this pair.
  std::pair<rt::Sender<tui::Event>, rt::Receiver<tui::Event>> chan_ =
      rt::unbounded_channel<tui::Event>();
  rt::Sender<tui::Event>& tx_ = chan_.first;
  KeyReceiver& rx_ = chan_.second;
};

// Checks the mapping from the command's words to git arguments without running git. An empty
// result on the right means the words are refused.
TEST(DiffGrammar, ArgumentsForEachForm) {
  using V = std::vector<std::string>;
  // Three rules are easy to miss here. "head main" diffs against main alone, so the ref replaces
  // HEAD~1. "main feature" comes out in reverse order, as feature then main. Keywords are
  // case-sensitive, so "Staged" is refused.
  const std::pair<std::optional<std::string>, std::optional<V>> cases[] = {
      {std::nullopt, V{"diff"}},
      {"staged", V{"diff", "--cached"}},
      {"unstaged", V{"diff"}},
      {"head", V{"diff", "HEAD~1"}},
      {"head main", V{"diff", "main"}},
      {"main feature", V{"diff", "feature", "main"}},
      {"staged v1", V{"diff", "--cached", "v1"}},
      {"unstaged v1", V{"diff", "v1"}},
      {"Staged", std::nullopt},
      {"a b c", std::nullopt},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(diff_cmd::diff_arguments(in), want) << in.value_or("(none)");
}

TEST(CommitText, FencesDroppedAndPullRequestAnswerParsed) {
  // The fence lines go even when the closing one is indented, and the newline left at the end goes
  // with them, while the blank line between subject and body stays.
  EXPECT_EQ(commit_cmd::clean_commit_message("```\nfeat: x\n\nbody\n  ```\n"), "feat: x\n\nbody");
  // Text before the first marker is ignored. The body runs over several lines and ends at the next
  // TITLE line, and that later title replaces the first, so "Better title" wins over "Add x".
  const auto pr = commit_cmd::parse_pr_response(
      "Sure!\nTITLE: Add x\nBODY: First line\nmore\nTITLE: Better title\n");
  EXPECT_EQ(pr.title, "Better title");
  EXPECT_EQ(pr.body, "First line\nmore");
  // A missing title shows up as an empty string rather than as an error.
  EXPECT_EQ(commit_cmd::parse_pr_response("no title here").title, "");
}

TEST_F(GitCommands, DiffRunsTheChosenArguments) {
  // The branch is made before the edit and nothing is committed, so main and feature stay at the
  // same commit and only the working tree differs.
  sh("git branch feature && echo two >> a.txt");
  ASSERT_TRUE(run("/diff head main"));
  // A diff against main alone includes the working tree, so the uncommitted line appears.
  EXPECT_TRUE(out().starts_with("\x1b[36mRunning:\x1b[0m git diff main\n\n")) << out();
  EXPECT_NE(out().find("+two"), std::string::npos);
  // Two refs compare commit with commit. Both branches point at the same one, so the diff is empty
  // and the notice is printed instead.
  ASSERT_TRUE(run("/diff main feature"));
  EXPECT_EQ(out(),
            "\x1b[36mRunning:\x1b[0m git diff feature main\n\n"
            "\x1b[33mNo changes to show.\x1b[0m\n\n");
  ASSERT_TRUE(run("/diff a b c"));
  EXPECT_EQ(out(), "\x1b[33mUsage:\x1b[0m /diff [staged|unstaged|head] [ref]\n\n");
}

TEST_F(GitCommands, CommitAsksThenCommitsOrCancels) {
  sh("echo two >> a.txt && git add a.txt");
  // The fences around the answer must not reach the commit; the log check below expects the bare
  // message.
  answer("```\nfeat(cli): add x\n\nbody line\n```");
  key(tui::KeyCode::character('y'));
  ASSERT_TRUE(run("/commit"));
  // The suggested branch is built from the subject: "feat(cli): add x" loses its punctuation,
  // spaces become hyphens, and the result goes behind "feat/".
  EXPECT_NE(out().find("\x1b[90mBranch:\x1b[0m main  \x1b[90mSuggested:\x1b[0m feat/featcli-add-x"),
            std::string::npos)
      << out();
  EXPECT_NE(out().find("\x1b[33mCommit? [y/n]\x1b[0m"), std::string::npos);
  // The first 40 characters are the full hash without the newline that head() returns.
  EXPECT_NE(out().find("\x1b[32mCommitted:\x1b[0m " + head().substr(0, 40)), std::string::npos);
  // The format %B ends the message with a newline and git log adds another, hence two at the end.
  EXPECT_EQ(sh("git log -1 --format=%B"), "feat(cli): add x\n\nbody line\n\n");
  EXPECT_NE(sent().find("```diff\n"), std::string::npos);

  // This change stays staged through the refusals below, so every later run has something to
  // commit and HEAD must not move from `before`.
  sh("echo three >> a.txt && git add a.txt");
  const std::string before = head();
  for (tui::KeyCode no :
       {tui::KeyCode::character('n'), tui::KeyCode::of(tui::KeyCode::Kind::Esc)}) {
    // Queued anew in each pass, because the message is generated before the question is answered
    // and a refusal uses it up too.
    answer("fix: y");
    key(no);
    ASSERT_TRUE(run("/commit staged"));
    EXPECT_NE(out().find("\x1b[90mCommit cancelled.\x1b[0m\n\n"), std::string::npos) << out();
    EXPECT_EQ(head(), before);
  }
  // A message that would smuggle a flag is refused before git runs.
  answer("fix: y --amend");
  key(tui::KeyCode::character('Y'));
  ASSERT_TRUE(run("/commit"));
  EXPECT_NE(out().find("\x1b[31mCommit failed: commit rejected"), std::string::npos) << out();
  EXPECT_EQ(head(), before);
  // The argument is matched by case, so the capitals give the usage line.
  ASSERT_TRUE(run("/commit STAGED"));
  EXPECT_EQ(out(), "\x1b[33mUsage:\x1b[0m /commit [staged|unstaged|head|pr]\n\n");
}

TEST_F(GitCommands, UnstagedCommitLeavesUntrackedFilesOut) {
  // Sets up three conditions at once: a tracked file changed but not staged, an untracked file,
  // and a detached HEAD with no branch name to show.
  sh("echo two >> a.txt && echo SECRET=1 > .env && git checkout -q --detach");
  answer("chore: update a");
  key(tui::KeyCode::character('y'));
  ASSERT_TRUE(run("/commit unstaged"));
  EXPECT_EQ(out().find("Branch:"), std::string::npos) << out();  // detached head
  EXPECT_NE(out().find("Committed:"), std::string::npos) << out();
  // The tracked change is gone from the status while .env is still untracked, so the commit took
  // only files git already knew.
  EXPECT_EQ(sh("git status --porcelain"), "?? .env\n");
  // The empty format suppresses the commit header and leaves just the file names.
  EXPECT_EQ(sh("git show --name-only --format= HEAD"), "a.txt\n");
}

TEST_F(GitCommands, PullRequestCreatedThenEditedThroughGh) {
  // master and no main: the branch diff is taken against master.
  sh("git branch -m master && git checkout -qb feature && echo two >> a.txt && "
     "git commit -qam two");
  const fs::path log = home_.path() / "gh.log";
  const fs::path made = home_.path() / "gh.made";
  // The script logs its arguments and keeps its state in the file gh.made. "pr view" fails until
  // "pr create" has touched that file and then reports number 7. "pr edit" matches no case, so it
  // does nothing beyond the log entry and succeeds.
  script("gh", "echo \"$@\" >> '" + log.string() + "'\n" +
                   "case \"$1 $2\" in\n"
                   "  'pr view') [ -f '" +
                   made.string() +
                   "' ] || exit 1; echo '{\"number\":7}';;\n"
                   "  'pr create') touch '" +
                   made.string() +
                   "'; echo https://example/pr/7;;\n"
                   "esac\n");
  // The scripts' directory comes first so that its gh is the one found; the system directories
  // stay because git and touch are still needed.
  testkit::ScopedEnv path("PATH", (bin_.string() + ":/usr/bin:/bin").c_str());
  // The same command runs twice: the first pass finds no pull request and creates one, the second
  // finds number 7 and edits it.
  for (int i = 0; i < 2; ++i) {
    answer("TITLE: Add two\nBODY:\nAdds a line.");
    key(tui::KeyCode::character('y'));
    ASSERT_TRUE(run("/commit pr now"));
    EXPECT_NE(all_sent().find("for branch `feature`"), std::string::npos);
    EXPECT_NE(all_sent().find("Changes vs main:\n\n```diff\n"), std::string::npos);
    EXPECT_NE(out().find(i == 0 ? "\x1b[32mCreated PR:\x1b[0m https://example/pr/7\n\n"
                                : "\x1b[32mUpdated PR #7.\x1b[0m\n\n"),
              std::string::npos)
        << out();
  }
  // The log is appended to, so both calls can be checked after the loop. The answer's BODY marker
  // stood on a line of its own, yet the body starts directly with its text.
  EXPECT_NE(slurp(log).find("pr create --title Add two --body Adds a line.\n"), std::string::npos);
  EXPECT_NE(slurp(log).find("pr edit 7 --title Add two --body Adds a line.\n"), std::string::npos);
}

TEST_F(GitCommands, ReviewSendsLocalAndPullRequestPrompts) {
  sh("echo two >> a.txt && git add a.txt");
  // With no argument the staged changes are reviewed, as the printed git command shows.
  ASSERT_TRUE(run("/review"));
  EXPECT_TRUE(out().starts_with("\x1b[36mRunning:\x1b[0m git diff --cached\n\n"));
  EXPECT_TRUE(sent().starts_with("Review the following git changes. Focus on:\n"));
  EXPECT_TRUE(sent().ends_with("+two\n\n```")) << sent();

  // "pr diff" succeeds only when its third word is exactly 42, so "/review +42" passes only if the
  // plus sign is dropped before gh is called.
  script("gh",
         "case \"$1 $2\" in\n  'pr diff') [ \"$3\" = 42 ] && echo '+pr line';;\n"
         "  'pr view') echo '{\"comments\":[]}';;\n  *) exit 1;;\nesac\n");
  testkit::ScopedEnv path("PATH", (bin_.string() + ":/usr/bin:/bin").c_str());
  ASSERT_TRUE(run("/review +42"));
  EXPECT_TRUE(sent().starts_with("Review the following pull request. Focus on:\n")) << sent();
  EXPECT_TRUE(sent().ends_with("## PR Diff\n\n```diff\n+pr line\n\n```\n\n")) << sent();
  // The count shows that a negative number is refused without a request to the model.
  const std::size_t before = requests();
  ASSERT_TRUE(run("/review -42"));
  EXPECT_EQ(out(), "\x1b[33mUsage:\x1b[0m /review [staged|unstaged|head|pr|<pr-number>]\n\n");
  EXPECT_EQ(requests(), before);
}

TEST_F(GitCommands, BughunterSamplesFiveAndNeverTakesAnExpression) {
  // Eight files, more than the sample size, so the limit of five really takes effect.
  for (int i = 0; i < 8; ++i) write(repo_ / "src" / ("f" + std::to_string(i) + ".py"), "x = 1\n");
  // find reads an argument called -delete as an action that removes files, so a path of that name
  // shows whether user input can reach it as an expression.
  write(repo_ / "-delete", "");
  ASSERT_TRUE(run("/bughunter src"));
  const std::string prompt = sent();
  EXPECT_TRUE(prompt.starts_with("Analyze this code for potential bugs")) << prompt;
  std::size_t samples = 0;
  // Counts the file headings; stepping one past each match keeps the search from finding the same
  // heading again.
  for (std::size_t p = 0; (p = prompt.find("\n--- src/", p)) != std::string::npos; ++p) ++samples;
  EXPECT_EQ(samples, 5u);

  const std::size_t before = requests();
  ASSERT_TRUE(run("/bughunter -delete"));
  EXPECT_NE(out().find("No source files found."), std::string::npos) << out();
  EXPECT_EQ(requests(), before);
  // Had the name been taken as an action, these files would be gone.
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(fs::exists(repo_ / "src" / ("f" + std::to_string(i) + ".py")));
  EXPECT_TRUE(fs::exists(repo_ / "-delete"));
}

TEST_F(GitCommands, PlanWritesKeepsShowsAndClears) {
  const fs::path plan = repo_ / "plan.md";
  // Only one answer is queued, which is what leaves the second /plan without any text.
  answer("1. Do it.");
  ASSERT_TRUE(run("/plan"));
  EXPECT_EQ(out(), "\x1b[32mPlan written to:\x1b[0m plan.md\n");
  EXPECT_EQ(slurp(plan), "1. Do it.");
  // The next turn answers with nothing: the plan on disk stays as it was.
  ASSERT_TRUE(run("/plan"));
  EXPECT_TRUE(out().starts_with("\x1b[31mPlan failed: ")) << out();
  EXPECT_EQ(slurp(plan), "1. Do it.");
  // Showing the plan ends it with a newline that the file itself does not have.
  ASSERT_TRUE(run("/plan show"));
  EXPECT_EQ(out(), "1. Do it.\n");
  ASSERT_TRUE(run("/plan clear"));
  EXPECT_EQ(out(), "\x1b[32mPlan deleted.\x1b[0m\n");
  // A second clear reports the failed deletion, since the first one already removed the file.
  ASSERT_TRUE(run("/plan clear"));
  EXPECT_TRUE(out().starts_with("\x1b[31mFailed to delete plan.md: ")) << out();
  ASSERT_TRUE(run("/plan show"));
  EXPECT_EQ(out(), "\x1b[33mNo plan.md found.\x1b[0m\n");
}

TEST_F(GitCommands, AdvisorWrapsTheQuestion) {
  ASSERT_TRUE(run("/advisor"));
  EXPECT_EQ(out(), "\x1b[33mUsage:\x1b[0m /advisor <your architectural question>\n\n");
  // Only the prompt matters here, so no answer is queued.
  ASSERT_TRUE(run("/advisor split the cache?"));
  EXPECT_TRUE(
      sent().starts_with("Act as a senior software architect and provide advice on this "
                         "question: split the cache?\n\nConsider:\n- Scalability"));
  EXPECT_TRUE(sent().ends_with("- Security considerations"));
}

TEST_F(GitCommands, CopyPipesToTheFirstClipboardProgram) {
  testkit::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  // PATH holds just the test's own directory, still empty at this point, so no clipboard program
  // of the machine is found and the last candidate's error is printed.
  testkit::ScopedEnv path("PATH", bin_.string().c_str());
  ASSERT_TRUE(run("/copy"));
  EXPECT_EQ(out(), "\x1b[31mCopy failed: pbcopy not available (macOS only)\x1b[0m\n");
  const fs::path got = home_.path() / "clip";
  // Succeeds only with exactly these arguments, then stores its input in a file. cat is named by
  // its full path because PATH does not lead to /bin.
  script("xsel", "[ \"$*\" = '--clipboard --input' ] && /bin/cat > '" + got.string() + "'\n");
  answer("the answer");
  // Puts an assistant answer into the session, which a plain /copy then takes.
  ASSERT_TRUE(run("/advisor q"));
  ASSERT_TRUE(run("/copy"));
  EXPECT_EQ(out(), "\x1b[32mCopied to clipboard\x1b[0m\n");
  EXPECT_EQ(slurp(got), "the answer");
  ASSERT_TRUE(run("/copy all"));
  EXPECT_TRUE(slurp(got).starts_with("# Vesk Chat Export\n\n"));
  ASSERT_TRUE(run("/copy some"));
  EXPECT_EQ(out(), "\x1b[31mCopy failed: usage: /copy [last|all]\x1b[0m\n");
}

}  // namespace
}  // namespace vesk::repl::commands
