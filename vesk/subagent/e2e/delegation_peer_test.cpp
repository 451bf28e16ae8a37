// The built program delegating to sub-agents in one-shot JSON turns against a scripted model
// peer that answers each agent by the content of its request: Task in a repository and outside
// one, Multitask phases with a failing job and the fan-out cap, the background launch, and jobs
// placed by the router on a probed endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::subagent {
namespace {
namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using nlohmann::json;
using testkit::RecordedRequest;
using testkit::Reply;

// The text of a message's blocks (text blocks and tool results), joined by newlines.
std::string text_of(const json& content) {
  // Plain string content comes back unchanged, with no newline added. Block content gets a newline
  // after each piece, so a tool result read this way ends in "\n" and the expected strings in the
  // tests do too.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  // The walk is a std::function because it calls itself: a tool result's content may be a string
  // or a further array of blocks.
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_string()) {
      out += j.get<std::string>() + "\n";
    } else if (j.is_array()) {
      for (const auto& e : j) walk(e);
    } else if (j.is_object()) {
      // Other keys, such as a tool call's id and input, are left out. For example, a text block
      // "a" followed by a tool result whose content is "b" gives "a\nb\n".
      for (const char* k : {"text", "content"}) {
        if (j.contains(k)) walk(j[k]);
      }
    }
  };
  walk(content);
  return out;
}

// What the scripted responders decide by. The first message tells which agent is asking, and the
// message count tells how far it has got: 1 is its opening request, 3 is the one after a single
// tool call (prompt, call, result).
struct Seen {
  std::string first;  // the first user message's text
  std::size_t messages = 0;
  std::string last;  // the last message's text
};
// A body that is not a JSON object with messages yields the defaults: empty texts and a count of
// 0. Such a request matches no agent in the responders.
Seen seen(const RecordedRequest& r) {
  Seen s;
  // With exceptions turned off, a parse error gives a discarded value, which the is_object test
  // below rejects.
  json b = json::parse(r.body, nullptr, false);
  if (!b.is_object() || !b.contains("messages")) return s;
  const auto& m = b["messages"];
  s.messages = m.size();
  if (!m.empty()) {
    s.first = text_of(m.front()["content"]);
    // Drops the one newline text_of adds after a block, so the text compares equal to the prompt
    // whether the content was sent as a string or as a single block. The last message keeps its
    // newline.
    if (!s.first.empty() && s.first.back() == '\n') s.first.pop_back();
    s.last = text_of(m.back()["content"]);
  }
  return s;
}

Reply text(const std::string& t) { return Reply::sse(sse::text_round(t, "m")); }
Reply tool(const std::string& id, const std::string& name, const json& input) {
  return Reply::sse(sse::tool_round(id, name, input, "m"));
}

// Runs git and records a test failure on a non-zero exit, but still returns the output and lets
// the test go on. The argument list must not be empty, since its first word goes into the failure
// message.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  int status = -1;
  std::string out = testkit::git(dir, args, &status);
  EXPECT_EQ(status, 0) << "git " << args.front();
  return out;
}

// Paths in a directory whose file names start with the prefix; the empty prefix matches every
// name. A missing directory gives an empty list instead of an exception, so an "is empty" check
// also passes where the directory was never made. The order is unspecified.
std::vector<fs::path> entries(const fs::path& dir, const std::string& prefix = "") {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// Each test gets a fresh home, project directory and scripted peer. A test first installs a
// responder, then calls run(), which blocks until the program exits, and afterwards reads what
// happened from the peer's recorded requests, the output and the files left behind.
class Delegation : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testkit::TempDir>("delegation-home");
    project_ = std::make_unique<testkit::TempDir>("delegation-proj");
  }
  fs::path home() const { return home_->path(); }
  fs::path project() const { return project_->path(); }

  // Turns the project into a repository with one commit. Tests that skip this call run in a plain
  // directory.
  void make_repo() {
    git(project(), {"init", "-q", "-b", "main"});
    testkit::write_file(project() / "README", "hello\n");
    git(project(), {"add", "README"});
    // The identity is given on the command line, so the commit does not depend on a git
    // configuration being present.
    git(project(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "init"});
    // Left untracked on purpose: a worktree made from the commit has README but not this file,
    // which lets a test tell the worktree from the user's checkout.
    testkit::write_file(project() / "dirty.txt", "uncommitted\n");
  }

  // Runs one prompt to completion in the project directory and expects exit status 0, also in
  // tests where a sub-agent fails. If the program could not be run, the failure is recorded and an
  // empty output returned, so callers need no check of their own.
  rt::Output run(const std::string& prompt,
                 std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
                "-p",
                "anthropic",
                "-m",
                "m",
                "--pm",
                "bypass",
                "--json",
                "--prompt",
                prompt};
    cmd.cwd = project();
    // Settings from the developer's shell that could change the provider, the model, the fan-out
    // cap or the commit identity are unset, so the outcome depends on the test alone.
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL",
                          "OLLAMA_HOST", "OPENAI_API_KEY", "VESK_DEV", "VESK_ENDPOINTS_DIR",
                          "VESK_MULTITASK_MAX_FORKS", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                          "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
      cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home().string());
    cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
    cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer_.url(""));
    cmd.env.emplace_back("VESK_PROVIDER", "anthropic");
    cmd.env.emplace_back("VESK_MODEL", "m");
    // The caller's entries go last because they may repeat a name set above, such as
    // VESK_PROVIDER; those tests rely on the later entry winning.
    for (auto& [k, v] : env) cmd.env.emplace_back(k, v);
    // Longer than the 120 seconds after which the Multitask test lets its held replies go, so that
    // test's own deadline comes first.
    cmd.timeout = std::chrono::seconds(180);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : "");
    return r ? *r : rt::Output{};
  }

  // The parent delegates one task; the sub-agent writes made.txt ("sub work") and answers.
  void script_delegated_write(const std::string& parent) {
    // The prompt is captured by value because the responder is called after this method has
    // returned.
    peer_.set_responder([parent](const RecordedRequest& r) -> std::optional<Reply> {
      auto s = seen(r);
      if (s.first == parent) {
        // One message means the agent has not called a tool yet. Any later request carries the
        // tool's result and gets the closing answer, which ends the turn.
        if (s.messages == 1) {
          return tool("t1", "Task", {{"description", "Write file"}, {"prompt", "Make made.txt."}});
        }
        return text("Final answer: parent done.");
      }
      if (s.first.starts_with("Task: Write file")) {
        if (s.messages == 1) {
          return tool("w1", "write", {{"path", "made.txt"}, {"content", "sub work\n"}});
        }
        return text("Final answer: wrote it.");
      }
      return std::nullopt;
    });
  }

  // The parent's request after its tool call: what the tool answered.
  std::string parent_tool_result(const std::string& parent_prompt) {
    // Finds the parent by its prompt and takes the first request with three messages, whose last
    // one holds the tool's result. Requests pile up over several runs in one test, so after a
    // second run with the same prompt this still returns the first run's result.
    for (const auto& r : peer_.requests()) {
      auto s = seen(r);
      if (s.first == parent_prompt && s.messages == 3) return s.last;
    }
    ADD_FAILURE() << "the parent never sent its tool result";
    return "";
  }
  // Every request counts, not every agent: a sub-agent that makes one tool call and then answers
  // appears twice. The prefix is matched against the start of the sub-agent's whole prompt, so a
  // task with a type must be looked up by its "Subagent type:" line.
  std::vector<Seen> sub_requests(const std::string& prefix) {
    std::vector<Seen> out;
    for (const auto& r : peer_.requests()) {
      auto s = seen(r);
      if (s.first.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the peer goes before the directories.
  std::unique_ptr<testkit::TempDir> home_, project_;
  testkit::ScriptedPeer peer_;
};

TEST_F(Delegation, ReadOnlyTaskRunsInItsOwnWorktreeAndAnswersCapped) {
  make_repo();
  // Without a rules file an agent's engine asks, and nobody can answer it.
  testkit::write_file(home() / ".vesk" / "permissions.toml", "mode = \"accept-edits\"\n");
  const std::string parent = "Please delegate the scan.";
  const std::string sub =
      "Subagent type: explore\n\nMode: read-only \u2014 do not modify files or run mutating "
      "commands.\n\nTask: Scan repo\n\nList the files.";
  // The prefix has 12 characters, so the answer is 12 + 2488 = 2500 characters long, enough to be
  // cut.
  const std::string long_answer = "In summary: " + std::string(2488, 'b');
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto s = seen(r);
    if (s.first == parent) {
      if (s.messages == 1) {
        return tool("t1", "Task",
                    {{"description", "Scan repo"},
                     {"prompt", "List the files."},
                     {"subagent_type", "explore"},
                     {"readonly", true}});
      }
      return text("Final answer: parent done.");
    }
    // The whole prompt must match here, not just its start, so a change in its header lines leaves
    // the sub-agent without a scripted answer.
    if (s.first == sub) {
      if (s.messages == 1) return tool("l1", "list", {{"path", "."}});
      return text(long_answer);
    }
    return std::nullopt;
  });
  auto out = run(parent);

  auto subs = sub_requests("Subagent type: explore");
  // One request asks for the listing, the next carries the listing's output.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].first, sub);  // type, read-only and task lines, then the prompt
  // The listing shows the committed README but not the untracked dirty.txt, which proves the tool
  // ran in a separate worktree.
  EXPECT_NE(subs[1].last.find("README"), std::string::npos) << subs[1].last;
  EXPECT_EQ(subs[1].last.find("dirty.txt"), std::string::npos) << subs[1].last;
  const std::string result = parent_tool_result(parent);
  // The cut text is 12 + 1987 = 1999 characters plus the ellipsis, 2000 in all. The final newline
  // comes from text_of, not from the tool.
  EXPECT_EQ(result, "In summary: " + std::string(1987, 'b') + "\u2026\n") << result.size();

  const std::string list = git(project(), {"worktree", "list"});
  // git prints one line per worktree and the main checkout is one of them, so a single line means
  // the sub-agent's worktree is no longer registered.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  // The worktree's directory is moved to the trash under the home directory rather than deleted,
  // while its branch stays in the repository.
  EXPECT_EQ(entries(home() / ".Trash", "subagent-").size(), 1u);
  EXPECT_TRUE(entries(home() / ".vesk" / "worktrees").empty());
  const std::string branches = git(project(), {"branch", "--list", "vesk-subagent-*"});
  EXPECT_NE(branches.find("vesk-subagent-subagent-"), std::string::npos) << branches;
  EXPECT_TRUE(fs::exists(project() / "dirty.txt"));

  auto logs = entries(home() / ".vesk" / "logs", "agent-");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = testkit::read_file(logs[0]);
  // Dumping the text as JSON adds the quotes and escapes its line breaks, which is how it stands
  // inside a log line.
  EXPECT_NE(log.find(json("prompt: " + sub).dump()), std::string::npos) << log;
  EXPECT_NE(log.find("\"kind\":\"tool_call\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"name\":\"list\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"kind\":\"done\""), std::string::npos) << log;
}

TEST_F(Delegation, AWritingSubagentsWorkIsCommittedOnItsBranch) {
  make_repo();
  testkit::write_file(home() / ".vesk" / "permissions.toml", "mode = \"accept-edits\"\n");
  const std::string parent = "Delegate the write.";
  script_delegated_write(parent);
  run(parent);
  const std::string result = parent_tool_result(parent);
  const auto at = result.find("Changes committed on branch vesk-subagent-subagent-");
  ASSERT_NE(at, std::string::npos) << result;
  // The sub-agent's answer comes first, then a blank line, then the note naming the branch.
  EXPECT_EQ(result.find("Final answer: wrote it.\n\nChanges committed on branch "), 0u) << result;
  std::string branch = result.substr(at + std::string("Changes committed on branch ").size());
  // The branch name runs to the end of the result, so the trailing newline must go before the name
  // is passed to git.
  while (!branch.empty() && std::isspace(static_cast<unsigned char>(branch.back()))) {
    branch.pop_back();
  }
  EXPECT_FALSE(fs::exists(project() / "made.txt"));  // the checkout is unchanged
  // Reads the file from the branch's commit without checking it out, so this holds even though the
  // worktree is gone.
  EXPECT_EQ(git(project(), {"show", branch + ":made.txt"}), "sub work\n");
  // Only the file that make_repo left untracked is reported: the sub-agent's work added nothing to
  // the user's checkout.
  EXPECT_EQ(git(project(), {"status", "--porcelain"}), "?? dirty.txt\n");
}

// Every line of a JSON run's standard output is one JSON object.
void expect_json_lines(const std::string& out) {
  // Walks the text by line breaks instead of getline, which would hide a missing final one. For
  // "{}\n{}\n" the breaks are at 2 and 5, the position ends at 6, the size, and two lines are
  // counted. A blank line fails, since it is not an object.
  std::size_t lines = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl == std::string::npos ? nl : nl - at);
    EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << "not a JSON object: " << line;
    ++lines;
    if (nl == std::string::npos) {
      ADD_FAILURE() << "the last line has no line break: " << line;
      break;
    }
    at = nl + 1;
  }
  // Without this, empty output would pass with nothing checked.
  EXPECT_GT(lines, 0u);
}

// The stdout events of one kind.
std::vector<json> events(const std::string& out, const std::string& type) {
  // Events keep their output order. Lines that are not JSON objects are passed over here;
  // expect_json_lines is what reports them.
  std::vector<json> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) found.push_back(j);
  }
  return found;
}

// A run whose provider and model come from -p/-m alone: no VESK_PROVIDER, no configuration file.
TEST_F(Delegation, SubagentsRunWhereTheCommandLineSaysAndFailuresAreErrors) {
  // These entries follow the values run() sets itself and unset them again, leaving -p and -m to
  // name the provider and model.
  const std::vector<std::pair<std::string, std::optional<std::string>>> no_env = {
      {"VESK_PROVIDER", std::nullopt}, {"VESK_MODEL", std::nullopt}};
  const std::string parent = "Delegate the check.";
  // The responder holds this by reference, so changing it between the two runs switches the
  // sub-agent's peer from answering to refusing.
  std::string sub_answer = "ok";
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto s = seen(r);
    if (s.first == parent) {
      if (s.messages == 1) {
        return tool("t1", "Task", {{"description", "Check"}, {"prompt", "Check it."}});
      }
      return text("Final answer: parent done.");
    }
    if (s.first.starts_with("Task: Check")) {
      if (sub_answer == "ok") return text("Final answer: checked.");
      return Reply::whole(400, R"({"type":"error","error":{"type":"invalid_request_error",)"
                               R"("message":"the sub-agent's peer refuses"}})");
    }
    return std::nullopt;
  });
  auto out = run(parent, no_env);
  expect_json_lines(out.out);
  auto subs = sub_requests("Task: Check");
  ASSERT_EQ(subs.size(), 1u) << out.out << out.err;
  for (const auto& r : peer_.requests()) {
    if (seen(r).first.starts_with("Task: Check")) EXPECT_EQ(json::parse(r.body)["model"], "m");
  }
  EXPECT_EQ(parent_tool_result(parent), "Final answer: checked.\n");
  auto results = events(out.out, "tool_result");
  ASSERT_EQ(results.size(), 1u) << out.out;
  EXPECT_FALSE(results[0]["is_error"].get<bool>());

  // The sub-agent's peer fails: the parent's model hears of a failure, with the reason.
  sub_answer = "fail";
  // The first run's requests are still in the list; this index marks where the second run's begin.
  const std::size_t before = peer_.requests().size();
  // The parent still ends normally and the program exits with 0: a failed sub-agent is an error of
  // the tool call, not of the run.
  out = run(parent, no_env);
  expect_json_lines(out.out);
  results = events(out.out, "tool_result");
  ASSERT_EQ(results.size(), 1u) << out.out;
  EXPECT_TRUE(results[0]["is_error"].get<bool>()) << results[0];
  const std::string said = results[0]["tool_output"];
  EXPECT_TRUE(said.starts_with("Subagent failed: ")) << said;
  EXPECT_NE(said.find("the sub-agent's peer refuses"), std::string::npos) << said;
  std::size_t sub_after = 0;
  const auto all = peer_.requests();
  for (std::size_t i = before; i < all.size(); ++i)
    sub_after += seen(all[i]).first.starts_with("Task: Check");
  // A lower bound, because the check does not depend on how often a refused request is tried
  // again.
  EXPECT_GE(sub_after, 1u);  // it was this peer that failed, not a local engine
}

// A sub-agent's tool that nobody can allow: the note is an event of the JSON stream (and the
// sub-agent's model is told), never a bare line on standard output.
TEST_F(Delegation, ARefusedSubagentToolIsAJsonEvent) {
  // No permissions file is written here, unlike in the other tests with this script. The parent's
  // bypass mode does not reach the sub-agent, so its write is refused.
  const std::string parent = "Delegate a write nobody allows.";
  script_delegated_write(parent);
  auto out = run(parent);
  expect_json_lines(out.out);
  const auto warnings = events(out.out, "warning");
  ASSERT_EQ(warnings.size(), 1u) << out.out;
  EXPECT_TRUE(warnings[0]["content"].get<std::string>().starts_with(
      "agent: tool 'write' needs permission, but nobody can be asked in this run"))
      << warnings[0];
  // The project is not a repository, so an allowed write would have landed right here.
  EXPECT_FALSE(fs::exists(project() / "made.txt"));
  bool told = false;
  // The raw body is searched because the refusal sits in a later message, while the first message
  // only tells which agent is asking.
  for (const auto& r : peer_.requests()) {
    told |= seen(r).first.starts_with("Task: Write file") &&
            r.body.find("nobody can be asked") != std::string::npos;
  }
  EXPECT_TRUE(told) << out.out << out.err;
}

// The counterpart of the branch test: with no repository the sub-agent works in the project
// directory itself, so its file appears there and the result names no branch.
TEST_F(Delegation, OutsideARepositoryNoWorktreeAndNoBranch) {
  testkit::write_file(home() / ".vesk" / "permissions.toml", "mode = \"accept-edits\"\n");
  const std::string parent = "Delegate the write here.";
  script_delegated_write(parent);
  run(parent);
  const std::string result = parent_tool_result(parent);
  EXPECT_EQ(result.find("Changes committed"), std::string::npos) << result;
  EXPECT_NE(result.find("Final answer: wrote it."), std::string::npos) << result;
  EXPECT_EQ(testkit::read_file(project() / "made.txt"), "sub work\n");
  EXPECT_TRUE(entries(home() / ".vesk" / "worktrees").empty());
  // Delegating must not create a repository as a side effect.
  EXPECT_FALSE(fs::exists(project() / ".git"));
}

TEST_F(Delegation, MultitaskPhasesRunSideBySideWithCapAndFailure) {
  const std::string parent = "Fan out.";
  // Three jobs in the first phase and one in the second. With the cap of 2 set below, gamma is the
  // one over the limit, and delta shows that the next phase still runs after a failure.
  const json phases = json::array({json::array({{{"description", "alpha"}, {"prompt", "A."}},
                                                {{"description", "beta"}, {"prompt", "B."}},
                                                {{"description", "gamma"}, {"prompt", "C."}}}),
                                   json::array({{{"description", "delta"}, {"prompt", "D."}}})});
  // beta's stream breaks after its first words: the turn fails with that text collected.
  const std::string beta_body =
      sse::message_start(5, "m") +
      sse::frame("content_block_start", {{"type", "content_block_start"},
                                         {"index", 0},
                                         {"content_block", {{"type", "text"}, {"text", ""}}}}) +
      sse::frame("content_block_delta",
                 {{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "text_delta"}, {"text", "partial beta"}}}});
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto s = seen(r);
    if (s.first == parent) {
      if (s.messages == 1) return tool("m1", "Multitask", {{"phases", phases}});
      return text("Final answer: parent done.");
    }
    if (s.first.starts_with("Task: alpha")) {
      Reply a = text("Final answer: alpha.");
      a.held = true;  // let go only once beta's request has arrived too
      return a;
    }
    if (s.first.starts_with("Task: beta")) {
      Reply b = Reply::sse(beta_body + sse::frame("error", {{"type", "error"},
                                                            {"error",
                                                             {{"type", "invalid_request_error"},
                                                              {"message", "stream broke"}}}}));
      // Held like alpha, so neither job can finish before the releaser has acted.
      b.held = true;
      return b;
    }
    if (s.first.starts_with("Task: delta")) return text("Final answer: delta.");
    // The wording would show up in the result if the job ran in spite of the cap.
    if (s.first.starts_with("Task: gamma")) return text("gamma must not run");
    return std::nullopt;
  });
  // run() blocks this thread until the program exits, and the program waits for the held replies,
  // so another thread must release them. If both requests never come, the deadline releases
  // whatever is held instead of waiting forever.
  std::thread releaser([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      if (sub_requests("Task: alpha").size() >= 1 && sub_requests("Task: beta").size() >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peer_.release_held();
  });
  run(parent, {{"VESK_MULTITASK_MAX_FORKS", "2"}});
  // Joined before the results are read: the thread uses the fixture, and destroying a thread that
  // is still joinable ends the process.
  releaser.join();
  // The two requests of phase one were both waiting at the peer at once.
  const auto alpha = sub_requests("Task: alpha");
  const auto beta = sub_requests("Task: beta");
  ASSERT_EQ(alpha.size(), 1u);
  // Alpha must be asked exactly once, but beta's failing request may be repeated.
  ASSERT_GE(beta.size(), 1u);
  EXPECT_TRUE(sub_requests("Task: gamma").empty());
  const std::string result = parent_tool_result(parent);
  // The whole text is compared, so order and spacing count. Three jobs less the cap of 2 leaves
  // the one in the note, and the cap does not touch the second phase. The tool's text ends after
  // one newline; the second is added by text_of.
  EXPECT_EQ(
      result,
      "<phase index=\"1\">\n"
      "<subagent_result index=\"1\" status=\"success\">\nFinal answer: alpha.\n</subagent_result>\n"
      // The broken stream is the sub-agent's failure, its partial text after the reason.
      "<subagent_result index=\"2\" status=\"error\">\nprovider error: stream broke\n\n"
      "partial beta\n</subagent_result>\n"
      "<note>fan-out cap 2 reached: 1 task(s) not run (raise VESK_MULTITASK_MAX_FORKS)"
      "</note>\n</phase>\n"
      "<phase index=\"2\">\n"
      "<subagent_result index=\"1\" status=\"success\">\nFinal answer: delta.\n</subagent_result>\n"
      "</phase>\n\n");
}

TEST_F(Delegation, MultitaskInTheBackgroundReportsItsLaunches) {
  const std::string parent = "Fan out later.";
  const json phases = json::array({json::array({{{"description", "one"}, {"prompt", "1."}}}),
                                   json::array({{{"description", "two"}, {"prompt", "2."}}})});
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto s = seen(r);
    if (s.first == parent) {
      if (s.messages == 1) {
        return tool("m1", "Multitask", {{"phases", phases}, {"run_in_background", true}});
      }
      return text("Final answer: parent done.");
    }
    // Matches both jobs. The test looks at the launch report alone and does not check that the
    // jobs finish.
    if (s.first.starts_with("Task: ")) return text("Final answer: bg.");
    return std::nullopt;
  });
  run(parent);
  const std::string result = parent_tool_result(parent);
  // Fork numbers start at 0 and run on across phases: each phase has one job, yet the second is
  // fork 1. In the foreground result, indexes start at 1 and restart in each phase.
  EXPECT_TRUE(result.starts_with("<background_launched>\n  fork 0: session_id=subagent-"))
      << result;
  EXPECT_NE(result.find("\n  fork 1: session_id=subagent-"), std::string::npos) << result;
  EXPECT_NE(result.find("</background_launched>\nRetrieve outcomes with /agents results."),
            std::string::npos)
      << result;
}

// An OpenAI-compatible endpoint as the router's probe meets it: one model, usage counts, a tool
// call for the tool test, and no REST listing.
void serve_endpoint(testkit::ScriptedPeer& ep) {
  ep.set_responder([](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.method == "GET" && r.path == "/v1/models") {
      return Reply::whole(200, R"({"object":"list","data":[{"id":"m"},{"id":"other"}]})");
    }
    if (r.method == "POST" && r.path == "/v1/chat/completions") {
      // The tool test uses the same path as the other completions, so the tool's name in the body
      // tells them apart.
      if (r.body.find("get_time") != std::string::npos) {
        return Reply::whole(200, R"({"choices":[{"message":{"role":"assistant","tool_calls":[)"
                                 R"({"id":"c","type":"function","function":{"name":"get_time",)"
                                 R"("arguments":"{}"}}]}}],"usage":{"prompt_tokens":9,)"
                                 R"("completion_tokens":3}})");
      }
      return Reply::whole(200, R"({"choices":[{"message":{"role":"assistant","content":"1"}}],)"
                               R"("usage":{"prompt_tokens":12,"completion_tokens":8}})");
    }
    return Reply::whole(404, R"({"error":"not found"})");
  });
}

TEST_F(Delegation, AutoJobsArePlacedOnAProbedEndpoint) {
  testkit::ScriptedPeer ep;
  serve_endpoint(ep);
  testkit::TempDir endpoints("delegation-endpoints");
  // The url points at the probed endpoint but the provider is anthropic, so the endpoint gets the
  // probe's requests while the job itself goes to the scripted peer.
  testkit::write_file(endpoints.path() / "local.toml",
                      "[declared]\nid = \"local\"\nurl = \"" + ep.url("/v1/") +
                          "\"\nadapter = \"metal\"\nprovider = \"anthropic\"\n"
                          "tags = [\"worker\"]\n");
  const std::string parent = "Route the review.";
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto s = seen(r);
    if (s.first == parent) {
      if (s.messages == 1) {
        return tool(
            "m1", "Multitask",
            {{"phases",
              json::array({json::array({{{"description", "review"}, {"prompt", "Review."}}})})}});
      }
      return text("Final answer: parent done.");
    }
    if (s.first.starts_with("Task: review")) return text("Final answer: reviewed.");
    return std::nullopt;
  });
  auto out = run(parent, {{"VESK_PROVIDER", "auto"},
                          {"VESK_MODEL", ""},
                          {"VESK_ENDPOINTS_DIR", endpoints.path().string()}});
  // The job is named by its description and number, and the model is the first of the two the
  // endpoint lists.
  EXPECT_NE(out.err.find("router: review#0 -> local [Illusion] model m\n"), std::string::npos)
      << out.err;
  std::vector<std::string> probe;
  for (const auto& r : ep.requests()) probe.push_back(r.method + " " + r.path);
  // The exact sequence is expected. The last path is the base "/v1" followed by "/api/v1/models";
  // the endpoint answers it with 404, and the job is still placed there.
  EXPECT_EQ(probe, (std::vector<std::string>{
                       "GET /v1/models", "POST /v1/chat/completions", "POST /v1/chat/completions",
                       "POST /v1/chat/completions", "GET /v1/api/v1/models"}));
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(ep.requests().size(), 5u);
  EXPECT_NE(ep.requests()[1].body.find("Count from one to fifty"), std::string::npos);
  EXPECT_NE(ep.requests()[3].body.find("get_time"), std::string::npos);
  // The job ran on the descriptor's provider with the endpoint's first model.
  bool ran = false;
  for (const auto& r : peer_.requests()) {
    if (!seen(r).first.starts_with("Task: review")) continue;
    ran = true;
    EXPECT_EQ(json::parse(r.body)["model"], "m");
  }
  EXPECT_TRUE(ran);
  EXPECT_NE(parent_tool_result(parent).find("status=\"success\">\nFinal answer: reviewed.\n"),
            std::string::npos);
}

TEST_F(Delegation, AnEmptyPoolFailsEveryAutoJob) {
  // Held until the test ends, so it covers both the port check and the run.
  testkit::LocalServerPortsLock lock;
  for (int port : {1234, 8000, 8080, 8765, 11434}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connection that is accepted means some server is listening. The router might then find an
    // endpoint and the pool would not be empty, so the test is skipped.
    const bool busy = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (busy) GTEST_SKIP() << "a local model server answers on port " << port;
  }
  testkit::TempDir endpoints("delegation-endpoints");
  testkit::TempDir empty_path("delegation-path");  // no local runtime programs to find
  // Two ways for a descriptor to be unusable: this one is not valid TOML because the header is
  // never closed, the next parses but has no url. Each must be skipped with its own message, not
  // stop the run.
  testkit::write_file(endpoints.path() / "broken.toml", "[declared\n");
  testkit::write_file(endpoints.path() / "partial.toml", "[declared]\nid = \"x\"\n");
  const std::string parent = "Route two jobs.";
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto s = seen(r);
    if (s.first == parent) {
      if (s.messages == 1) {
        return tool(
            "m1", "Multitask",
            {{"phases", json::array({json::array({{{"description", "a"}, {"prompt", "A."}},
                                                  {{"description", "b"}, {"prompt", "B."}}})})}});
      }
      return text("Final answer: parent done.");
    }
    // No branch answers a sub-agent: without an endpoint the jobs must fail before any model is
    // asked.
    return std::nullopt;
  });
  // The program itself is started by its full path, so the empty PATH affects just the programs it
  // looks for.
  auto out = run(parent, {{"VESK_PROVIDER", "auto"},
                          {"VESK_ENDPOINTS_DIR", endpoints.path().string()},
                          {"PATH", empty_path.path().string()}});
  const std::string notice = "vesk's local engine is not installed or not running.\n";
  std::size_t count = 0;
  for (auto at = out.err.find(notice); at != std::string::npos; at = out.err.find(notice, at + 1)) {
    ++count;
  }
  // Two jobs fail for the same reason, but the notice is printed once for the run.
  EXPECT_EQ(count, 1u) << out.err;
  EXPECT_NE(out.err.find("router: skipping " + (endpoints.path() / "broken.toml").string() + ": "),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("router: skipping " + (endpoints.path() / "partial.toml").string() +
                         ": missing field `url`\n"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("router: review"), std::string::npos);
  // The part shared by both results; the checks below put each job's index in front, so each job
  // must carry its own error.
  const std::string block =
      "status=\"error\">\nrouter: no eligible endpoint for need (pool empty or all gated out)\n";
  const std::string result = parent_tool_result(parent);
  EXPECT_NE(result.find("<subagent_result index=\"1\" " + block), std::string::npos) << result;
  EXPECT_NE(result.find("<subagent_result index=\"2\" " + block), std::string::npos) << result;
}

}  // namespace
}  // namespace vesk::subagent
