/*
 * Drives the task tools against a temporary home and checks both the text they return and the
 * bytes left in the list file. Each tool call opens the list by name again, so the file is the
 * only state that passes from one call to the next. Some tests open the store directly, to see how
 * damaged lines load and what a store reports once its directory is gone. Another forks several
 * creators at once to show that the lock keeps every write, and the last pins the schema texts and
 * the concurrency flags.
 */
#include "vesk/tool/tasks/tasks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "testkit/temp_home.h"

namespace vesk::tool::tasks {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// Binary mode keeps line endings as stored. A missing file gives an empty string, just like an
// empty one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// gtest builds a new fixture object for each test, so no tasks carry over from one test to
// another.
class TasksTest : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  // Must match the list name that the tools pass to the store, "default".
  fs::path file() const { return home_.path() / ".vesk/tasks/default.jsonl"; }
  // The task tools ignore the working directory and the stop token, so fixed values do for both.
  ToolOutput run(const std::unique_ptr<Tool>& t, const json& in) { return t->call(in, "/", {}); }
  // The id from "Task #{id} created: ...".
  static std::string id_of(const ToolOutput& out) {
    // For "Task #t17 created: x" the hash is at 5 and the next space at 9, so this takes 9 - 5 - 1
    // = 3 characters from 6: "t17".
    const auto hash = out.content.find('#');
    return out.content.substr(hash + 1, out.content.find(' ', hash) - hash - 1);
  }
};

TEST_F(TasksTest, CreateGetListUpdateDelete) {
  const auto create = create::factory();
  const auto get = list::get_factory();
  const auto lst = list::list_factory();
  const auto upd = update::factory();
  EXPECT_EQ(run(lst, {}), ToolOutput::ok("(no tasks)"));
  const auto a = run(create, {{"subject", "Add login form"}, {"description", "two fields"}});
  ASSERT_FALSE(a.is_error);
  const std::string ida = id_of(a);
  EXPECT_EQ(a.content, "Task #" + ida + " created: Add login form");
  // Compares the whole file: unset optionals are written as null, and the last line has no newline
  // after it.
  EXPECT_EQ(slurp(file()), R"({"id":")" + ida +
                               R"(","subject":"Add login form","description":"two fields",)"
                               R"("status":"Pending","owner":null,"blocks":[],"blocked_by":[],)"
                               R"("active_form":null,"metadata":{}})");
  // An empty string still counts as a given field; only a missing one is refused, as checked
  // further down.
  const auto b = run(create, {{"subject", ""}, {"description", ""}, {"active_form", "Adding"}});
  const std::string idb = id_of(b);
  // Ids compare as strings here. The second must be greater even if both calls fall in the same
  // millisecond.
  EXPECT_LT(ida, idb);

  // The repeated "t2" and the number 7 are passed over, so blocks becomes t2, t3.
  EXPECT_EQ(run(upd, {{"task_id", ida},
                      {"status", "in_progress"},
                      {"owner", "worker-2"},
                      {"add_blocks", {"t2", "t2", 7, "t3"}}}),
            ToolOutput::ok("Task #" + ida + " updated"));
  // Adding an id that is already there succeeds and changes nothing; the next check still shows
  // one t3.
  EXPECT_EQ(run(upd, {{"task_id", ida}, {"add_blocks", {"t3"}}}).is_error, false);
  EXPECT_EQ(run(get, {{"task_id", ida}}),
            ToolOutput::ok("#" + ida +
                           ": Add login form\n  status: InProgress\n  owner: worker-2\n  blocks: "
                           "t2, t3\n  blocked_by: none\n  two fields"));
  // The second task has an empty subject and no owner, so its line ends in the space after the id.
  EXPECT_EQ(run(lst, {}),
            ToolOutput::ok("\u25B6 #" + ida + " Add login form [worker-2]\n\u25CF #" + idb + " "));
  run(upd, {{"task_id", idb}, {"status", "completed"}});
  EXPECT_TRUE(run(lst, {}).content.ends_with("\u2713 #" + idb + " "));
  // "Completed" is the stored spelling, not an input word, so the update takes it as unknown and
  // sets the task back to Pending.
  run(upd, {{"task_id", idb}, {"status", "Completed"}});
  EXPECT_NE(run(get, {{"task_id", idb}}).content.find("status: Pending"), std::string::npos);

  EXPECT_EQ(run(get, {{"task_id", "nope"}}), ToolOutput::err("task #nope not found"));
  EXPECT_EQ(run(upd, {{"task_id", "nope"}, {"owner", "x"}}),
            ToolOutput::err("Task #nope not found"));
  EXPECT_EQ(run(get, json::object()),
            ToolOutput::err("tool error [input]: missing field 'task_id'"));
  EXPECT_EQ(run(create, {{"subject", "s"}}),
            ToolOutput::err("tool error [input]: missing field 'description'"));
  // Deletion wins: the owner sent along with it is not applied.
  EXPECT_EQ(run(upd, {{"task_id", ida}, {"status", "deleted"}, {"owner", "o"}}),
            ToolOutput::ok("Task #" + ida + " deleted"));
  EXPECT_EQ(run(upd, {{"task_id", ida}, {"status", "deleted"}}),
            ToolOutput::err("Task #" + ida + " not found"));
  run(upd, {{"task_id", idb}, {"status", "deleted"}});
  EXPECT_EQ(slurp(file()), "");
  EXPECT_EQ(run(lst, {}), ToolOutput::ok("(no tasks)"));
}

TEST_F(TasksTest, UnreadableLinesAreSkippedAndDropped) {
  fs::create_directories(file().parent_path());
  // The first line has an unknown status and the second lacks metadata, so both are skipped, as is
  // the blank line. The third loads despite its carriage return, its extra key and its missing
  // owner and active_form. The stream is a temporary, so it is closed before the store reads the
  // file.
  std::ofstream(file(), std::ios::binary)
      << R"({"id":"t1","subject":"a","description":"d","status":"Done","blocks":[],"blocked_by":[],"metadata":{}})"
      << "\n\n"
      << R"({"id":"t2","subject":"b","description":"d","status":"Pending","blocks":[],"blocked_by":[]})"
      << "\r\n"
      << R"({"id":"t3","subject":"c","description":"d","status":"Completed","blocks":["x"],"blocked_by":[],"metadata":{"z":1,"a":[2]},"extra":true})"
      << "\r\n";
  const model::TaskStore store("default");
  ASSERT_EQ(store.list().size(), 1u);
  // Writing the task back drops "extra", fills the missing optionals with null and keeps the
  // metadata keys in their order, z before a.
  EXPECT_EQ(
      model::to_line(store.list()[0]),
      R"({"id":"t3","subject":"c","description":"d","status":"Completed","owner":null,"blocks":["x"],"blocked_by":[],"active_form":null,"metadata":{"z":1,"a":[2]}})");
  // The next id passes every id in the list, however far in the future.
  std::ofstream(file(), std::ios::binary)
      << R"({"id":"t99999999999999","subject":"c","description":"d","status":"Completed","blocks":[],"blocked_by":[],"metadata":{}})";
  // The stored number, 99999999999999, is past the clock's milliseconds, so the result is that
  // number plus one.
  EXPECT_EQ(model::TaskStore("default").next_id(), "t100000000000000");
}

TEST_F(TasksTest, AnUnwritableListIsAnErrorResult) {
  const auto create = create::factory();
  const std::string id = id_of(run(create, {{"subject", "s"}, {"description", "d"}}));
  // Opened while the list can still be read, so it keeps the task in memory after the directory is
  // gone. It is not opened for change and holds no lock.
  model::TaskStore held("default");
  // A file where the list's directory belongs: no rights let anyone write under it.
  fs::remove_all(file().parent_path());
  std::ofstream(file().parent_path()) << "not a directory";
  const auto c = run(create, {{"subject", "s2"}, {"description", "d"}});
  EXPECT_TRUE(c.is_error);
  EXPECT_TRUE(c.content.starts_with("cannot write task list '" + file().string() + "': "))
      << c.content;
  // The id is found in memory, so the call gets as far as the write and returns its error instead
  // of false.
  const auto u = held.update(id, [](Task& t) { t.owner = "o"; });
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().starts_with("cannot write task list '")) << u.error();
  // A fresh store sees an empty list here, so only the error flag is checked and not the text.
  EXPECT_TRUE(run(update::factory(), {{"task_id", id}, {"owner", "o"}}).is_error);
}

TEST_F(TasksTest, ProcessesCreatingAtOnceLoseNothing) {
  constexpr int kProcs = 3;
  constexpr int kEach = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips the fixture's destructor and the remaining
    // tests; those belong to the parent.
    if (pid == 0) {
      const auto create = create::factory();
      for (int i = 0; i < kEach; ++i)
        if (create->call({{"subject", "s"}, {"description", "d"}}, "/", {}).is_error) _exit(1);
      _exit(0);
    }
    kids.push_back(pid);
  }
  // Every child must have ended before the list is read, or the count could fall short.
  for (const pid_t pid : kids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  const auto all = model::TaskStore("default").list();
  std::set<std::string> ids;
  for (const auto& t : all) ids.insert(t.id);
  // 3 processes times 20 tasks makes 60. A write based on a stale read would leave fewer.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kProcs * kEach));
  EXPECT_EQ(ids.size(), all.size());
}

TEST(TasksSchema, Texts) {
  // The json type sorts its keys, so the dump is alphabetical, not in the order the tool declares
  // them.
  EXPECT_EQ(
      update::factory()->input_schema().dump(),
      R"({"properties":{"add_blocked_by":{"description":"Task IDs blocking this.","items":{"type":"string"},"type":"array"},"add_blocks":{"description":"Task IDs this blocks.","items":{"type":"string"},"type":"array"},"owner":{"description":"Assign owner (agent name).","type":"string"},"status":{"description":"New status.","enum":["pending","in_progress","completed","deleted"],"type":"string"},"task_id":{"description":"The task ID to update.","type":"string"}},"required":["task_id"],"type":"object"})");
  EXPECT_EQ(list::list_factory()->input_schema().dump(),
            R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_TRUE(list::get_factory()->is_concurrency_safe());
  EXPECT_FALSE(create::factory()->is_concurrency_safe());
}

}  // namespace
}  // namespace vesk::tool::tasks
