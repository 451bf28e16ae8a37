// The built program with a tree of skill roots: the catalogue the model receives in its system
// prompt, the description cache across runs, and the switch that leaves the catalogue out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::skills {
namespace {
namespace fs = std::filesystem;

// The description goes into frontmatter, so "Do it." is body text and should not turn up as a
// description.
void skill(const fs::path& root, const std::string& name, const std::string& desc) {
  testkit::write_file(root / name / "SKILL.md", "---\ndescription: " + desc + "\n---\nDo it.\n");
}

// Gives each test its own home directory with skills at several depths, and runs the built program
// in it to the end. The expected catalogue in kCatalog depends on the exact skills created in
// SetUp, so the two must change together.
class CatalogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `tmpl` holds
    // the real name afterwards.
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "skills-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolving links gives HOME and the working directory of the program the same spelling.
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    fs::create_directories(home() / "bin");
    testkit::write_file(home() / "bin/claude", "#!/bin/sh\nexit 0\n");
    ::chmod((home() / "bin/claude").c_str(), 0755);
    skill(project() / ".vesk/skills", "review", "Reviews code");
    skill(project() / ".vesk/skills", "Zed", "Last one");
    skill(home() / "a/.agents/skills", "lint", "Lints");
    // A second "review", two directory levels above the project's own. The deeper root is listed
    // first, so this description must lose.
    skill(home() / "a/.agents/skills", "review", "Shallower review");
    skill(home() / ".vesk/vesk-skills", "mine", "My own");
    skill(home() / ".claude/skills", "helper", "Helps");
    skill(home() / ".codex/skills", "cx", "Codex skill");
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a failed SetUp, when `base_` may still be empty.
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return home() / "a/b/c"; }

  struct Run {
    std::string system;  // the system prompt of the first request, its texts joined
    std::string err;
    int status = -1;
  };
  // Starts a new peer for each call, so the first recorded request belongs to this run. `env` is
  // added after the fixed variables. If the program cannot be run, the status stays -1 and the
  // caller's assertion fails.
  Run run(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    testkit::ScriptedPeer peer(testkit::Reply::sse(testkit::anthropic_sse::text_round("ok", "m")));
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
                "--json",
                "-p",
                "anthropic",
                "-m",
                "m",
                "--prompt",
                "hi"};
    cmd.cwd = project();
    // Starting from an empty environment keeps the developer's own keys and settings out of the
    // test.
    cmd.clear_env = true;
    cmd.env = {{"HOME", home().string()},
               {"PATH", (home() / "bin").string() + ":/usr/bin:/bin"},
               {"ANTHROPIC_API_KEY", "k"},
               {"ANTHROPIC_BASE_URL", peer.url("")}};
    for (auto& e : env) cmd.env.push_back(std::move(e));
    cmd.timeout = std::chrono::seconds(90);
    auto r = rt::run(cmd);
    Run out;
    if (!r) return out;
    out.err = r->err;
    out.status = r->status.code.value_or(-1);
    const auto reqs = peer.requests();
    if (reqs.empty()) return out;
    // Exceptions are switched off: a malformed body gives a discarded value, which contains no
    // "system", and the prompt stays empty.
    const auto body = nlohmann::json::parse(reqs[0].body, nullptr, false);
    const auto& sys = body.contains("system") ? body["system"] : nlohmann::json();
    // The system prompt may be sent as one string or as a list of text blocks; both end up in the
    // same field.
    if (sys.is_string()) out.system = sys.get<std::string>();
    if (sys.is_array())
      for (const auto& b : sys) out.system += b.value("text", "") + "\n";
    return out;
  }

  fs::path base_;
};

// The order ignores case: by bytes "Zed" would come before "lint". Skills of a delegate root are
// counted and named on the last line instead of getting lines of their own.
const std::string kCatalog =
    "Available skills (type /<name> to invoke):\n"
    "  /lint — Lints\n"
    "  /mine — My own\n"
    "  /review — Reviews code\n"
    "  /Zed — Last one\n"
    "  + 1 delegate skills: helper";

TEST_F(CatalogRun, SystemPromptHoldsTheCatalogueAndTheCacheCarriesOver) {
  const Run first = run();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.system.find(kCatalog), std::string::npos) << first.system;
  EXPECT_EQ(first.system.find("Shallower review"), std::string::npos);
  EXPECT_EQ(first.system.find("/cx"), std::string::npos);
  // Once, and plain: standard error is not a terminal.
  const std::string skip =
      "skip delegate " + (home() / ".codex/skills").string() + ": `codex` not in PATH\n";
  const std::size_t at = first.err.find(skip);
  EXPECT_NE(at, std::string::npos) << first.err;
  EXPECT_EQ(first.err.find(skip, at + 1), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find('\x1b'), std::string::npos) << first.err;
  // One table per registered skill, as Python's own reader sees the file.
  const std::string tables = testkit::run_shell(
      "/usr/bin/python3 -c 'import sys,tomllib\n"
      "d=tomllib.load(open(sys.argv[1],\"rb\"))\n"
      "print(\" \".join(k+\"=\"+d[k][\"description\"] for k in sorted(d)))' " +
      testkit::shell_quote((home() / ".vesk/skills-cache.toml").string()));
  // Python sorts by code point, so "Zed" leads here although it comes last among the catalogue's
  // own skills. The delegate's "helper" is cached as well.
  EXPECT_EQ(tables, "Zed=Last one helper=Helps lint=Lints mine=My own review=Reviews code\n");
  // Rewritten but given its old time: the cached text stays. Touched: read again.
  const fs::path md = project() / ".vesk/skills/review/SKILL.md";
  const std::string q = testkit::shell_quote(md.string());
  // The copy made with -p holds the old time while the redirection changes it, and `touch -r` then
  // puts it back. The new text has no frontmatter, so its first line becomes the description once
  // it is read.
  testkit::run_shell("cp -p " + q + " " + q + ".ref && printf 'Fresh text\\n' > " + q +
                     " && touch -r " + q + ".ref " + q);
  const Run second = run();
  EXPECT_NE(second.system.find("  /review — Reviews code\n"), std::string::npos) << second.system;
  // The new time is earlier than the cached one, so this also shows that any difference counts,
  // not just a later time.
  testkit::run_shell("touch -d '2001-02-03' " + q);
  const Run third = run();
  EXPECT_NE(third.system.find("  /review — Fresh text\n"), std::string::npos) << third.system;
}

// Numbers from 1000 to 1299 give names of equal length, and each catalogue line takes 35 bytes.
// The 300 lines come to 10500 bytes, more than the limit of 8000, so some must be left out.
TEST_F(CatalogRun, ManySkillsStayWithinTheBudgetAndTheSwitchLeavesThemOut) {
  for (int i = 0; i < 300; ++i)
    skill(home() / ".vesk/vesk-skills", "many" + std::to_string(1000 + i), "A skill numbered so");
  const Run r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto start = r.system.find("Available skills (type /<name> to invoke):");
  ASSERT_NE(start, std::string::npos) << r.system;
  const auto omitted = r.system.find(" skills omitted — catalog size limit)", start);
  ASSERT_NE(omitted, std::string::npos) << r.system;
  const auto delegate_line = r.system.find("\n  + 1 delegate skills: helper", start);
  ASSERT_NE(delegate_line, std::string::npos);
  std::size_t budget = 0;
  // Adds up the bytes of the lines without their line feeds: "ab" and "cd" count 4. It stops at
  // the line feed before the delegate line, which is therefore not part of the sum.
  for (std::size_t at = start; at < delegate_line;) {
    const std::size_t nl = std::min(r.system.find('\n', at), delegate_line);
    budget += nl - at;
    at = nl + 1;
  }
  EXPECT_LE(budget, 8000u);
  // The lower bound shows that the space is used: a gap of 100 bytes would have held two more
  // lines of 35.
  EXPECT_GT(budget, 7900u);
  const Run off = run({{"VESK_DISABLE_TOOLS", "1"}});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.system.find("Available skills"), std::string::npos) << off.system;
}

}  // namespace
}  // namespace vesk::skills
