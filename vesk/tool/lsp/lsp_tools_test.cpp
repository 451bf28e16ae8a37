/*
 * Checks the LSP tools without a real language server. The first test covers names, schemas and
 * the errors that come back before any request is made. The second runs the tools against a Python
 * script configured as the server, whose mode argument picks how it behaves. FakeWorkspace sets up
 * the home, the project and the script's log, and last_request reads that log back, so a test sees
 * both what a tool sent and what it returned.
 */
#include "vesk/tool/lsp/lsp_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_home.h"
#include "vesk/lsp/client.h"
#include "vesk/lsp/uri.h"

namespace vesk::tool {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(LspTools, DescriptorsSchemasAndArgumentErrors) {
  auto symbols = lsp_symbols::factory();
  auto refs = lsp_references::factory();
  auto rename = lsp_rename::factory();
  auto diags = lsp_diagnostics::factory();
  EXPECT_EQ(symbols->name(), "lsp_symbols");
  EXPECT_EQ(refs->name(), "lsp_references");
  EXPECT_EQ(rename->name(), "lsp_rename");
  EXPECT_EQ(diags->name(), "lsp_diagnostics");
  EXPECT_TRUE(symbols->is_concurrency_safe());
  EXPECT_TRUE(refs->is_concurrency_safe());
  EXPECT_FALSE(rename->is_concurrency_safe());
  EXPECT_TRUE(diags->is_concurrency_safe());
  // Compares the whole dumped text, which is stable because nlohmann's json keeps object keys
  // sorted.
  EXPECT_EQ(
      symbols->input_schema().dump(),
      R"({"properties":{"file_path":{"description":"Path to the source file.","type":"string"}},"required":["file_path"],"type":"object"})");
  EXPECT_EQ(diags->input_schema(), symbols->input_schema());
  EXPECT_EQ(rename->input_schema()["required"],
            json({"file_path", "line", "character", "new_name"}));
  EXPECT_FALSE(refs->input_schema()["properties"]["file_path"].contains("description"));

  // No lsp.toml is written into this home, which is why the last case below finds no server for
  // a.c.
  testkit::TempHome home;
  testkit::TempDir dir;
  struct Case {
    const Tool* tool;
    json args;
    std::string error;
  };
  // A file_path of the wrong type is reported just like a missing one. The rename case with only a
  // file_path shows that new_name is checked before a server is looked for, as a.c has none here.
  const Case cases[] = {
      {symbols.get(), json::object(), "tool error [input]: missing field 'file_path'"},
      {refs.get(), {{"file_path", 3}}, "tool error [input]: missing field 'file_path'"},
      {rename.get(), json::object(), "tool error [input]: missing field 'file_path'"},
      {rename.get(), {{"file_path", "a.c"}}, "tool error [input]: missing field 'new_name'"},
      {diags.get(),
       {{"file_path", "a.c"}},
       "no LSP server for " + (fs::canonical(dir.path()) / "a.c").string()},
  };
  for (const Case& c : cases) {
    auto out = c.tool->call(c.args, fs::canonical(dir.path()), {});
    EXPECT_TRUE(out.is_error) << c.tool->name();
    EXPECT_EQ(out.content, c.error) << c.tool->name();
  }
  EXPECT_EQ(lsp_common::position_arg({{"line", 7}}, "line"), 7u);
  EXPECT_EQ(lsp_common::position_arg({{"line", 4294967297ull}}, "line"), 1u);
  for (json bad : {json("3"), json(-1), json(2.5), json(nullptr)}) {
    EXPECT_EQ(lsp_common::position_arg({{"line", bad}}, "line"), 0u) << bad;
  }
  EXPECT_EQ(lsp_common::position_arg(json::object(), "line"), 0u);
}

// The member order matters: root is computed from dir and log from root, and members are
// initialised in the order they are declared.
struct FakeWorkspace {
  testkit::TempHome home;
  testkit::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path log = root / "server.log";
  explicit FakeWorkspace(const std::string& mode) {
    const fs::path script = testkit::source_dir() / "vesk/lsp/testdata/fake_lsp.py";
    testkit::write_file(home.path() / ".vesk/lsp.toml",
                        "[servers.fake]\ncommand = \"/usr/bin/python3\"\nargs = [\"" +
                            script.string() + "\", \"" + mode + "\", \"" + log.string() +
                            "\"]\nextensions = { \".py\" = \"python\" }\n");
    testkit::write_file(root / "a.py", "x = 1\n");
  }
  // In JSON-RPC a notification has no id and a response has no method, so a line with both is a
  // request. The result is null if the log holds none.
  json last_request() const {
    std::ifstream in(log);
    json last;
    for (std::string line; std::getline(in, line);) {
      json m = json::parse(line);
      if (m.contains("id") && m.contains("method")) last = m;
    }
    return last;
  }
};

TEST(LspTools, ParamsResultsAndDiagnosticsAgainstTheScriptedServer) {
  // Set through a free function and so not tied to this test's scope; the last statement replaces
  // them with {} again.
  lsp::set_wait_bounds(
      {std::chrono::seconds(20), std::chrono::seconds(5), std::chrono::seconds(5)});
  {
    FakeWorkspace ws("diag15");
    // The line is a string on purpose: it must reach the server as 0, while the valid character 9
    // goes through unchanged.
    auto refs = lsp_references::factory()->call(
        {{"file_path", "a.py"}, {"line", "4"}, {"character", 9}}, ws.root, {});
    ASSERT_FALSE(refs.is_error) << refs.content;
    // Taken before the diagnostics call, which uses the same server and may add to the log.
    const json req = ws.last_request();
    EXPECT_EQ(req["params"], (json{{"context", {{"includeDeclaration", true}}},
                                   {"position", {{"character", 9}, {"line", 0}}},
                                   {"textDocument", {{"uri", lsp::file_uri(ws.root, "a.py")}}}}));
    // The server's answer comes back pretty-printed with sorted keys.
    EXPECT_EQ(refs.content, json::parse(refs.content).dump(2));
    auto d = lsp_diagnostics::factory()->call({{"file_path", "a.py"}}, ws.root, {});
    ASSERT_FALSE(d.is_error) << d.content;
    // The tool passes on whatever latest_diagnostics returns, so the limit of ten is applied
    // before the tool gets the list.
    EXPECT_EQ(json::parse(d.content).size(), 10u);
    EXPECT_EQ(json::parse(d.content)[0]["message"], "d 0");
  }
  {
    FakeWorkspace ws("silent_diagnostics");  // answers, never publishes
    auto d =
        lsp_diagnostics::factory()->call({{"file_path", (ws.root / "a.py").string()}}, ws.root, {});
    EXPECT_EQ(d, ToolOutput::ok("(no diagnostics)"));
    // Leaves out character, which the schema requires; the tool fills in 0 and the request is
    // still sent.
    auto rename = lsp_rename::factory()->call(
        {{"file_path", "a.py"}, {"line", 1}, {"new_name", "y"}}, ws.root, {});
    ASSERT_FALSE(rename.is_error) << rename.content;
    EXPECT_EQ(ws.last_request()["params"]["newName"], "y");
    EXPECT_EQ(testkit::read_file(ws.root / "a.py"), "x = 1\n");
  }
  {
    // A null result is not a failure and comes back as the JSON text itself.
    FakeWorkspace ws("null");
    EXPECT_EQ(lsp_symbols::factory()->call({{"file_path", "a.py"}}, ws.root, {}),
              ToolOutput::ok("null"));
  }
  {
    // The server's own error arrives as the request's text, without the "symbols task failed" that
    // marks a broken job.
    FakeWorkspace ws("error");
    EXPECT_EQ(lsp_symbols::factory()->call({{"file_path", "a.py"}}, ws.root, {}),
              ToolOutput::err("LSP error -32600: bad request"));
  }
  lsp::set_wait_bounds({});
}

}  // namespace
}  // namespace vesk::tool
