// The task sources in their order, the status and result lines, and the tombstone as a TOML
// reader (Python's tomllib) sees it.
#include "vesk/run_auto/run_auto.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::run_auto {
namespace {

namespace fs = std::filesystem;

TEST(RunAuto, TaskSourcesInOrder) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "t.md", "from file\n");
  std::istringstream none("");
  EXPECT_EQ(*task::resolve(dir.path() / "t.md", "prompt", none), "from file\n");
  EXPECT_EQ(*task::resolve(std::nullopt, "prompt", none), "prompt");
  std::istringstream piped("piped\n");
  EXPECT_EQ(*task::resolve(std::nullopt, "   ", piped), "piped\n");
  std::istringstream blank(" \n\t\n");
  auto r = task::resolve(std::nullopt, std::nullopt, blank);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Cli);
  EXPECT_EQ(r.error().display(), "no task: pass --task FILE, a prompt, or pipe stdin");
  auto missing = task::resolve(dir.path() / "nope", "prompt", none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Cli);
  EXPECT_TRUE(missing.error().display().starts_with("--task " + (dir.path() / "nope").string() +
                                                    ": No such file or directory"))
      << missing.error().display();
}

TEST(RunAuto, StatusAndResultLines) {
  EXPECT_EQ(emit::line("status", "run --auto: starting", "s1", std::nullopt),
            "{\"run_id\":\"s1\",\"status\":\"run --auto: starting\",\"tombstone\":null,"
            "\"type\":\"status\"}\n");
  EXPECT_EQ(emit::line("result", "ok", "s1", "/h/.vesk/runs/s1.toml"),
            "{\"run_id\":\"s1\",\"status\":\"ok\",\"tombstone\":\"/h/.vesk/runs/s1.toml\","
            "\"type\":\"result\"}\n");
}

TEST(RunAuto, TaskLine) {
  struct Case {
    std::string task, line;
  } cases[] = {
      {"one\ntwo", "one"},
      {"crlf\r\nnext", "crlf"},
      {"say \"hi\"", "say 'hi'"},
      {std::string(250, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "éé", std::string(199, 'x') + "é"},
      {"back\\slash\ttab\x01", "back\\\\slash\\ttab\\u0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(tombstone::task_line(c.task), c.line) << c.task;
}

TEST(RunAuto, TombstoneReadsAsToml) {
  testkit::TempHome home;
  const std::string task = "fix \"it\" \\ now\twith tab\nsecond line";
  auto path = tombstone::write("run-1", "error", 1, task);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home.path() / ".vesk" / "runs" / "run-1.toml");
  rt::Command py;
  py.argv = {"/usr/bin/python3", "-c",
             "import sys, tomllib; d = tomllib.load(open(sys.argv[1], 'rb')); "
             "print(list(d)); print(d['run_id'], d['status'], d['exit_code'], "
             "d['epoch_secs'] > 1700000000); print(d['task'])",
             path->string()};
  auto r = rt::run(py);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out,
            "['run_id', 'status', 'exit_code', 'epoch_secs', 'task']\n"
            "run-1 error 1 True\n"
            "fix 'it' \\ now\twith tab\n")
      << r->err;
  // The same run id replaces its record.
  ASSERT_TRUE(tombstone::write("run-1", "ok", 0, "again").has_value());
  EXPECT_NE(testkit::read_file(*path).find("status = \"ok\"\nexit_code = 0\n"), std::string::npos);
}

TEST(RunAuto, UnwritableRecordIsAnIoError) {
  testkit::TempHome home;
  testkit::write_file(home.path() / ".vesk" / "runs", "a file where the directory goes");
  auto r = tombstone::write("run-2", "ok", 0, "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
}

}  // namespace
}  // namespace vesk::run_auto
