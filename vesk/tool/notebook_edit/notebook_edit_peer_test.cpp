// notebook_edit on notebooks made by nbformat itself (4.4 and 4.5): every file the tool writes
// passes nbformat.validate, type changes included; a file that is not JSON stays untouched.
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/tool/notebook_edit/notebook_edit.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::notebook_edit {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Runs a script with python3 and returns its standard output. With -c the given arguments start at
// sys.argv[1]. A failing script is recorded as a test failure, but its output is still returned.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  rt::Command cmd;
  cmd.argv = {"/usr/bin/python3", "-c", script};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(60);
  auto r = rt::run(cmd);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->out + r->err : "no python");
  return r ? r->out : "";
}

// Writes the same two cells, code with an output and then markdown, as a 4.4 and a 4.5 notebook.
// Cell ids exist only from 4.5 on, so they are removed for 4.4 before the check.
constexpr const char* kMake = R"py(
import sys, nbformat
from nbformat import v4
for minor, path in ((4, sys.argv[1]), (5, sys.argv[2])):
    nb = v4.new_notebook()
    code = v4.new_code_cell("x = 1\nprint(x)", execution_count=1,
                            outputs=[v4.new_output("stream", name="stdout", text="1\n")])
    nb.cells = [code, v4.new_markdown_cell("# Title")]
    nb.metadata["language_info"] = {"name": "python"}
    nb.nbformat_minor = minor
    if minor == 4:
        for c in nb.cells:
            c.pop("id", None)
    nbformat.validate(nb)
    nbformat.write(nb, path)
)py";

// Prints one line for each path and goes on after a bad one. Keeping only the first line of an
// error lets the test count lines as files.
constexpr const char* kValidate = R"py(
import sys, json, nbformat
for path in sys.argv[1:]:
    with open(path) as f:
        nb = nbformat.from_dict(json.load(f))
    try:
        nbformat.validate(nb)
        print("valid", path)
    except nbformat.ValidationError as e:
        print("INVALID", path, str(e).splitlines()[0])
)py";

// Both notebooks start as [x = 1, # Title]. The inserts make it [Intro, x = 1, # Title, y = 2],
// the three replaces [Intro, now *text*, z = 3, y = 2], and the delete leaves the last three
// cells. The type changes go both ways, code to markdown and back.
TEST(NotebookPeers, EveryWrittenNotebookValidates) {
  testkit::TempHome home;
  testkit::TempDir work;
  const fs::path cwd = fs::canonical(work.path());
  python(kMake, {(cwd / "v44.ipynb").string(), (cwd / "v45.ipynb").string()});
  auto tool = factory();
  std::vector<std::string> written;
  for (const std::string nb : {"v44.ipynb", "v45.ipynb"}) {
    struct Step {
      json args;
      const char* report;  // the second line's start
    } steps[] = {
        {{{"edit_mode", "insert"}, {"cell_type", "markdown"}, {"new_source", "Intro"}},
         "Inserted cell"},
        {{{"edit_mode", "insert"},
          {"cell_type", "code"},
          {"cell_id", "cell-2"},
          {"new_source", "y = 2"}},
         "Inserted cell"},
        {{{"cell_id", "cell-1"}, {"new_source", "x = 10"}}, "Updated cell"},
        {{{"cell_id", "cell-1"}, {"new_source", "now *text*"}, {"cell_type", "markdown"}},
         "Updated cell"},
        {{{"cell_id", "cell-2"}, {"new_source", "z = 3"}, {"cell_type", "code"}}, "Updated cell"},
        {{{"edit_mode", "delete"}, {"cell_id", "cell-0"}, {"new_source", ""}}, "Deleted cell"},
    };
    int n = 0;
    for (auto& s : steps) {
      json args = s.args;
      args["notebook_path"] = nb;
      ASSERT_FALSE(tool->validate_input(args).failed) << args;
      auto out = tool->call(args, cwd, {});
      ASSERT_FALSE(out.is_error) << nb << " " << args << ": " << out.content;
      // The first line of the output names the file and the cell, so the comparison starts after
      // the first line break.
      EXPECT_EQ(out.content.substr(out.content.find('\n') + 1).substr(0, strlen(s.report)),
                s.report);
      // A numbered copy is kept after each step, so the intermediate states are validated too and
      // not just the last one.
      fs::path copy = cwd / (nb + "." + std::to_string(n++) + ".ipynb");
      fs::copy_file(cwd / nb, copy);
      written.push_back(copy.string());
    }
    json final_nb = json::parse(testkit::read_file(cwd / nb));
    ASSERT_EQ(final_nb["cells"].size(), 3u);
    EXPECT_EQ(final_nb["cells"][0]["cell_type"], "markdown");
    EXPECT_EQ(final_nb["cells"][0]["source"], "now *text*");
    EXPECT_FALSE(final_nb["cells"][0].contains("outputs"));
    EXPECT_EQ(final_nb["cells"][1]["cell_type"], "code");
    EXPECT_EQ(final_nb["cells"][1]["outputs"], json::array());
    // In the 4.5 notebook the inserted cells must have ids as well, and in the 4.4 one no cell may
    // gain any.
    for (const auto& c : final_nb["cells"]) EXPECT_EQ(c.contains("id"), nb == "v45.ipynb") << c;
  }
  const std::string verdicts = python(kValidate, written);
  EXPECT_EQ(verdicts.find("INVALID"), std::string::npos) << verdicts;
  // Two notebooks with six steps each give 12 lines. The count catches a validator that stopped
  // early, which the search for INVALID would miss.
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), '\n'), 12) << verdicts;

  // The text breaks off inside the array, so parsing fails before the backup and the write.
  testkit::write_file(cwd / "broken.ipynb", "{\"cells\": [");
  auto out = tool->call(
      {{"notebook_path", "broken.ipynb"}, {"cell_id", "cell-0"}, {"new_source", "x"}}, cwd, {});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(testkit::read_file(cwd / "broken.ipynb"), "{\"cells\": [");
}

}  // namespace
}  // namespace vesk::tool::notebook_edit
