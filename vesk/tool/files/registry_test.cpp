// The file tools as the registry sees them: names, aliases, hints and flags, and schemas that
// offer exactly the arguments the tools read.
#include "vesk/tool/registry.h"

#include <gtest/gtest.h>

#include "vesk/tool/files/files.h"

namespace vesk::tool::files {
namespace {

TEST(FileToolsRegistry, DescriptiveValues) {
  // Referencing the factories keeps their registrations in the link.
  std::unique_ptr<Tool> made[] = {read_factory(),       write_factory(), edit_factory(),
                                  multi_edit_factory(), grep_factory(),  glob_factory(),
                                  list_factory()};
  Registry reg;
  struct Row {
    const char* name;
    std::vector<std::string_view> aliases;
    bool safe;
    std::vector<std::string> required;
  } rows[] = {
      {"read", {"cat", "view"}, true, {"path"}},
      {"write", {"create"}, false, {"path", "content"}},
      {"edit", {"replace", "sed"}, false, {"path", "old_str", "new_str"}},
      {"multi_edit", {"multiedit", "multi_replace"}, false, {"path", "edits"}},
      {"grep", {"search"}, true, {"pattern"}},
      {"glob", {}, true, {"pattern"}},
      {"list", {}, true, {"path"}},
  };
  for (const auto& r : rows) {
    const Tool* t = reg.find(r.name);
    ASSERT_NE(t, nullptr) << r.name;
    EXPECT_EQ(t->aliases(), r.aliases) << r.name;
    EXPECT_EQ(t->is_concurrency_safe(), r.safe) << r.name;
    EXPECT_EQ(t->input_schema()["required"], nlohmann::json(r.required)) << r.name;
    for (auto a : r.aliases) EXPECT_EQ(reg.find(a), t);
  }
  EXPECT_EQ(reg.find("Read"), nullptr);
  EXPECT_EQ(reg.find_exact("cat"), nullptr);
  EXPECT_EQ(reg.find("grep")->search_hint(), std::nullopt);
  EXPECT_EQ(reg.find("glob")->search_hint(), "find files by glob pattern, supports ** recursion");
  EXPECT_EQ(reg.find("grep")->input_schema()["properties"]["output_mode"].count("description"), 0u);
}

}  // namespace
}  // namespace vesk::tool::files
