#include "vesk/tool/todo_write/todo_write.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_home.h"
#include "vesk/tool/todo_read/todo_read.h"

namespace vesk::tool::todo_write {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// Binary mode, so the comparison sees the line endings exactly as they were written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each expected value is either the array of normalised items or, when it is a string, the error
// text.
TEST(TodoCoerce, LooseShapesBecomeItems) {
  struct Case {
    json input;
    json expected;  // array of normalised items, or the error text
  };
  const std::vector<Case> cases = {
      {{{"items", {"a", "b"}}},
       json::array({{{"id", "t0"}, {"content", "a"}, {"status", "pending"}},
                    {{"id", "t1"}, {"content", "b"}, {"status", "pending"}}})},
      {{{"todos", R"([{"title":"Docs","state":"Done"}])"}},
       json::array({{{"id", "t0"}, {"content", "Docs"}, {"status", "completed"}}})},
      {{{"todos", nullptr}, {"items", json::array()}}, "'todos' must be an array"},
      {{{"todos", "{\"a\":1}"}}, "'todos' string is not a JSON array"},
      {json::array(), "missing field 'todos'"},
      {json::object(), "missing field 'todos'"},
      {{{"list", {{{"id", 7}, {"name", "n"}, {"priority", 3}}}}},
       json::array({{{"id", "t0"}, {"content", "n"}, {"status", "pending"}}})},
      {{{"tasks", {{{"task_id", "x"}, {"status", " done"}, {"priority", "high"}}, 42, true}}},
       json::array(
           {{{"id", "x"}, {"content", "task 0"}, {"status", "pending"}, {"priority", "high"}},
            {{"id", "t1"}, {"content", "42"}, {"status", "pending"}},
            {{"id", "t2"}, {"content", "true"}, {"status", "pending"}}})},
      {{{"todo", {{{"status", "DONE"}}, {{"state", "wontfix"}}, {{"status", "Doing"}}}}},
       json::array({{{"id", "t0"}, {"content", "task 0"}, {"status", "completed"}},
                    {{"id", "t1"}, {"content", "task 1"}, {"status", "cancelled"}},
                    {{"id", "t2"}, {"content", "task 2"}, {"status", "in_progress"}}})},
  };
  for (const auto& c : cases) {
    // Names the failing input, since all cases share the same assertions.
    SCOPED_TRACE(c.input.dump());
    auto got = coerce::coerce_todos_array(c.input);
    if (c.expected.is_string()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected.get<std::string>());
    } else {
      ASSERT_TRUE(got) << got.error();
      // Wrapping the vector makes it one JSON array. Objects compare without regard to the order
      // in which keys were given.
      EXPECT_EQ(json(*got), c.expected);
    }
  }
}

// An item may break several rules at once, and the message names the first in the order id,
// content, status. {"content": "c"} lacks both id and status, yet only the id is reported.
TEST(TodoParse, StrictChecksInOrder) {
  // Coercion has already filled in id and status here, so the empty content is the only fault
  // left, and the prefix carries its zero-based position.
  EXPECT_EQ(parse_input({{"items", {"ok", ""}}}).error(),
            "todos[1]: each todo requires non-empty 'content'");
  EXPECT_EQ(parse::parse_todo_item(json{{"content", "c"}}).error(),
            "each todo requires non-empty 'id'");
  // A single space counts as content, because the check does not trim; the missing status is
  // therefore what gets reported.
  EXPECT_EQ(parse::parse_todo_item(json{{"id", "i"}, {"content", " "}}).error(),
            "each todo requires 'status'");
  // Strict parsing is case-sensitive, unlike the coercion step that runs before it in parse_input.
  EXPECT_EQ(parse::parse_status("Pending").error(),
            "invalid status 'Pending' (expected pending|in_progress|completed|cancelled)");
  auto item = parse::parse_todo_item(
      json{{"id", "i"}, {"content", "c"}, {"status", "cancelled"}, {"priority", ""}});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, TodoStatus::Cancelled);
  // An empty priority is read as no priority and is not an error.
  EXPECT_FALSE(item->priority);
}

// GoogleTest builds a new fixture for every case, so each one gets its own temporary home and no
// list carries over.
class TodoToolTest : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  fs::path dir(const std::string& rel) {
    fs::path p = home_.path() / "work" / rel;
    fs::create_directories(p);
    return p;
  }
};

// The steps build on each other: each call's oldTodos is what the call before it left in the file.
TEST_F(TodoToolTest, WriteStoresReadsAndEmptiesWhenAllDone) {
  const auto tool = factory();
  const auto cwd = dir("app");
  const json first = {
      {"todos",
       {{{"id", "1"}, {"content", "a \"q\"\n"}, {"status", "in_progress"}},
        {{"id", "2"}, {"content", "b"}, {"status", "pending"}, {"priority", "high"}}}}};
  EXPECT_FALSE(tool->validate_input(first).failed);
  const auto out = tool->call(first, cwd, {});
  ASSERT_FALSE(out.is_error) << out.content;
  const fs::path file = persistence::todos_path(cwd);
  EXPECT_EQ(file.parent_path(), home_.path() / ".vesk" / "todos");
  EXPECT_TRUE(file.filename().string().starts_with("app-"));
  // Pins the file format byte for byte: escaped quotes and newline, a blank line between tables
  // but none at the end, and a priority line only where one was given.
  EXPECT_EQ(slurp(file),
            "[[todos]]\nid = \"1\"\ncontent = \"a \\\"q\\\"\\n\"\nstatus = \"in_progress\"\n\n"
            "[[todos]]\nid = \"2\"\ncontent = \"b\"\nstatus = \"pending\"\npriority = \"high\"\n");
  const json r = json::parse(out.content);
  EXPECT_EQ(r["project"], "app");
  EXPECT_EQ(r["oldTodos"], json::array());
  EXPECT_EQ(r["storedTodos"], r["newTodos"]);
  // Parsing and dumping again gives the same text, which fixes the two-space indent and the sorted
  // keys.
  EXPECT_EQ(out.content, r.dump(2));
  EXPECT_NE(out.content.find("\"oldTodos\": [],\n"), std::string::npos);

  const json done = {{"todos", {{{"id", "1"}, {"content", "a"}, {"status", "completed"}}}}};
  const json r2 = json::parse(tool->call(done, cwd, {}).content);
  EXPECT_EQ(r2["oldTodos"], r["storedTodos"]);
  // One completed item is a finished list, so an empty one is stored while newTodos still shows
  // the item that was sent.
  EXPECT_EQ(r2["storedTodos"], json::array());
  EXPECT_EQ(r2["newTodos"].size(), 1u);
  EXPECT_EQ(slurp(file), "todos = []\n");
  const json read = json::parse(todo_read::factory()->call({{"x", 1}}, cwd, {}).content);
  EXPECT_EQ(read["todos"], json::array());

  // A cancelled item does not count as completed, so this list is kept with both entries.
  const json mixed = {{"todos",
                       {{{"id", "1"}, {"content", "a"}, {"status", "completed"}},
                        {{"id", "2"}, {"content", "b"}, {"status", "cancelled"}}}}};
  ASSERT_FALSE(tool->call(mixed, cwd, {}).is_error);
  EXPECT_EQ(persistence::load_todos(cwd).size(), 2u);
}

// The trailing slash on the second directory also checks that both spellings of one path lead to
// the same file.
TEST_F(TodoToolTest, SameFolderNameInTwoPlacesKeepsTwoLists) {
  const auto a = dir("one/app");
  const auto b = dir("two/app/");
  EXPECT_NE(persistence::todos_path(a), persistence::todos_path(b));
  EXPECT_EQ(persistence::todos_path(b), persistence::todos_path(home_.path() / "work/two/app"));
  ASSERT_TRUE(persistence::save_todos(a, {{"x", "in a", TodoStatus::Pending, std::nullopt}}));
  EXPECT_TRUE(persistence::load_todos(b).empty());
  EXPECT_EQ(persistence::project_name(b), "app");
  EXPECT_EQ(persistence::project_name("/"), "unknown");
  EXPECT_TRUE(persistence::todos_path("/").filename().string().starts_with("unknown-"));
}

TEST_F(TodoToolTest, DamagedFilesReadEmptyAndWriteFailuresAreReported) {
  const auto cwd = dir("p");
  const fs::path file = persistence::todos_path(cwd);
  fs::create_directories(file.parent_path());
  for (const char* text :
       {"todos = [", "x = 1", "[[todos]]\nid = \"a\"\ncontent = \"c\"\nstatus = \"Pending\"\n",
        "[[todos]]\nid = \"a\"\ncontent = \"c\"\n", "\xff\xfe"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // load_todos reads it.
    std::ofstream(file, std::ios::binary) << text;
    EXPECT_TRUE(persistence::load_todos(cwd).empty()) << text;
  }
  // Unknown keys and an empty id do not make a stored file malformed.
  std::ofstream(file) << "extra = 1\n[[todos]]\nid = \"\"\ncontent = \"c\"\nstatus = "
                         "\"pending\"\nmore = true\n";
  EXPECT_EQ(persistence::load_todos(cwd).size(), 1u);

  // A regular file in place of .vesk makes create_directories fail. Even the empty list sent below
  // has to be written, so the failure shows up.
  fs::remove_all(home_.path() / ".vesk");
  std::ofstream(home_.path() / ".vesk") << "a file where the directory belongs";
  const auto out = factory()->call({{"todos", json::array()}}, cwd, {});
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.content.starts_with("cannot create todos dir: ")) << out.content;
}

TEST_F(TodoToolTest, ValidationMessagesCarryCodeOne) {
  const auto v = factory()->validate_input(json::object());
  EXPECT_TRUE(v.failed);
  EXPECT_EQ(v.message, "missing field 'todos'");
  EXPECT_EQ(v.code, 1);
  // The same bad input goes straight to call, which has to refuse it without validate_input having
  // run first.
  const auto out = factory()->call(json::object(), dir("q"), {});
  EXPECT_EQ(out, ToolOutput::err("missing field 'todos'"));
}

// Compares the dumped text, so a changed description or enum order fails here. Object keys come
// out sorted, while arrays keep the order they were written in.
TEST(TodoSchema, KeysSortedAndEnumInOrder) {
  const json s = factory()->input_schema();
  EXPECT_EQ(
      s.dump(),
      R"({"properties":{"todos":{"description":"The updated todo list.","items":{"properties":{"content":{"description":"Task description.","type":"string"},"id":{"description":"Stable todo identifier.","type":"string"},"priority":{"description":"Optional priority hint.","type":"string"},"status":{"enum":["pending","in_progress","completed","cancelled"],"type":"string"}},"required":["id","content","status"],"type":"object"},"type":"array"}},"required":["todos"],"type":"object"})");
  EXPECT_EQ(todo_read::factory()->input_schema().dump(), R"({"properties":{},"type":"object"})");
}

}  // namespace
}  // namespace vesk::tool::todo_write
