// Patches made by git and diff(1) on a fixture repository, applied once by a one-shot
// `vesk --json` turn (a scripted model calls apply_patch) and once by GNU patch on a copy: the
// trees agree (and with `git apply` for a patch with git's extended headers). Where this
// tool's rules differ from GNU patch (ties of duplicate context) the tool's own result is
// checked.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::apply_patch {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::string run_ok(std::vector<std::string> argv, const fs::path& cwd, bool allow_fail = false) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  cmd.cwd = cwd;
  cmd.env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  cmd.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  cmd.timeout = std::chrono::seconds(60);
  auto r = rt::run(cmd);
  EXPECT_TRUE(r) << cmd.argv[0];
  if (!r) return "";
  if (!allow_fail) {
    EXPECT_EQ(r->status.code, 0) << cmd.argv[0] << ": " << r->out << r->err;
  }
  return r->out;
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The permission bits, beside the bytes, of every file.
  auto with_mode = [](const fs::path& p) {
    const auto bits = static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
    return fmt::format("{:o} ", bits) + testkit::read_file(p);
  };
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = with_mode(*it);
  }
  return out;
}

// One scripted turn of the built program: the model sends `patch` to apply_patch in `cwd`.
json vesk_apply(const fs::path& home, const fs::path& cwd, const std::string& patch) {
  testkit::ScriptedPeer peer;
  peer.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::tool_round("t1", "apply_patch", {{"patch", patch}})));
  peer.push_reply(
      testkit::Reply::sse(testkit::anthropic_sse::text_round("In summary, the patch is applied.")));
  rt::Command cmd;
  cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
              "-p",
              "anthropic",
              "-m",
              "claude-test",
              "--json",
              "--prompt",
              "apply the patch"};
  cmd.cwd = cwd;
  for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "OLLAMA_HOST", "OPENAI_API_KEY",
                        "VESK_PROVIDER", "VESK_DEV"})
    cmd.env.emplace_back(v, std::nullopt);
  cmd.env.emplace_back("HOME", home.string());
  cmd.env.emplace_back("ANTHROPIC_API_KEY", "test-key");
  cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer.url(""));
  cmd.timeout = std::chrono::seconds(60);
  auto ran = rt::run(cmd);
  if (!ran || ran->status.code != 0) return {{"error", ran ? ran->out + ran->err : "no run"}};
  for (std::size_t pos = 0; pos < ran->out.size();) {
    std::size_t nl = ran->out.find('\n', pos);
    json line = json::parse(ran->out.substr(pos, nl - pos), nullptr, false);
    if (line.is_object() && line["type"] == "tool_result") return line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return {{"error", ran->out}};
}

class PatchPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(QETA_BINARY_DIR) / "vesk")) GTEST_SKIP() << "vesk is not built";
    repo = fs::canonical(repo_dir.path());
    run_ok({"git", "init", "-q"}, repo);
    // A function pattern that matches nothing: hunk headers carry no heading.
    run_ok({"git", "config", "diff.plain.xfuncname", "x^"}, repo);
    testkit::write_file(repo / ".gitattributes", "* diff=plain\n");
  }
  void commit() {
    run_ok({"git", "add", "-A"}, repo);
    run_ok({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "base",
            "--allow-empty"},
           repo);
  }
  // Copies of the repository's work tree, without .git.
  void copy_to(const fs::path& dst) {
    fs::remove_all(dst);
    fs::create_directories(dst);
    for (const auto& [rel, content] : tree(repo)) testkit::write_file(dst / rel, content);
  }

  testkit::TempHome home;
  testkit::TempDir repo_dir, vesk_dir, gnu_dir;
  fs::path repo;
};

std::string numbered(int from, int to, const std::string& tag = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += tag + " " + std::to_string(i) + "\n";
  return s;
}

TEST_F(PatchPeers, GitAndDiffPatchesAgreeWithGnuPatch) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> base;     // committed
    std::map<std::string, std::string> changed;  // the work tree the patch is made from
    std::map<std::string, std::string> target;   // the tree the patch is applied to (else base)
    std::vector<std::string> diff;               // the command that makes the patch
    const char* strip;
  };
  const std::string big = numbered(1, 60);
  auto edit = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::vector<Row> rows = {
      {"update with offsets",
       {{"src/m.txt", big}},
       {{"src/m.txt", edit(big, "line 30\n", "line thirty\n")}},
       {{"src/m.txt", numbered(1, 5, "extra") + big}},
       {"git", "diff", "--cached"},
       "-p1"},
      {"several hunks in one file",
       {{"m.txt", big}},
       {{"m.txt", edit(edit(edit(big, "line 3\n", "line three\n"), "line 30\n", ""), "line 59\n",
                       "line 59\nline 59.5\n")}},
       {},
       {"git", "diff", "--cached"},
       "-p1"},
      {"creation in a new directory",
       {{"keep.txt", "k\n"}},
       {{"keep.txt", "k\n"}, {"new/dir/f.txt", "fresh\nfile\n"}},
       {},
       {"git", "diff", "--cached"},
       "-p1"},
      {"deletion",
       {{"gone.txt", "a\nb\n"}, {"keep.txt", "k\n"}},
       {{"keep.txt", "k\n"}},
       {},
       {"git", "diff", "--cached"},
       "-p1"},
      {"two files",
       {{"a.txt", "1\n2\n3\n"}, {"sub/c.txt", "x\ny\n"}},
       {{"a.txt", "1\ntwo\n3\n"}, {"sub/c.txt", "x\ny\nz\n"}},
       {},
       {"git", "diff", "--cached"},
       "-p1"},
      {"headers without prefixes",
       {{"p.txt", "alpha\nbeta\n"}},
       {{"p.txt", "alpha\nBETA\n"}},
       {},
       {"git", "diff", "--cached", "--no-prefix"},
       "-p0"},
      {"diff -u with labels",
       {{"u.txt", "one\ntwo\nthree\n"}},
       {{"u.txt", "one\n2\nthree\n"}},
       {},
       {},
       "-p1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& e : fs::directory_iterator(repo))
      if (e.path().filename() != ".git" && e.path().filename() != ".gitattributes")
        fs::remove_all(e.path());
    for (const auto& [p, c] : r.base) testkit::write_file(repo / p, c);
    commit();
    for (const auto& [p, c] : r.base) fs::remove(repo / p);
    for (const auto& [p, c] : r.changed) testkit::write_file(repo / p, c);
    std::string patch;
    if (r.diff.empty()) {
      const auto& [p, c] = *r.changed.begin();
      testkit::write_file(repo / "old.tmp", r.base.begin()->second);
      patch = run_ok({"diff", "-u", "--label", "a/" + p, "--label", "b/" + p, "old.tmp", p}, repo,
                     true);
      fs::remove(repo / "old.tmp");
    } else {
      run_ok({"git", "add", "-A"}, repo);
      patch = run_ok(r.diff, repo);
    }
    ASSERT_FALSE(patch.empty());
    EXPECT_EQ(patch.find("@@ line"), std::string::npos) << patch;
    // Both appliers start from the same tree.
    std::map<std::string, std::string> start = r.target.empty() ? r.base : r.target;
    for (const fs::path& d : {vesk_dir.path(), gnu_dir.path()}) {
      fs::remove_all(d);
      fs::create_directories(d);
      for (const auto& [p, c] : start) testkit::write_file(d / p, c);
    }
    const fs::path vcwd = fs::canonical(vesk_dir.path());
    json result = vesk_apply(home.path(), vcwd, patch);
    ASSERT_FALSE(result.contains("error")) << result;
    EXPECT_FALSE(result["is_error"].get<bool>()) << result;
    testkit::write_file(repo_dir.path() / "change.diff", patch);
    run_ok({"patch", "-s", "--no-backup-if-mismatch", r.strip, "--fuzz=0", "-i",
            (repo_dir.path() / "change.diff").string()},
           gnu_dir.path());
    EXPECT_EQ(tree(vcwd), tree(gnu_dir.path()));
  }
  // Every update left its backup in the private home.
  EXPECT_GE(std::distance(fs::directory_iterator(home.path() / ".vesk/backups"),
                          fs::directory_iterator()),
            6);
}

const std::string kBlock = "p\nq\nr\nk\ns\nt\nu\n";
const std::string kChanged = "p\nq\nr\nK\ns\nt\nu\n";

// Where the rules differ from GNU patch, the tool's result.
TEST_F(PatchPeers, WhereTheRulesDifferFromGnuPatch) {
  const fs::path cwd = fs::canonical(vesk_dir.path());
  struct Row {
    const char* name;
    std::string before, after;  // committed, then changed (patch made from these)
    std::string target;         // the file the patch meets
    std::string want;           // the tool's result
  } rows[] = {
      // The context stands at two places equally far from the stated line (index 10): at 2
      // and at 18. The earlier wins; GNU patch tries the later one first.
      {"tie of duplicate context", numbered(1, 10) + kBlock + numbered(1, 10, "m"),
       numbered(1, 10) + kChanged + numbered(1, 10, "m"),
       numbered(1, 2) + kBlock + numbered(1, 9, "z") + kBlock + numbered(1, 3, "m"),
       numbered(1, 2) + kChanged + numbered(1, 9, "z") + kBlock + numbered(1, 3, "m")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testkit::write_file(repo / "f.txt", r.before);
    commit();
    testkit::write_file(repo / "f.txt", r.after);
    std::string patch = run_ok({"git", "diff"}, repo);
    testkit::write_file(cwd / "f.txt", r.target);
    testkit::write_file(gnu_dir.path() / "f.txt", r.target);
    json result = vesk_apply(home.path(), cwd, patch);
    ASSERT_FALSE(result.contains("error")) << result;
    ASSERT_FALSE(result["is_error"].get<bool>()) << result << patch;
    const std::string& want = r.want;
    EXPECT_EQ(testkit::read_file(cwd / "f.txt"), want);
    testkit::write_file(repo_dir.path() / "change.diff", patch);
    run_ok({"patch", "-s", "--no-backup-if-mismatch", "-p1", "-i",
            (repo_dir.path() / "change.diff").string()},
           gnu_dir.path(), true);
    EXPECT_NE(testkit::read_file(gnu_dir.path() / "f.txt"), want) << "GNU patch agrees";
  }
}

// A change of seven files as git writes it with its defaults (function headings after "@@",
// rename detection, "\ No newline at end of file"), applied by the tool and by `git apply` to
// two copies of the base tree: the trees agree.
TEST_F(PatchPeers, RealGitDiffOfSevenFilesAgreesWithGitApply) {
  testkit::write_file(repo / ".gitattributes", "");
  std::string calc = "#include <stdio.h>\n\nint add(int a, int b) {\n";
  for (int i = 1; i <= 8; ++i)
    calc += "  int t" + std::to_string(i) + " = a + " + std::to_string(i) + ";\n";
  calc += "  return a + b;\n}\n\nint sub(int a, int b) {\n" + numbered(1, 8, "  // step") +
          "  return a - b;\n}\n";
  const std::string py =
      "def f(x):\n\treturn x\n\n\ndef g(y):\n" + numbered(1, 9, "    # g") + "    return y * 2\n";
  const std::string moved = numbered(1, 40, "moved");
  const std::map<std::string, std::string> base = {
      {"src/calc.c", calc},
      {"tool.py", py},
      {"gone.txt", "remove me\nentirely\n"},
      {"docs/old_name.md", moved},
      {"tail.txt", "first\nsecond\nlast\n"},
      {"keep.txt", "unchanged\n"},
  };
  for (const auto& [p, c] : base) testkit::write_file(repo / p, c);
  commit();
  auto edit = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  testkit::write_file(repo / "src/calc.c", edit(edit(calc, "return a + b;", "return b + a;"),
                                                "return a - b;", "return -(b - a);"));
  testkit::write_file(repo / "tool.py", edit(py, "return y * 2", "return y * 3"));
  fs::remove(repo / "gone.txt");
  fs::create_directories(repo / "docs/new");
  fs::rename(repo / "docs/old_name.md", repo / "docs/new/name.md");
  testkit::write_file(repo / "tail.txt", "first\nsecond\nLAST");
  testkit::write_file(repo / "fresh/made.txt", "a new file\nwith two lines\n");
  testkit::write_file(repo / "fresh/empty.txt", "");
  run_ok({"git", "add", "-A"}, repo);
  const std::string patch = run_ok({"git", "diff", "--cached", "-M"}, repo);
  // The patch has what this test is about.
  for (const char* part : {" @@ int add(int a, int b)",
                           " @@ def g(y):", "rename from docs/old_name.md", "similarity index 100%",
                           "\\ No newline at end of file", "deleted file mode", "new file mode"})
    EXPECT_NE(patch.find(part), std::string::npos) << part << "\n" << patch;

  for (const fs::path& d : {vesk_dir.path(), gnu_dir.path()}) {
    fs::remove_all(d);
    fs::create_directories(d);
    for (const auto& [p, c] : base) testkit::write_file(d / p, c);
  }
  const fs::path vcwd = fs::canonical(vesk_dir.path());
  json result = vesk_apply(home.path(), vcwd, patch);
  ASSERT_FALSE(result.contains("error")) << result;
  EXPECT_FALSE(result["is_error"].get<bool>()) << result;
  EXPECT_NE(
      result["tool_output"].get<std::string>().find("Rename(docs/old_name.md -> docs/new/name.md)"),
      std::string::npos)
      << result;
  testkit::write_file(repo_dir.path() / "change.diff", patch);
  run_ok({"git", "apply", (repo_dir.path() / "change.diff").string()}, gnu_dir.path());
  const auto by_git = tree(gnu_dir.path());
  EXPECT_EQ(by_git.at("tail.txt"), "644 first\nsecond\nLAST");
  EXPECT_EQ(by_git.count("docs/old_name.md"), 0u);
  EXPECT_EQ(tree(vcwd), by_git);
}

// A real `git diff` of a CRLF file changed in one line, a script made executable without a line
// changed, and a CRLF file that becomes executable with a line added: the tool leaves the tree
// `git apply` leaves, bytes and permission bits alike.
TEST_F(PatchPeers, LineEndsAndModesFromARealGitDiffAgreeWithGitApply) {
  testkit::write_file(repo / ".gitattributes", "");
  const std::map<std::string, std::string> base = {
      {"win.txt", "alpha\r\nbeta\r\ngamma\r\nrow 1\r\nrow 2\r\nrow 3\r\nrow 4\r\n"},
      {"run.sh", "#!/bin/sh\necho hi\n"},
      {"both.bat", "@echo off\r\necho one\r\n"},
  };
  for (const auto& [p, c] : base) testkit::write_file(repo / p, c);
  commit();
  std::string win = base.at("win.txt");
  win.replace(win.find("beta"), 4, "BETA");
  testkit::write_file(repo / "win.txt", win);
  fs::permissions(repo / "run.sh", fs::perms::owner_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  testkit::write_file(repo / "both.bat", "@echo off\r\necho one\r\necho two\r\n");
  fs::permissions(repo / "both.bat", fs::perms::owner_exec, fs::perm_options::add);
  run_ok({"git", "add", "-A"}, repo);
  const std::string patch = run_ok({"git", "diff", "--cached"}, repo);
  for (const char* part : {"old mode 100644", "new mode 100755", "+BETA\r\n", "+echo two\r\n"})
    EXPECT_NE(patch.find(part), std::string::npos) << part << "\n" << patch;

  const mode_t mask = ::umask(022);
  for (const fs::path& d : {vesk_dir.path(), gnu_dir.path()}) {
    fs::remove_all(d);
    fs::create_directories(d);
    for (const auto& [p, c] : base) testkit::write_file(d / p, c);
  }
  const fs::path vcwd = fs::canonical(vesk_dir.path());
  json result = vesk_apply(home.path(), vcwd, patch);
  ASSERT_FALSE(result.contains("error")) << result;
  EXPECT_FALSE(result["is_error"].get<bool>()) << result;
  const std::string report = result["tool_output"].get<std::string>();
  EXPECT_NE(report.find("Update(run.sh, mode 100755)"), std::string::npos) << report;
  testkit::write_file(repo_dir.path() / "change.diff", patch);
  run_ok({"git", "apply", (repo_dir.path() / "change.diff").string()}, gnu_dir.path());
  ::umask(mask);
  const auto by_git = tree(gnu_dir.path());
  EXPECT_EQ(by_git.at("win.txt"), "644 " + win);
  EXPECT_EQ(by_git.at("run.sh"), "755 " + base.at("run.sh"));
  EXPECT_EQ(tree(vcwd), by_git);

  // A mode this tool cannot give a file is said, not passed over.
  json link = vesk_apply(home.path(), vcwd,
                         "diff --git a/run.sh b/run.sh\nold mode 100755\nnew mode 120000\n");
  ASSERT_FALSE(link.contains("error")) << link;
  EXPECT_NE(link["tool_output"].get<std::string>().find(
                "Update(run.sh, mode 120000 not applied: not a regular file's mode)"),
            std::string::npos)
      << link;
}

}  // namespace
}  // namespace vesk::tool::apply_patch
