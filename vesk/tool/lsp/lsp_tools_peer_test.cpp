// The LSP tools against real language servers: clangd on a two-file C project through whole
// `vesk --json` turns, and pyright and typescript-language-server on their own fixtures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/lsp/uri.h"
#include "vesk/tool/lsp/lsp_tools.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testkit::anthropic_sse::text_round;
using testkit::anthropic_sse::tool_round;

const char* kMain = "#include \"util.h\"\n\nint main(void) { return add_numbers(1, 2); }\n";
const char* kUtilH = "int add_numbers(int a, int b);\nint twice(int a);\n";
const char* kUtil =
    "#include \"util.h\"\n\nint add_numbers(int a, int b) { return a + b; }\n\n"
    "int twice(int a) { return add_numbers(a, a); }\n";
// Initialising an int from a struct is the one error here, and clangd words it with "incompatible
// type".
const char* kBroken =
    "struct pair { int a, b; };\n\nint value(struct pair p) {\n  int x = p;\n"
    "  return x;\n}\n";
// Swaps the first error for another, an undeclared name, so that an answer about the rewritten
// file can be told from an answer about the old one.
const char* kBroken2 = "int value(void) {\n  return missing_name + 1;\n}\n";

// The C project with its compilation database and an lsp.toml naming clangd.
void write_c_project(const fs::path& home, const fs::path& root) {
  testkit::write_file(root / "main.c", kMain);
  testkit::write_file(root / "util.h", kUtilH);
  testkit::write_file(root / "util.c", kUtil);
  testkit::write_file(root / "broken.c", kBroken);
  // Each source file gets an entry whose relative name is resolved against "directory". The header
  // has none, since it is not compiled by itself.
  json db = json::array();
  for (const char* f : {"main.c", "util.c", "broken.c"}) {
    db.push_back({{"directory", root.string()},
                  {"file", (root / f).string()},
                  {"arguments", {"cc", "-c", f}}});
  }
  testkit::write_file(root / "compile_commands.json", db.dump(2));
  // The configuration belongs under the home folder, not the project. The first test hands that
  // folder to the child process as HOME; the second runs the tools in its own process under a
  // TempHome.
  testkit::write_file(home / ".vesk/lsp.toml",
                      "[servers.clangd]\ncommand = \"clangd\"\nargs = [\"--log=error\"]\n"
                      "extensions = { \".c\" = \"c\", \".h\" = \"c\" }\n");
}

// The status stays -1 when the program could not be run or gave no exit code. The results are the
// tool_result lines in the order they were printed, so a test can find a call's result by its
// index.
struct VeskRun {
  int status = -1;
  std::string out, err;
  std::vector<json> results;
};

// Runs one whole turn of the built program against the scripted peer and collects what it printed.
// A failed start is not reported here; the caller sees it as status -1.
VeskRun run_vesk(const fs::path& home, const fs::path& cwd, testkit::ScriptedPeer& peer) {
  VeskRun r;
  fs::path program = fs::path(QETA_BINARY_DIR) / "vesk";
  rt::Command cmd;
  cmd.argv = {program.string(), "-p",     "anthropic", "-m",
              "claude-test",    "--json", "--prompt",  "look at the code"};
  cmd.cwd = cwd;
  // These variables are listed without a value, so that the provider, model and keys of the shell
  // running the tests do not decide the outcome. The ones the run depends on are given below.
  for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "OLLAMA_HOST", "OPENAI_API_KEY",
                        "VESK_PROVIDER", "VESK_DEV", "VESK_SEARCH_BACKEND"})
    cmd.env.emplace_back(v, std::nullopt);
  cmd.env.emplace_back("HOME", home.string());
  cmd.env.emplace_back("ANTHROPIC_API_KEY", "test-key");
  // Points the provider at the scripted peer, so the replies queued by the test drive the turn and
  // the key can be any text.
  cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer.url(""));
  // One limit for the whole turn, including the language server's start and all the tool calls.
  cmd.timeout = std::chrono::seconds(240);
  auto ran = rt::run(cmd);
  if (!ran) return r;
  r.status = ran->status.code.value_or(-1);
  r.out = ran->out;
  r.err = ran->err;
  // Reads the output line by line. Parsing with exceptions off turns a line that is not JSON into
  // a discarded value, which is no object and is skipped. A last line without a newline still
  // counts: find gives npos, substr cuts the huge length down to the end of the text, and the loop
  // then stops.
  for (std::size_t pos = 0; pos < r.out.size();) {
    std::size_t nl = r.out.find('\n', pos);
    json line = json::parse(r.out.substr(pos, nl - pos), nullptr, false);
    if (line.is_object() && line["type"] == "tool_result") r.results.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return r;
}

// Takes the names at the top level only, without going into "children". LSP allows two shapes for
// a symbol list, and both have a "name" there. An entry without one adds an empty string, so the
// positions still match.
std::vector<std::string> names_of(const json& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) out.push_back(s.value("name", ""));
  return out;
}

// A case-sensitive search for a piece of the message, so the tests depend on a few words of a
// server's wording and not on the full sentence.
bool mentions(const json& diags, const std::string& word) {
  for (const auto& d : diags) {
    if (d.value("message", "").find(word) != std::string::npos) return true;
  }
  return false;
}

TEST(LspToolsClangd, SymbolsReferencesRenameDiagnosticsThroughTheProgram) {
  // A machine without clangd skips the test, while the Node servers further down are required and
  // their absence is a failure.
  if (!rt::run(rt::Command{.argv = {"clangd", "--version"}})) GTEST_SKIP() << "no clangd";
  fs::path program = fs::path(QETA_BINARY_DIR) / "vesk";
  if (!fs::exists(program)) GTEST_SKIP() << "the vesk program is not built";
  testkit::TempDir home("vesk-home");
  testkit::TempDir work("vesk-cproj");
  // The temporary folder may be reached through a symbolic link. The URIs that come back are
  // compared with ones built from root, so root has to be the resolved path.
  const fs::path root = fs::canonical(work.path());
  write_c_project(home.path(), root);

  // The standing answer closes the turn whenever the engine asks once more.
  testkit::ScriptedPeer peer(testkit::Reply::sse(text_round("In summary, the code was read.")));
  // Opening main.c first puts its call site into clangd's index of open files.
  peer.push_reply(testkit::Reply::sse(tool_round("t1", "lsp_symbols", {{"file_path", "main.c"}})));
  // Opens util.c as well, the file whose symbols are checked and where the next two calls point.
  peer.push_reply(testkit::Reply::sse(tool_round("t2", "lsp_symbols", {{"file_path", "util.c"}})));
  peer.push_reply(testkit::Reply::sse(tool_round(
      "t3", "lsp_references", {{"file_path", "util.c"}, {"line", 2}, {"character", 6}})));
  // Uses the same position as the references call. The new name is short and occurs nowhere in the
  // sources, so finding it in the answer proves that it came from the edits.
  peer.push_reply(testkit::Reply::sse(
      tool_round("t4", "lsp_rename",
                 {{"file_path", "util.c"}, {"line", 2}, {"character", 6}, {"new_name", "sum"}})));
  peer.push_reply(
      testkit::Reply::sse(tool_round("t5", "lsp_diagnostics", {{"file_path", "broken.c"}})));
  // Rewrites the broken file between two diagnostics calls, within the same run and so with the
  // server already started. The file exists, hence the overwrite flag.
  peer.push_reply(testkit::Reply::sse(tool_round(
      "t6", "write", {{"path", "broken.c"}, {"content", kBroken2}, {"overwrite", true}})));
  peer.push_reply(
      testkit::Reply::sse(tool_round("t7", "lsp_diagnostics", {{"file_path", "broken.c"}})));

  VeskRun r = run_vesk(home.path(), root, peer);
  ASSERT_EQ(r.status, 0) << r.out << r.err << peer.requests().size()
                         << " requests, last: " << peer.requests().back().body.substr(0, 3000);
  // The checks below index into the results, so the count must be right before they run. Call t1
  // is results[0] and t7 is results[6]; the write in between takes index 5.
  ASSERT_EQ(r.results.size(), 7u) << r.out << r.err;
  for (const auto& res : r.results) EXPECT_FALSE(res["is_error"].get<bool>()) << res;

  const json util_symbols = json::parse(r.results[1]["tool_output"].get<std::string>());
  const auto names = names_of(util_symbols);
  EXPECT_NE(std::find(names.begin(), names.end(), "add_numbers"), names.end()) << util_symbols;
  EXPECT_NE(std::find(names.begin(), names.end(), "twice"), names.end()) << util_symbols;

  const json refs = json::parse(r.results[2]["tool_output"].get<std::string>());
  // The call in main.c is the reference that matters: the definition and the use in util.c could
  // be found without looking beyond the file that was asked about.
  bool in_main = false;
  for (const auto& loc : refs) in_main |= loc["uri"] == lsp::file_uri(root, "main.c");
  EXPECT_TRUE(in_main) << refs;

  const std::string rename_text = r.results[3]["tool_output"];
  const json edit = json::parse(rename_text);
  // LSP lets a server send its edits in either of these two forms, so the test accepts both.
  EXPECT_TRUE(edit.contains("changes") || edit.contains("documentChanges")) << edit;
  EXPECT_NE(rename_text.find("\"sum\""), std::string::npos);
  // Pretty-printed: two-space indentation.
  EXPECT_EQ(rename_text.substr(0, 5), "{\n  \"");
  // The rename only describes its edits, so all three sources must still hold their first text.
  EXPECT_EQ(testkit::read_file(root / "main.c"), kMain);
  EXPECT_EQ(testkit::read_file(root / "util.c"), kUtil);
  EXPECT_EQ(testkit::read_file(root / "util.h"), kUtilH);

  const std::string first = r.results[4]["tool_output"];
  // Has to be ruled out first, since this text is not JSON and the parse would throw.
  ASSERT_NE(first, "(no diagnostics)");
  const json first_diags = json::parse(first);
  EXPECT_TRUE(mentions(first_diags, "incompatible type")) << first;
  const std::string second = r.results[6]["tool_output"];
  ASSERT_NE(second, "(no diagnostics)");
  const json second_diags = json::parse(second);
  EXPECT_TRUE(mentions(second_diags, "missing_name")) << second;
  // The old error must be gone as well as the new one present; otherwise a set left over from
  // before the write could pass.
  EXPECT_FALSE(mentions(second_diags, "incompatible type")) << second;
}

// Asked twice about a file that did not change, clangd publishes nothing new: the second answer
// is the errors it published first, at once, not "(no diagnostics)" after the wait.
TEST(LspToolsClangd, AnUnchangedBrokenFileKeepsItsErrors) {
  if (!rt::run(rt::Command{.argv = {"clangd", "--version"}})) GTEST_SKIP() << "no clangd";
  testkit::TempHome home;
  testkit::TempDir work("vesk-cdiag");
  const fs::path root = fs::canonical(work.path());
  write_c_project(home.path(), root);
  // Each call gets a new tool object, so what lets the second one answer without a new publication
  // is kept outside the tools.
  auto first = lsp_diagnostics::factory()->call({{"file_path", "broken.c"}}, root, {});
  ASSERT_FALSE(first.is_error) << first.content;
  ASSERT_NE(first.content, "(no diagnostics)");
  EXPECT_TRUE(mentions(json::parse(first.content), "incompatible type")) << first.content;
  // Only the second call is timed, because the first includes the start of clangd and its first
  // pass over the file.
  const auto t0 = std::chrono::steady_clock::now();
  auto second = lsp_diagnostics::factory()->call({{"file_path", "broken.c"}}, root, {});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second.is_error) << second.content;
  EXPECT_EQ(second.content, first.content);
  EXPECT_LT(took, std::chrono::seconds(1));
}

// --- pyright and typescript-language-server, straight through the tools -----------------------

fs::path ref_bin(const char* name) {
  return testkit::source_dir() / "tests/ref/node_modules/.bin" / name;
}

// One server with two small files: good must list the names in symbols, and bad must give a
// diagnostic whose message holds diag_word. The label names the server in lsp.toml and appears in
// the failure messages.
struct ServerCase {
  const char* label;
  const char* bin;
  const char* ext;
  const char* language;
  const char* good;
  const char* bad;
  std::vector<std::string> symbols;
  const char* diag_word;
};

TEST(LspToolsNode, SymbolsAndDiagnosticsWithPyrightAndTypeScript) {
  // Both bad files put a string where a number is declared, which each type checker rejects. The
  // export line in the TypeScript one makes it a module, so its constant does not land in the
  // global scope.
  const ServerCase cases[] = {
      {"pyright",
       "pyright-langserver",
       ".py",
       "python",
       "def greet(name):\n    return 'hi ' + name\n\nclass Greeter:\n    pass\n",
       "def f() -> int:\n    return 'text'\n",
       {"greet", "Greeter"},
       "int"},
      {"typescript",
       "typescript-language-server",
       ".ts",
       "typescript",
       "export function greet(name: string): string {\n  return 'hi ' + name;\n}\n"
       "export class Greeter {}\n",
       "const n: number = 'text';\nexport {};\n",
       {"greet", "Greeter"},
       "string"},
  };
  for (const ServerCase& c : cases) {
    const fs::path bin = ref_bin(c.bin);
    // A missing server fails the test but does not end it, so the other server is still tried. The
    // ASSERT checks further down differ: they leave the whole test at once.
    if (!fs::exists(bin)) {
      ADD_FAILURE() << c.label << ": " << bin << " is not installed (scripts/ref.sh)";
      continue;
    }
    // Each round gets its own home and project, so a single server is configured and no files from
    // the other language lie about.
    testkit::TempHome home;
    testkit::TempDir work(std::string("lsp-") + c.label);
    const fs::path root = fs::canonical(work.path());
    testkit::write_file(root / (std::string("good") + c.ext), c.good);
    testkit::write_file(root / (std::string("bad") + c.ext), c.bad);
    // The extension is wrapped in a std::string because == on two C strings compares their
    // addresses, not their text.
    if (std::string(c.ext) == ".ts") {
      testkit::write_file(root / "tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n");
    }
    // In a fmt format string a doubled brace prints as one, so the last line comes out as
    // extensions = { ".py" = "python" }.
    testkit::write_file(home.path() / ".vesk/lsp.toml",
                        fmt::format("[servers.{}]\ncommand = \"{}\"\nargs = [\"--stdio\"]\n"
                                    "extensions = {{ \"{}\" = \"{}\" }}\n",
                                    c.label, bin.string(), c.ext, c.language));
    auto symbols =
        lsp_symbols::factory()->call({{"file_path", std::string("good") + c.ext}}, root, {});
    ASSERT_FALSE(symbols.is_error) << c.label << ": " << symbols.content;
    const auto names = names_of(json::parse(symbols.content));
    for (const auto& want : c.symbols) {
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end())
          << c.label << ": " << symbols.content;
    }
    auto diags =
        lsp_diagnostics::factory()->call({{"file_path", std::string("bad") + c.ext}}, root, {});
    ASSERT_FALSE(diags.is_error) << c.label << ": " << diags.content;
    ASSERT_NE(diags.content, "(no diagnostics)") << c.label;
    EXPECT_TRUE(mentions(json::parse(diags.content), c.diag_word))
        << c.label << ": " << diags.content;
  }
}

}  // namespace
}  // namespace vesk::tool

namespace vesk::tool {
namespace {

// pyright renames across the workspace only when told the workspace folder (with `rootUri`
// alone it never looks at the other files): a function used in a second file is renamed in both.
TEST(LspToolsNode, PyrightRenamesAcrossFiles) {
  const fs::path bin = ref_bin("pyright-langserver");
  ASSERT_TRUE(fs::exists(bin)) << bin << " is not installed (scripts/ref.sh)";
  testkit::TempHome home;
  testkit::TempDir work("lsp-pyrename");
  const fs::path root = fs::canonical(work.path());
  testkit::write_file(root / "lib.py", "def compute_total(x):\n    return x + 1\n");
  testkit::write_file(root / "app.py",
                      "from lib import compute_total\n\nprint(compute_total(2))\n");
  testkit::write_file(home.path() / ".vesk/lsp.toml",
                      fmt::format("[servers.pyright]\ncommand = \"{}\"\nargs = [\"--stdio\"]\n"
                                  "extensions = {{ \".py\" = \"python\" }}\n",
                                  bin.string()));
  // pyright reads the workspace folder's files in the background; once it has checked the
  // file it was asked about, it knows the other file too.
  auto checked = lsp_diagnostics::factory()->call({{"file_path", "lib.py"}}, root, {});
  ASSERT_FALSE(checked.is_error) << checked.content;
  auto renamed = lsp_rename::factory()->call(
      {{"file_path", "lib.py"}, {"line", 0}, {"character", 4}, {"new_name", "grand_total"}}, root,
      {});
  ASSERT_FALSE(renamed.is_error) << renamed.content;
  const json edit = json::parse(renamed.content);
  // A set, because a file may have several edits, or stand in both forms of the answer, and still
  // counts once.
  std::set<std::string> files;
  if (edit.contains("changes")) {
    for (const auto& [uri, edits] : edit["changes"].items()) files.insert(uri);
  }
  if (edit.contains("documentChanges")) {
    for (const auto& c : edit["documentChanges"]) files.insert(c["textDocument"]["uri"]);
  }
  // An exact comparison: app.py must be there, and no file besides these two may be touched.
  EXPECT_EQ(files,
            (std::set<std::string>{lsp::file_uri(root, "lib.py"), lsp::file_uri(root, "app.py")}))
      << renamed.content;
  EXPECT_NE(renamed.content.find("grand_total"), std::string::npos);
}

}  // namespace
}  // namespace vesk::tool
