// The built program answering one prompt from a loopback model whose rounds call the checklist
// and task-list tools: the results the model receives and the files left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "testkit/anthropic_sse.h"
#include "testkit/child.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::tasks {
namespace {
namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using nlohmann::json;
using ::testing::HasSubstr;

class PlanningOneShot : public ::testing::Test {
 protected:
  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> env(
      const testkit::ScriptedPeer& peer) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> e;
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "OPENAI_API_KEY",
                          "VESK_PROVIDER", "VESK_DEV", "VESK_DISABLE_TOOLS"})
      e.emplace_back(v, std::nullopt);
    e.emplace_back("HOME", home_.path().string());
    e.emplace_back("ANTHROPIC_API_KEY", "k");
    e.emplace_back("ANTHROPIC_BASE_URL", peer.url(""));
    return e;
  }
  std::vector<std::string> argv() const {
    return {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
            "--json",
            "-p",
            "anthropic",
            "-m",
            "m",
            "--prompt",
            "plan it"};
  }
  Outcome vesk(const testkit::ScriptedPeer& peer, const fs::path& cwd) {
    rt::Command cmd;
    cmd.argv = argv();
    cmd.cwd = cwd;
    cmd.env = env(peer);
    cmd.timeout = std::chrono::seconds(120);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }
  // Scripted rounds calling `calls` in order, then a closing text.
  static std::unique_ptr<testkit::ScriptedPeer> script(
      const std::vector<std::pair<std::string, json>>& calls) {
    auto peer =
        std::make_unique<testkit::ScriptedPeer>(testkit::Reply::sse(sse::text_round("done")));
    int n = 0;
    for (const auto& [name, input] : calls)
      peer->push_reply(
          testkit::Reply::sse(sse::tool_round("toolu_" + std::to_string(++n), name, input)));
    return peer;
  }
  // The text of the result of tool call `id` as the model received it.
  static std::optional<std::pair<std::string, bool>> result_of(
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
  fs::path project(const std::string& rel) {
    fs::path p = work_.path() / rel;
    fs::create_directories(p);
    return p;
  }
  testkit::TempDir home_{"vesk-home"};
  testkit::TempDir work_{"vesk-work"};
};

TEST_F(PlanningOneShot, TodoResultsAndFilesTwoProjectsNamedApp) {
  const auto a = project("one/app");
  const auto b = project("two/app");
  const json items = {{"items", {"write tests", "ship"}}};
  const json as_string = {
      {"todos",
       R"([{"title":"Docs","state":"Done"},{"task":"Review","status":"doing","priority":"high"}])"}};
  const json all_done = {{"todos", {{{"id", "x"}, {"content", "c"}, {"status", "completed"}}}}};
  auto peer = script({{"todo_write", items},
                      {"todo_read", json::object()},
                      {"todo_write", as_string},
                      {"todo_write", json::object()}});
  const Outcome r = vesk(*peer, a);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reqs = peer->requests();
  const auto first = result_of(reqs, "toolu_1");
  ASSERT_TRUE(first) << r.out << r.err;
  EXPECT_FALSE(first->second) << first->first;
  const json j1 = json::parse(first->first);
  EXPECT_EQ(first->first, j1.dump(2));
  EXPECT_THAT(first->first, HasSubstr("\"oldTodos\": [],\n"));
  EXPECT_EQ(j1["project"], "app");
  const fs::path file_a = j1["path"].get<std::string>();
  EXPECT_EQ(file_a.parent_path(), home_.path() / ".vesk/todos");
  EXPECT_EQ(json::parse(result_of(reqs, "toolu_2")->first)["todos"], j1["storedTodos"]);
  const auto third = result_of(reqs, "toolu_3");
  ASSERT_TRUE(third);
  EXPECT_EQ(json::parse(third->first)["newTodos"],
            json::parse(R"([{"content":"Docs","id":"t0","status":"completed"},
                            {"content":"Review","id":"t1","priority":"high","status":"in_progress"}])"));
  EXPECT_EQ(*result_of(reqs, "toolu_4"),
            std::make_pair(std::string("missing field 'todos'"), true));
  EXPECT_EQ(testkit::read_file(file_a),
            "[[todos]]\nid = \"t0\"\ncontent = \"Docs\"\nstatus = \"completed\"\n\n"
            "[[todos]]\nid = \"t1\"\ncontent = \"Review\"\nstatus = \"in_progress\"\n"
            "priority = \"high\"\n");

  // The other folder named app keeps its own list; an all-completed list is stored empty.
  auto peer_b = script({{"todo_write", all_done}, {"todo_read", json::object()}});
  ASSERT_EQ(vesk(*peer_b, b).status, 0);
  const auto reqs_b = peer_b->requests();
  const json jb = json::parse(result_of(reqs_b, "toolu_1")->first);
  EXPECT_EQ(jb["oldTodos"], json::array());
  EXPECT_EQ(jb["storedTodos"], json::array());
  EXPECT_EQ(jb["newTodos"].size(), 1u);
  EXPECT_EQ(json::parse(result_of(reqs_b, "toolu_2")->first)["todos"], json::array());
  const fs::path file_b = jb["path"].get<std::string>();
  EXPECT_NE(file_a, file_b);
  EXPECT_EQ(testkit::read_file(file_b), "todos = []\n");
  EXPECT_THAT(testkit::read_file(file_a), HasSubstr("Review"));
}

TEST_F(PlanningOneShot, TaskToolsThroughScriptedTurns) {
  const auto cwd = project("p");
  auto peer =
      script({{"task_create", {{"subject", "Add login form"}, {"description", "two fields"}}}});
  ASSERT_EQ(vesk(*peer, cwd).status, 0);
  const auto created = result_of(peer->requests(), "toolu_1");
  ASSERT_TRUE(created);
  const std::string id = created->first.substr(6, created->first.find(' ', 6) - 6);
  EXPECT_EQ(created->first, "Task #" + id + " created: Add login form");
  const fs::path file = home_.path() / ".vesk/tasks/default.jsonl";
  EXPECT_EQ(
      testkit::read_file(file),
      R"({"id":")" + id +
          R"(","subject":"Add login form","description":"two fields","status":"Pending","owner":null,"blocks":[],"blocked_by":[],"active_form":null,"metadata":{}})");

  auto peer2 = script({{"task_update",
                        {{"task_id", id},
                         {"status", "in_progress"},
                         {"owner", "worker-2"},
                         {"add_blocks", {"t2", "t2", 7, "t3"}}}},
                       {"task_get", {{"task_id", id}}},
                       {"task_list", json::object()},
                       {"task_update", {{"task_id", id}, {"status", "Completed"}}},
                       {"task_get", {{"task_id", id}}},
                       {"task_update", {{"task_id", id}, {"status", "deleted"}}},
                       {"task_list", json::object()}});
  ASSERT_EQ(vesk(*peer2, cwd).status, 0);
  const auto reqs = peer2->requests();
  EXPECT_EQ(result_of(reqs, "toolu_1")->first, "Task #" + id + " updated");
  EXPECT_EQ(result_of(reqs, "toolu_2")->first,
            "#" + id +
                ": Add login form\n  status: InProgress\n  owner: worker-2\n  blocks: t2, t3\n"
                "  blocked_by: none\n  two fields");
  EXPECT_EQ(result_of(reqs, "toolu_3")->first, "\u25B6 #" + id + " Add login form [worker-2]");
  EXPECT_THAT(result_of(reqs, "toolu_5")->first, HasSubstr("  status: Pending\n"));
  EXPECT_EQ(result_of(reqs, "toolu_6")->first, "Task #" + id + " deleted");
  EXPECT_EQ(result_of(reqs, "toolu_7")->first, "(no tasks)");
  EXPECT_EQ(testkit::read_file(file), "");

  // A tasks directory that cannot be written to: the creation reports why.
  fs::remove_all(file.parent_path());
  testkit::write_file(file.parent_path(), "a file where the directory belongs");
  auto peer3 = script({{"task_create", {{"subject", "s"}, {"description", "d"}}}});
  ASSERT_EQ(vesk(*peer3, cwd).status, 0);
  const auto failed = result_of(peer3->requests(), "toolu_1");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->second);
  EXPECT_THAT(failed->first, HasSubstr("cannot write task list '"));
}

TEST_F(PlanningOneShot, TwoProcessesCreatingAtOnceLeaveEveryTask) {
  constexpr int kEach = 25;
  // Five rounds of five calls each, well inside the engine's round limit.
  const auto rounds = [] {
    auto peer =
        std::make_unique<testkit::ScriptedPeer>(testkit::Reply::sse(sse::text_round("done")));
    for (int r = 0; r < 5; ++r) {
      std::string body = sse::message_start();
      for (int i = 0; i < 5; ++i)
        body += sse::tool_block(i, "toolu_" + std::to_string(r * 5 + i), "task_create",
                                {{"subject", "s"}, {"description", "d"}});
      body += sse::message_end("tool_use");
      peer->push_reply(testkit::Reply::sse(body));
    }
    return peer;
  };
  auto p1 = rounds();
  auto p2 = rounds();
  std::vector<pid_t> kids;
  int n = 0;
  for (auto* peer : {p1.get(), p2.get()}) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : env(*peer))
      if (v) e.push_back(k + "=" + *v);
    const fs::path dir = project("run" + std::to_string(++n));
    kids.push_back(testkit::spawn_logged(argv(), e, dir));
  }
  for (const pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  const std::string text = testkit::read_file(home_.path() / ".vesk/tasks/default.jsonl");
  std::set<std::string> ids;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    const auto nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
    ids.insert(json::parse(line)["id"].get<std::string>());
    ++lines;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 2u * kEach);
  EXPECT_EQ(ids.size(), 2u * kEach);
}

}  // namespace
}  // namespace vesk::tool::tasks
