// notebook_edit on small notebooks: validation codes, cell look-up, ids, the three modes, type
// changes, the rewritten form and the files it leaves alone.
#include "vesk/tool/notebook_edit/notebook_edit.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/permissions/permissions.h"

namespace vesk::tool::notebook_edit {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(NotebookEdit, ValidationCodes) {
  auto tool = factory();
  EXPECT_EQ(tool->aliases(), (std::vector<std::string_view>{"notebook", "ipynb_edit"}));
  EXPECT_EQ(tool->input_schema()["required"], json({"notebook_path", "new_source"}));
  EXPECT_EQ(tool->input_schema()["properties"]["edit_mode"]["enum"],
            json({"replace", "insert", "delete"}));
  struct Row {
    json input;
    std::optional<std::int32_t> code;
    std::string message;
  } rows[] = {
      {{{"new_source", "x"}}, 1, "tool error [input]: missing field 'notebook_path'"},
      {{{"notebook_path", "a.py"}, {"cell_id", "c"}},
       2,
       "file must be a Jupyter notebook (.ipynb). Use edit for other files."},
      {{{"notebook_path", "a.IPYNB"}, {"edit_mode", "Insert"}},
       4,
       "edit_mode must be replace, insert, or delete; got 'Insert'"},
      {{{"notebook_path", "a.ipynb"}, {"edit_mode", "insert"}},
       5,
       "cell_type is required when edit_mode=insert"},
      {{{"notebook_path", "a.ipynb"}, {"edit_mode", "delete"}},
       7,
       "cell_id is required when edit_mode is replace or delete"},
      {{{"notebook_path", "a.ipynb"}, {"edit_mode", 3}},
       7,
       "cell_id is required when edit_mode is replace or delete"},
      {{{"notebook_path", "a.Ipynb"}, {"cell_id", "c"}}, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    auto v = tool->validate_input(r.input);
    EXPECT_EQ(v.code, r.code) << r.input;
    if (r.code) {
      EXPECT_EQ(v.message, r.message) << r.input;
    }
  }
}

TEST(NotebookEdit, CellLookUpAndIds) {
  json cells = json::array({{{"id", "cell-1"}}, {{"id", "b"}}, nullptr, 5, {{"id", "d"}}});
  struct Row {
    const char* id;
    std::optional<std::size_t> at;
  } rows[] = {{"b", 1},
              {"cell-1", 0},
              {"cell-0", 0},
              {"cell-+004", 4},
              {"cell-7", {}},
              {"cell-", {}},
              {"cell-+", {}},
              {"cell--1", {}},
              {"cell-2x", {}},
              {"nope", {}},
              {"cell-99999999999999999999", {}}};
  for (const auto& r : rows) EXPECT_EQ(find_cell_index(cells, r.id), r.at) << r.id;
  EXPECT_FALSE(supports_cell_ids({{"nbformat", 4}, {"nbformat_minor", 4}}));
  EXPECT_TRUE(supports_cell_ids({{"nbformat", 4}, {"nbformat_minor", 5}}));
  EXPECT_TRUE(supports_cell_ids({{"nbformat", 5}}));
  EXPECT_TRUE(supports_cell_ids({{"nbformat_minor", 5}}));
  EXPECT_FALSE(supports_cell_ids({{"nbformat", -5}, {"nbformat_minor", 4}}));
  EXPECT_EQ(notebook_language({{"metadata", {{"language_info", {{"name", "julia"}}}}}}), "julia");
  EXPECT_EQ(notebook_language({{"metadata", {{"language_info", {{"name", 1}}}}}}), "python");
  std::string id = new_cell_id();
  EXPECT_GE(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id[0], '0');
}

class NotebookFiles : public ::testing::Test {
 protected:
  NotebookFiles() : cwd(fs::canonical(work.path())) {}
  ToolOutput call(json args) { return tool->call(std::move(args), cwd, {}); }
  json load() { return json::parse(testkit::read_file(cwd / "n.ipynb")); }
  testkit::TempHome home;
  testkit::TempDir work;
  fs::path cwd;
  std::unique_ptr<Tool> tool = factory();
};

TEST_F(NotebookFiles, ModesTypesAndTheRewrittenForm) {
  // One-space indentation, unsorted keys, no final newline: written back in the usual form.
  testkit::write_file(cwd / "n.ipynb",
                      "{\"nbformat\": 4, \"nbformat_minor\": 4, \"metadata\": {}, \"cells\": [\n"
                      " {\"cell_type\": \"code\", \"source\": \"1\", \"metadata\": {}, "
                      "\"execution_count\": 3, \"outputs\": [{\"output_type\": \"stream\", "
                      "\"name\": \"stdout\", \"text\": \"1\"}]},\n"
                      " {\"cell_type\": \"markdown\", \"source\": \"# t\", \"metadata\": {}}]}");
  auto out = call({{"notebook_path", "n.ipynb"}, {"cell_id", "cell-0"}, {"new_source", "2"}});
  ASSERT_FALSE(out.is_error) << out.content;
  const std::string backup =
      out.content.substr(out.content.find("(backup: ") + 9,
                         out.content.find(")\n") - out.content.find("(backup: ") - 9);
  EXPECT_EQ(out.content, "NotebookEdit(n.ipynb@cell-0) (backup: " + backup +
                             ")\nUpdated cell cell-0 (python, \"code\")");
  EXPECT_TRUE(fs::exists(backup));
  const std::string text = testkit::read_file(cwd / "n.ipynb");
  EXPECT_EQ(text.substr(0, 59),
            "{\n  \"cells\": [\n    {\n      \"cell_type\": \"code\",\n      \"exec");
  EXPECT_TRUE(text.ends_with("}\n"));
  json nb = load();
  EXPECT_EQ(nb["cells"][0]["outputs"], json::array());
  EXPECT_TRUE(nb["cells"][0]["execution_count"].is_null());
  EXPECT_FALSE(nb["cells"][0].contains("id"));

  // markdown -> code gains the code members; code -> markdown loses them.
  call({{"notebook_path", "n.ipynb"},
        {"cell_id", "cell-1"},
        {"new_source", "x=1"},
        {"cell_type", "code"}});
  call({{"notebook_path", "n.ipynb"},
        {"cell_id", "cell-0"},
        {"new_source", "*m*"},
        {"cell_type", "markdown"}});
  nb = load();
  EXPECT_EQ(nb["cells"][1], (json{{"cell_type", "code"},
                                  {"execution_count", nullptr},
                                  {"metadata", json::object()},
                                  {"outputs", json::array()},
                                  {"source", "x=1"}}));
  EXPECT_EQ(nb["cells"][0],
            (json{{"cell_type", "markdown"}, {"metadata", json::object()}, {"source", "*m*"}}));
  EXPECT_EQ(call({{"notebook_path", "n.ipynb"},
                  {"cell_id", "cell-0"},
                  {"new_source", "r"},
                  {"cell_type", "raw"}}),
            ToolOutput::err("cell_type must be code or markdown; got 'raw'"));

  // Insert without a cell id goes first; after the last cell it appends. No id in 4.4.
  out = call({{"notebook_path", "n.ipynb"},
              {"edit_mode", "insert"},
              {"new_source", "top"},
              {"cell_type", "markdown"}});
  EXPECT_EQ(out.content.substr(out.content.find('\n') + 1),
            "Inserted cell ? (python, \"markdown\")");
  out = call({{"notebook_path", "n.ipynb"},
              {"edit_mode", "insert"},
              {"new_source", "end"},
              {"cell_id", "cell-2"},
              {"cell_type", "code"}});
  nb = load();
  ASSERT_EQ(nb["cells"].size(), 4u);
  EXPECT_EQ(nb["cells"][0]["source"], "top");
  EXPECT_EQ(nb["cells"][3]["source"], "end");
  EXPECT_FALSE(nb["cells"][0].contains("id"));
  out = call({{"notebook_path", "n.ipynb"},
              {"edit_mode", "delete"},
              {"new_source", ""},
              {"cell_id", "cell-3"}});
  EXPECT_EQ(out.content.substr(out.content.find('\n') + 1),
            "Deleted cell cell-3 (python, \"deleted\")");
  EXPECT_EQ(load()["cells"].size(), 3u);
  EXPECT_EQ(call({{"notebook_path", "n.ipynb"}, {"edit_mode", "delete"}, {"cell_id", "cell-0"}}),
            ToolOutput::err("tool error [input]: missing field 'new_source'"));
  EXPECT_EQ(call({{"notebook_path", "n.ipynb"}, {"cell_id", "zz"}, {"new_source", ""}}),
            ToolOutput::err("cell 'zz' not found in notebook"));
}

TEST_F(NotebookFiles, IdsInNewerNotebooksAndFilesLeftAlone) {
  testkit::write_file(cwd / "n.ipynb",
                      R"({"nbformat": 4, "nbformat_minor": 5, "metadata": {}, "cells": [)"
                      R"({"cell_type": "markdown", "metadata": {}, "source": "a"}, null, 7]})");
  auto out = call({{"notebook_path", "n.ipynb"}, {"cell_id", "cell-0"}, {"new_source", "b"}});
  json nb = load();
  const std::string id = nb["cells"][0]["id"];
  EXPECT_EQ(out.content.substr(out.content.find('\n') + 1),
            "Updated cell " + id + " (python, \"code\")");
  EXPECT_EQ(out.content.substr(0, out.content.find(')') + 1), "NotebookEdit(n.ipynb@" + id + ")");
  out = call({{"notebook_path", "n.ipynb"},
              {"cell_id", id},
              {"edit_mode", "insert"},
              {"new_source", "c"},
              {"cell_type", "code"}});
  nb = load();
  EXPECT_TRUE(nb["cells"][1]["id"].is_string());
  EXPECT_NE(nb["cells"][1]["id"], id);
  // A null entry is an empty cell; any other non-object is refused.
  out = call({{"notebook_path", "n.ipynb"},
              {"cell_id", "cell-2"},
              {"new_source", "d"},
              {"cell_type", "markdown"}});
  EXPECT_FALSE(out.is_error) << out.content;
  const std::string before = testkit::read_file(cwd / "n.ipynb");
  EXPECT_EQ(call({{"notebook_path", "n.ipynb"}, {"cell_id", "cell-3"}, {"new_source", "e"}}),
            ToolOutput::err("cell index 3 is not a JSON object"));
  EXPECT_EQ(call({{"notebook_path", "n.ipynb"}, {"cell_id", "cell-9"}, {"new_source", "e"}}),
            ToolOutput::err("cell 'cell-9' not found in notebook"));
  EXPECT_EQ(testkit::read_file(cwd / "n.ipynb"), before);

  testkit::write_file(cwd / "bad.ipynb", "{not json");
  out = call({{"notebook_path", "bad.ipynb"}, {"cell_id", "cell-0"}, {"new_source", "x"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.content.starts_with("notebook is not valid JSON: ")) << out.content;
  EXPECT_EQ(testkit::read_file(cwd / "bad.ipynb"), "{not json");
  testkit::write_file(cwd / "nocells.ipynb", "{\"cells\": 3}");
  EXPECT_EQ(call({{"notebook_path", "nocells.ipynb"}, {"cell_id", "a"}, {"new_source", "x"}}),
            ToolOutput::err("notebook missing 'cells' array"));
  EXPECT_EQ(call({{"notebook_path", "gone.ipynb"}, {"cell_id", "a"}, {"new_source", "x"}}),
            ToolOutput::err("notebook file does not exist: " + (cwd / "gone.ipynb").string()));
  std::size_t backups = 0;
  for (auto& e : fs::directory_iterator(home.path() / ".vesk/backups"))
    backups += !e.path().empty();
  EXPECT_EQ(backups, 3u);
}

// A notebook reached through a link: the link stays, the notebook it leads to takes the change,
// and the write rules meet the notebook by either name.
TEST_F(NotebookFiles, ThroughALinkTheNotebookChangesAndTheLinkStays) {
  testkit::write_file(cwd / "real.ipynb",
                      R"({"nbformat": 4, "nbformat_minor": 4, "metadata": {}, "cells": [)"
                      R"({"cell_type": "code", "metadata": {}, "source": "1", "outputs": []}]})");
  fs::create_symlink("real.ipynb", cwd / "n.ipynb");
  auto out = call({{"notebook_path", "n.ipynb"}, {"cell_id", "cell-0"}, {"new_source", "2"}});
  ASSERT_FALSE(out.is_error) << out.content;
  EXPECT_EQ(fs::read_symlink(cwd / "n.ipynb"), "real.ipynb");
  EXPECT_EQ(load()["cells"][0]["source"], "2");

  const permissions::PermissionRules rules{
      {}, {"Write(real*)"}, permissions::PermissionMode::Bypass};
  for (const char* name : {"real.ipynb", "n.ipynb"}) {
    EXPECT_EQ(permissions::check(rules, permissions::AgentMode::Yolo, "notebook_edit",
                                 {{"notebook_path", name}, {"new_source", "3"}}, cwd),
              permissions::CheckOutcome::Deny)
        << name;
  }

  testkit::TempDir outside;
  const fs::path away = fs::canonical(outside.path()) / "x.ipynb";
  testkit::write_file(away, "{\"cells\": []}");
  fs::create_symlink(away, cwd / "out.ipynb");
  EXPECT_EQ(call({{"notebook_path", "out.ipynb"}, {"cell_id", "a"}, {"new_source", "x"}}),
            ToolOutput::err("'out.ipynb' leads to '" + away.string() +
                            "', outside the working directory"));
  EXPECT_EQ(testkit::read_file(away), "{\"cells\": []}");
}

}  // namespace
}  // namespace vesk::tool::notebook_edit
