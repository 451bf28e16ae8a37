// The dovk subcommand against a stand-in tool (no real one is available): the eight reports as
// text and TOML, each TOML form read back by Python's tomllib, the runner's lookup, deadline and
// failures, and the argument handling.
#include "vesk/dovk/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/dovk/functions/functions.h"
#include "vesk/util/rt/process.h"

namespace vesk::dovk {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the dovk subcommand and the functions beneath it against a Python script that takes the
// tool's place. SetUp copies the script into a temporary home, points DOVK_BIN at it and moves the
// process into an empty work directory. Tests then call run or ok for the output and argv_log for
// the command lines the script received. Environment variables and the working directory are
// shared by the whole process, so tests in this fixture cannot run side by side in one process.
class DovkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures_ = testkit::source_dir() / "vesk/dovk/cli/testdata";
    tool_ = home_.path() / "tool/dovk";
    fs::create_directories(tool_.parent_path());
    fs::copy_file(fixtures_ / "dovk_standin.py", tool_);
    // The copy is started directly as a program, so it needs the execute bit.
    fs::permissions(tool_, fs::perms::owner_all);
    ::setenv("DOVK_BIN", tool_.c_str(), 1);
    ::setenv("DOVK_FIXTURES", fixtures_.c_str(), 1);
    ::setenv("DOVK_ARGV_LOG", (home_.path() / "argv.log").c_str(), 1);
    // Saved before the move so that TearDown can go back.
    old_cwd_ = fs::current_path();
    fs::current_path(work_.path());
  }
  // Leaves the work directory before the fixture's members, work_ among them, are destroyed.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Calls the subcommand in this process with a string stream as output.
  Result<std::string> run(std::vector<std::string> args) {
    std::ostringstream out;
    auto r = cli::run::run(args, out);
    if (!r) {
      // A failing command must not have written part of a report, so this is checked for every
      // failure that goes through here.
      EXPECT_EQ(out.str(), "");
      return fail(std::move(r.error()));
    }
    return out.str();
  }
  std::string ok(std::vector<std::string> args) {
    auto r = run(args);
    // The message after << is evaluated only when the expectation fails, so error() is not touched
    // on success. A failure is recorded and the test goes on with an empty string.
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : "";
  }
  // Reading also deletes the log, so each call returns only the tool runs since the previous one.
  // An empty string means the tool was not started.
  std::string argv_log() {
    const fs::path p = home_.path() / "argv.log";
    std::string s = fs::exists(p) ? testkit::read_file(p) : "";
    fs::remove(p);
    return s;
  }
  // The TOML text as Debian's Python reads it, written back as compact JSON.
  std::string tomllib_json(const std::string& toml) {
    const fs::path p = home_.path() / "report.toml";
    testkit::write_file(p, toml);
    int status = 0;
    std::string out = testkit::run_shell(
        "/usr/bin/python3 -c 'import json,sys,tomllib; "
        "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")),separators=(\",\",\":\"),"
        "ensure_ascii=False))' " +
            testkit::shell_quote(p.string()),
        &status);
    // A non-zero status means Python could not read the TOML; what it printed is added to the
    // message.
    EXPECT_EQ(status, 0) << out;
    // Drops the newline that Python's print adds, so the result compares equal to to_json output.
    if (!out.empty()) out.pop_back();
    return out;
  }

  testkit::TempHome home_;
  testkit::TempDir work_;
  // These guards are built with the fixture, before SetUp overwrites the variables, so each is
  // handed the value from outside the test.
  testkit::ScopedEnv bin_{"DOVK_BIN", std::getenv("DOVK_BIN")};
  testkit::ScopedEnv fx_{"DOVK_FIXTURES", std::getenv("DOVK_FIXTURES")};
  testkit::ScopedEnv log_{"DOVK_ARGV_LOG", std::getenv("DOVK_ARGV_LOG")};
  // With no value in this variable, dovk_timeout uses its default of 30 seconds.
  testkit::ScopedEnv timeout_{"VESK_DOVK_TIMEOUT_SECS", nullptr};
  fs::path fixtures_, tool_, old_cwd_;
};

// Gives the JSON expected for a fixture by parsing it as T directly, without running the tool. It
// has the plain function signature that the json_of_fixture pointer needs.
template <class T>
std::string fixture_json(const fs::path& file) {
  auto r = functions::parse_toml<T>(testkit::read_file(file));
  EXPECT_TRUE(r) << r.error().display();
  return r ? *functions::to_json(*r) : "";
}

TEST_F(DovkTest, EightReportsAsTextAndTomlReadBackByTomllib) {
  // Each row holds the arguments, the fixture's name, the expected text, the JSON maker for its
  // report type and the command line the tool should see. The argv column shows that the tool is
  // asked for TOML even when the user wants text.
  struct Case {
    std::vector<std::string> args;
    std::string fixture;
    std::string text;
    std::string (*json_of_fixture)(const fs::path&);
    std::string argv;
  } cases[] = {
      {{"status"},
       "status",
       "A src/new.rs\nM src/lib.rs\nD old.txt\nR moved.txt\n? Other.txt",
       fixture_json<types::StatusReport>,
       "status --format toml"},
      {{"verify"},
       "verify",
       "Objects: 120 total, 118 valid, 2 corrupt. Reachable: 100, Orphans: 20",
       fixture_json<types::VerifyReport>,
       "verify --format toml"},
      {{"diff"},
       "diff",
       "1 files changed, +3 -0\nA src/a.rs\n? b.txt",
       fixture_json<types::DiffReport>,
       "diff --format toml"},
      {{"log"},
       "log",
       "0123456789ab  ann  first save\nshort  bo  two\nlines\na\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "  cy  positional",
       fixture_json<types::LogReport>,
       "log --format toml"},
      {{"snapshot"},
       "snapshot",
       "Saved as fedcba987654 (2 files)",
       fixture_json<types::SnapshotReport>,
       "snapshot --format toml"},
      {{"tag"},
       "tag",
       "v1.0  0123456789ab\nshort  abc",
       fixture_json<types::TagReport>,
       "tag --format toml"},
      {{"branch"},
       "branch",
       "  dev\n* main\n  Main\n* main",
       fixture_json<types::BranchReport>,
       "branch --format toml"},
      {{"restore", "snap1"},
       "restore-snap1",
       "create  new.txt\nmodify  changed.txt\nremove  gone.txt",
       fixture_json<types::RestorePlan>,
       "restore snap1 --format toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(ok(c.args), c.text + "\n");
    // Checked before the second run, so the log holds just the one from the text form.
    EXPECT_EQ(argv_log(), c.argv + "\n");
    std::vector<std::string> toml_args = c.args;
    toml_args.insert(toml_args.end(), {"--format", "toml"});
    const std::string toml = ok(toml_args);
    // Called only to empty the log, so that the next row starts clean.
    argv_log();
    ASSERT_THAT(toml, ::testing::EndsWith("\n"));
    // The record read from the tool's output, not its text: ignored keys gone, defaults there.
    EXPECT_EQ(tomllib_json(toml), c.json_of_fixture(fixtures_ / (c.fixture + ".toml")));
  }
}

TEST_F(DovkTest, TomlLayoutOfListsAndOptionalKeys) {
  // The text of this same report in the test above follows changed_files: src/new.rs is in both
  // the added and modified lists and shows as A, and Other.txt shows as ? because the added list
  // has other.txt and case matters. In TOML, a list of one stays on its line and longer ones take
  // a line per item. The last blank line comes from the newline that run adds after the rendered
  // text.
  EXPECT_EQ(ok({"status", "--format=toml"}),
            "repository_root = \"/srv/project\"\nbranch = \"main\"\nchanged_files = [\n"
            "    \"src/new.rs\",\n    \"src/lib.rs\",\n    \"old.txt\",\n    \"moved.txt\",\n"
            "    \"Other.txt\",\n]\nadded_files = [\n    \"src/new.rs\",\n    \"other.txt\",\n]\n"
            "modified_files = [\n    \"src/lib.rs\",\n    \"src/new.rs\",\n]\n"
            "deleted_files = [\"old.txt\"]\nrenamed_files = [\"moved.txt\"]\n\n");
  // An empty document is valid and yields the defaults: saved is true, counts are 0 and lists are
  // empty. The identifier with no value shows as ? in the text and has no key in the TOML or JSON.
  auto empty = functions::parse_toml<types::SnapshotReport>("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text(), "Saved as ? (0 files)");
  EXPECT_EQ(*empty->render(true),
            "saved = true\nrepository_root = \"\"\nbranch = \"\"\nchanged_files = []\n"
            "added_files = []\nmodified_files = []\ndeleted_files = []\nrenamed_files = []\n"
            "object_count = 0\nbytes_added = 0\nbytes_reused = 0\nverification_status = \"\"\n"
            "transaction_id = \"\"\n");
  EXPECT_EQ(*functions::to_json(*empty),
            "{\"saved\":true,\"repository_root\":\"\",\"branch\":\"\",\"changed_files\":[],"
            "\"added_files\":[],\"modified_files\":[],\"deleted_files\":[],\"renamed_files\":[],"
            "\"object_count\":0,\"bytes_added\":0,\"bytes_reused\":0,\"verification_status\":\"\","
            "\"transaction_id\":\"\"}");
  EXPECT_EQ(*functions::parse_toml<types::TagReport>("")->render(true), "tags = []\n");
  EXPECT_EQ(*functions::parse_toml<types::DiffReport>("")->render(false), "0 files changed, +0 -0");
  EXPECT_EQ(functions::parse_toml<types::SnapshotReport>("saved = false\nbranch = \"dev\"")->text(),
            "Nothing to save on dev: no changes.");
  // Entries come from changed_files alone, so a path found only in added_files does not count as a
  // change.
  EXPECT_EQ(functions::parse_toml<types::StatusReport>("added_files = [\"a\"]")->text(),
            "Nothing changed.");
  // Files listed as unchanged give a restore nothing to do.
  EXPECT_EQ(functions::parse_toml<types::RestorePlan>("unchanged = [\"a\"]")->text(),
            "Nothing to restore");
  EXPECT_EQ(functions::parse_toml<types::LogReport>("")->text(), "(no saves)");
  // A format value other than toml selects plain text and is still removed from the arguments.
  EXPECT_EQ(ok({"tag", "--format", "text"}), "v1.0  0123456789ab\nshort  abc\n");
}

// Wrong types and broken syntax must give an error that names the struct or key at fault.
TEST_F(DovkTest, ReadingFailuresTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"tags = [\"v1\"]", "struct TagEntry"},
      {"entries = [3]", "struct DiffEntry"},
      {"corrupt = -1", "corrupt"},
      {"changed_files = \"a\"", "changed_files"},
      {"files_changed = 1.5", "files_changed"},
      {"x = [", ""},
  };
  // Each document is wrong for a different report type, so the first five are checked by index,
  // each with its own T.
  EXPECT_THAT(functions::parse_toml<types::TagReport>(cases[0].first).error().display(),
              HasSubstr(cases[0].second));
  EXPECT_THAT(functions::parse_toml<types::DiffReport>(cases[1].first).error().display(),
              HasSubstr(cases[1].second));
  EXPECT_THAT(functions::parse_toml<types::VerifyReport>(cases[2].first).error().display(),
              HasSubstr(cases[2].second));
  EXPECT_THAT(functions::parse_toml<types::StatusReport>(cases[3].first).error().display(),
              HasSubstr(cases[3].second));
  EXPECT_THAT(functions::parse_toml<types::DiffReport>(cases[4].first).error().display(),
              HasSubstr(cases[4].second));
  // Read as a log report, some of these documents may parse, as unknown keys are ignored. Only the
  // wording is checked, and only for those that fail.
  for (const auto& [doc, _] : cases) {
    auto r = functions::parse_report_json("log", doc);
    if (!r) {
      EXPECT_THAT(r.error().display(), StartsWith("dovk output is not the expected TOML: "));
    }
  }
  // Broken syntax has to fail whatever the report type.
  EXPECT_FALSE(functions::parse_report_json("log", "x = ["));
  EXPECT_EQ(functions::parse_report_json("nope", "").error().display(),
            "no typed dovk report for 'nope'");
  // Keys that the document leaves out still appear in the JSON with their defaults.
  EXPECT_EQ(*functions::parse_report_json("branch", "current = \"a\""),
            "{\"current\":\"a\",\"branches\":[]}");
  // The name is refused before the tool is started.
  EXPECT_EQ(functions::query_json(work_.path(), "nope").error().display(),
            "unknown dovk query 'nope'");
  // JSON carries the full 40-character hash, while the text form of the same tag shows the first
  // 12.
  EXPECT_EQ(*functions::query_json(work_.path(), "tag"),
            "{\"tags\":[{\"name\":\"v1.0\",\"hash\":\"0123456789abcdef0123456789abcdef01234567\"},"
            "{\"name\":\"short\",\"hash\":\"abc\"}]}");
}

TEST_F(DovkTest, TakeFormatTable) {
  using V = std::vector<std::string>;
  // The rows cover both spellings at either end of the line. The value is case-sensitive, so TOML
  // means plain text, and a later option overrides an earlier one. A --format swallows the
  // argument after it, even --force. A longer word such as --formatx is an ordinary argument, and
  // empty strings are kept.
  struct Case {
    V in;
    bool toml;
    V rest;
  } cases[] = {
      {{"status", "--format", "toml"}, true, {"status"}},
      {{"--format", "toml", "status"}, true, {"status"}},
      {{"status", "--format=toml"}, true, {"status"}},
      {{"status", "--format", "TOML"}, false, {"status"}},
      {{"status", "--format=TOML"}, false, {"status"}},
      {{"status", "--format"}, false, {"status"}},
      {{"status", "--format", "toml", "--format", "text"}, false, {"status"}},
      {{"restore", "id", "--format", "--force"}, false, {"restore", "id"}},
      {{"", "a", "--formatx"}, false, {"", "a", "--formatx"}},
      {{}, false, {}},
  };
  // The printed input identifies the row when one fails.
  for (const auto& c : cases) {
    auto [toml, rest] = cli::args::take_format(c.in);
    EXPECT_EQ(toml, c.toml) << testing::PrintToString(c.in);
    EXPECT_EQ(rest, c.rest) << testing::PrintToString(c.in);
  }
}

TEST_F(DovkTest, ArgumentsReachTheTool) {
  const std::string usage = cli::run::kUsage;
  // An empty command line and a restore without an id both answer with the usage text.
  EXPECT_EQ(run({}).error().display(), usage);
  EXPECT_EQ(run({"restore"}).error().display(), usage);
  // Subcommand names are matched with case.
  EXPECT_EQ(run({"Status"}).error().display(), "unknown `vesk dovk` subcommand 'Status'. " + usage);
  // None of the three calls above may have reached the tool.
  EXPECT_EQ(argv_log(), "");

  ok({"snapshot", "fix", "the", "bug"});
  // The words are joined with spaces into one message, which follows -m.
  EXPECT_EQ(argv_log(), "snapshot --format toml -m fix the bug\n");
  // status ignores further arguments and does not pass them on.
  ok({"status", "extra", "words"});
  EXPECT_EQ(argv_log(), "status --format toml\n");
  // The limit is applied to the tool's answer: 1 keeps the first of the three entries and 0 leaves
  // none.
  EXPECT_EQ(ok({"log", "1"}), "0123456789ab  ann  first save\n");
  EXPECT_EQ(ok({"log", "0"}), "(no saves)\n");
  // Counts that do not parse fall back to 20, more than the fixture holds, so its last entry, with
  // the message "positional", is still there.
  for (const char* n : {"-1", "word", "+"}) EXPECT_THAT(ok({"log", n}), HasSubstr("positional"));
  // A leading plus sign is accepted, so +2 keeps two entries; the second message has a line break
  // of its own.
  EXPECT_EQ(ok({"log", "+2"}), "0123456789ab  ann  first save\nshort  bo  two\nlines\n");
  // Empties the log of the runs above before the restore checks.
  argv_log();

  // Forced restores apply only a plan that changes something.
  ok({"restore", "snap1", "--force"});
  // A forced restore takes two runs: a preview that returns the plan, then the one that applies
  // it.
  EXPECT_EQ(argv_log(), "restore snap1 --format toml\nrestore snap1 --force\n");
  // The plan for "same" has no work, so the preview is the only run even with --force.
  EXPECT_EQ(ok({"restore", "same", "--force"}), "Nothing to restore\n");
  EXPECT_EQ(argv_log(), "restore same --format toml\n");
  // Here --force is taken as the value of --format, so only the preview runs.
  ok({"restore", "snap1", "--format", "--force"});
  EXPECT_EQ(argv_log(), "restore snap1 --format toml\n");
  // With no other argument, --force itself becomes the id, and the preview fails on it before
  // anything is applied.
  auto self = run({"restore", "--force"});
  EXPECT_EQ(argv_log(), "restore --force --format toml\n");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().display(), "dovk restore --force failed: snapshot not found: --force");
}

TEST_F(DovkTest, RestorePreviewFailures) {
  // The tool's own error text is carried into the message after the command.
  EXPECT_EQ(run({"restore", "nope"}).error().display(),
            "dovk restore nope failed: snapshot not found: nope");
  // Nothing but white space from a refusing preview is no empty plan.
  EXPECT_EQ(run({"restore", "blank", "--force"}).error().display(),
            "dovk restore blank failed: working tree is locked");
  // One run for each call: after a failed preview there is no forced run, though the second call
  // asked for one.
  EXPECT_EQ(argv_log(), "restore nope --format toml\nrestore blank --format toml\n");
  EXPECT_EQ(ok({"restore", "partial"}), "create  new.txt\nmodify  changed.txt\nremove  gone.txt\n");
  testkit::ScopedEnv failing("DOVK_FAIL", " ");
  // The message ends right after the colon because run_raw trims the error text, which leaves
  // nothing here.
  EXPECT_EQ(run({"status"}).error().display(), "dovk status --format toml failed: ");
  // The message names the id without flags, which shows that the preview failed and the forced run
  // was not reached.
  EXPECT_EQ(run({"restore", "snap1", "--force"}).error().display(), "dovk restore snap1 failed: ");
}

TEST_F(DovkTest, DeadlineStopsOnlyReadOnlyCommands) {
  using functions::dovk_timeout;
  // Values that are not a whole unsigned number give 30. The last one is above the 64-bit maximum
  // of 18446744073709551615 and also falls back, while 0 is kept as a deadline of zero.
  const std::pair<const char*, long> values[] = {
      {"", 30},    {"word", 30}, {"-1", 30}, {"+", 30},
      {"1.5", 30}, {"+7", 7},    {"0", 0},   {"99999999999999999999", 30}};
  for (const auto& [v, secs] : values) {
    testkit::ScopedEnv e("VESK_DOVK_TIMEOUT_SECS", v);
    EXPECT_EQ(dovk_timeout({"status"}), std::chrono::seconds(secs)) << v;
  }
  EXPECT_EQ(dovk_timeout({"verify"}), std::chrono::seconds(30));
  // Commands outside the four read-only names have no deadline, so they are not stopped halfway.
  // The comparison is exact, so "Status" has none either.
  for (const char* c : {"snapshot", "restore", "branch", "tag", "Status"}) {
    EXPECT_EQ(dovk_timeout({c}), std::nullopt) << c;
  }
  EXPECT_EQ(dovk_timeout({}), std::nullopt);

  // The tool is told to sleep for 60 seconds against a deadline of 1, so the call can end early
  // only by the timeout.
  testkit::ScopedEnv secs("VESK_DOVK_TIMEOUT_SECS", "1");
  testkit::ScopedEnv sleep("DOVK_SLEEP", "60");
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"status"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "dovk status --format toml: timed out after 1s");
  EXPECT_GE(took, std::chrono::seconds(1));
  // Well under the 60-second sleep, yet with plenty of room for a slow machine: the call must not
  // wait for the tool to finish by itself.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(DovkTest, ToolLookupOrder) {
  using functions::dovk_bin;
  // SetUp's DOVK_BIN comes before the other places.
  EXPECT_EQ(dovk_bin(), tool_);
  {
    // A non-empty DOVK_BIN is used without a check that it exists; the failure appears only when
    // the program is started.
    testkit::ScopedEnv missing("DOVK_BIN", "/nonexistent/dovk");
    EXPECT_EQ(dovk_bin(), "/nonexistent/dovk");
    EXPECT_THAT(run({"tag"}).error().display(),
                StartsWith("cannot run dovk at /nonexistent/dovk: "));
  }
  // An empty value counts as not set. The temporary home has no .local/bin/dovk yet, so the bare
  // name is left for the PATH search.
  testkit::ScopedEnv empty("DOVK_BIN", "");
  EXPECT_EQ(dovk_bin(), "dovk");
  const fs::path on_path = home_.path() / "path-bin";
  fs::create_directories(on_path);
  fs::copy_file(tool_, on_path / "dovk");
  // With the new directory first on PATH, the bare name finds the copy made there.
  testkit::ScopedEnv path("PATH", (on_path.string() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(ok({"tag"}), "v1.0  0123456789ab\nshort  abc\n");
  fs::create_directories(home_.path() / ".local/bin");
  fs::copy_file(tool_, home_.path() / ".local/bin/dovk");
  // The copy under the home directory now wins, although the one on PATH is still there.
  EXPECT_EQ(dovk_bin(), home_.path() / ".local/bin/dovk");
  EXPECT_EQ(ok({"branch"}), "  dev\n* main\n  Main\n* main\n");
}

// The subcommand as the program runs it: reports on standard output, failures as "error: ..."
// on standard error with exit status 1.
TEST_F(DovkTest, ThroughTheProgram) {
  const fs::path vesk = fs::path(QETA_BINARY_DIR) / "vesk";
  // The test needs the built binary, so it is skipped, not failed, where that does not exist.
  if (!fs::exists(vesk)) GTEST_SKIP() << "the program is not built";
  // Starts the real program with the dovk subcommand in the work directory. If it cannot be run,
  // the expectation fails and an empty Output is returned, so the checks below can still execute.
  auto run_vesk = [&](std::vector<std::string> args) {
    rt::Command cmd;
    cmd.argv = {vesk.string(), "dovk"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = work_.path();
    // Keeps a hanging program from blocking the test run for good.
    cmd.timeout = std::chrono::seconds(60);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r);
    return r ? *r : rt::Output{};
  };
  auto branch = run_vesk({"branch"});
  EXPECT_EQ(branch.status.code, 0) << branch.err;
  EXPECT_EQ(branch.out, "  dev\n* main\n  Main\n* main\n");
  auto tag = run_vesk({"tag", "--format", "toml"});
  // Each table ends with a blank line, and the last newline is again the one added by run.
  EXPECT_EQ(tag.out,
            "[[tags]]\nname = \"v1.0\"\nhash = \"0123456789abcdef0123456789abcdef01234567\"\n\n"
            "[[tags]]\nname = \"short\"\nhash = \"abc\"\n\n");
  auto unknown = run_vesk({"restore", "nope"});
  EXPECT_EQ(unknown.status.code, 1);
  // A failure leaves standard output empty, so a script reading it never sees part of a report.
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "error: dovk restore nope failed: snapshot not found: nope\n");
  // No subcommand at all is an error as well, not a help request with status 0.
  auto usage = run_vesk({});
  EXPECT_EQ(usage.status.code, 1);
  EXPECT_EQ(usage.err, std::string("error: ") + cli::run::kUsage + "\n");
}

TEST_F(DovkTest, ShortIdentifiers) {
  // A 40-character hash is cut to 12, and one of exactly 12 is kept as it is.
  EXPECT_EQ(functions::short_(std::string(40, 'f')), std::string(12, 'f'));
  EXPECT_EQ(functions::short_("0123456789ab"), "0123456789ab");
  // "é" takes two bytes, so this is 13 bytes long and byte 12 falls inside the last character; the
  // text is kept whole.
  EXPECT_EQ(functions::short_("a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  // Seven of them make 14 bytes, and byte 12 is a character boundary, so the cut leaves six.
  EXPECT_EQ(functions::short_("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace vesk::dovk
