/*
 * Exercises evaluation stage by stage: reading task sets, pulling code out of an answer, running
 * it as a Python script, scoring, gating a candidate run against a reference, and writing the
 * report. The stages are tested apart, with runs and gate results mostly built by hand, so a fault
 * in one does not show up as a failure in the next. The RunPasses fixture starts real scripts and
 * points TMPDIR at a directory of its own, which lets its tests inspect what a run leaves behind.
 * Refusals are checked by their message text, because these functions return errors as plain
 * strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/eval/extract.h"
#include "vesk/eval/gate.h"
#include "vesk/eval/report.h"
#include "vesk/eval/run_task.h"
#include "vesk/eval/run_types.h"
#include "vesk/eval/score.h"
#include "vesk/eval/task.h"
#include "vesk/util/plain_text.h"

namespace vesk::eval {
namespace {

namespace fs = std::filesystem;

// ---- set files ----

TEST(EvalSetRead, ReadsTasksInOrderAndIgnoresUnknownKeys) {
  // The keys `extra` and `more` belong to no field, one at the top level and one inside a task, so
  // both levels must skip what they do not know.
  auto set = EvalSet::from_toml(R"t(name = "s"
version = "3"
extra = 1
task = [ { id = "a", prompt = "p", entry_point = "f", test = "assert f()", more = true } ]
)t");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->name, "s");
  EXPECT_EQ(set->version, "3");
  ASSERT_EQ(set->task.size(), 1u);
  EXPECT_EQ(set->task[0].id, "a");
  EXPECT_EQ(set->task[0].entry_point, "f");
  EXPECT_EQ(set->task[0].test, "assert f()");

  // An empty list is a valid set; leaving the key out altogether is refused, as the next test
  // shows.
  auto empty = EvalSet::from_toml("name = \"e\"\nversion = \"1\"\ntask = []\n");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->task.empty());
}

TEST(EvalSetRead, RefusesBadDocuments) {
  // Each document is paired with the key its error must mention: a version given as an integer, a
  // missing task list, a duplicate name, and a task without entry_point. The last document is
  // broken syntax, where only the message prefix matters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name = \"s\"\nversion = 1\ntask = []\n", "version"},
      {"name = \"s\"\nversion = \"1\"\n", "task"},
      {"name = \"s\"\nname = \"t\"\nversion = \"1\"\ntask = []\n", "name"},
      {"name = \"s\"\nversion = \"1\"\n[[task]]\nid = \"a\"\nprompt = \"p\"\ntest = \"t\"\n",
       "entry_point"},
      {"name = \"s\" version", ""},
  };
  for (const auto& [text, names] : cases) {
    auto set = EvalSet::from_toml(text);
    // ASSERT rather than EXPECT, since the lines below call error(), which is undefined on an
    // expected that holds a value.
    ASSERT_FALSE(set.has_value()) << text;
    EXPECT_TRUE(set.error().starts_with("eval set parse error: ")) << set.error();
    EXPECT_NE(set.error().find(names), std::string::npos) << set.error();
  }
}

TEST(EvalSetBuiltin, IsTheFiveTasksOfVersionOne) {
  // Pins the built-in tasks word for word. Scores are comparable only between runs of the same set
  // and version, so a changed prompt or assertion has to show up here.
  const EvalSet set = builtin_set();
  EXPECT_EQ(set.name, "humaneval-mini");
  EXPECT_EQ(set.version, "1");
  struct Want {
    const char* id;
    const char* entry;
    const char* prompt;
    const char* test;
  };
  const std::vector<Want> want = {
      {"add", "add", "Write a Python function `add(a, b)` that returns the sum of a and b.",
       "assert add(2, 3) == 5\nassert add(-1, 1) == 0\nassert add(0, 0) == 0\n"},
      {"is_even", "is_even", "Write a Python function `is_even(n)` returning True iff n is even.",
       "assert is_even(4) is True\nassert is_even(7) is False\nassert is_even(0) is True\n"},
      {"reverse", "reverse_string",
       "Write a Python function `reverse_string(s)` returning the string reversed.",
       "assert reverse_string(\"abc\") == \"cba\"\nassert reverse_string(\"\") == \"\"\n"
       "assert reverse_string(\"a\") == \"a\"\n"},
      {"fib", "fib",
       "Write a Python function `fib(n)` returning the n-th Fibonacci number (fib(0)=0, fib(1)=1).",
       "assert fib(0) == 0\nassert fib(1) == 1\nassert fib(10) == 55\n"},
      {"max_of", "max_of",
       "Write a Python function `max_of(xs)` returning the largest element of a non-empty list.",
       "assert max_of([1, 5, 3]) == 5\nassert max_of([-2, -9, -1]) == -1\n"
       "assert max_of([42]) == 42\n"},
  };
  // Must stop the test on a mismatch, because the loop below uses the same index for both vectors.
  ASSERT_EQ(set.task.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(set.task[i].id, want[i].id);
    EXPECT_EQ(set.task[i].entry_point, want[i].entry);
    EXPECT_EQ(set.task[i].prompt, want[i].prompt);
    EXPECT_EQ(set.task[i].test, want[i].test);
  }
  // Four comment lines open the text; each task lists id, entry_point, prompt, test.
  const std::string_view text = builtin_set_text();
  // Cuts the text just before the first key, so the line count and the "# " check see the header
  // comments alone.
  const std::string_view comments = text.substr(0, text.find("name = "));
  EXPECT_EQ(std::count(comments.begin(), comments.end(), '\n'), 4);
  for (const auto line : util::split_lines(comments)) EXPECT_TRUE(line.starts_with("# ")) << line;
  const std::size_t a = text.find("id = \"add\"");
  ASSERT_NE(a, std::string_view::npos);
  // Compares offsets to prove the key order. A missing entry_point gives npos, the largest value,
  // which passes this comparison but fails the next one, where it stands on the left.
  EXPECT_LT(a, text.find("entry_point = \"add\""));
  EXPECT_LT(text.find("entry_point = \"add\""),
            text.find("prompt = \"Write a Python function `add"));
  EXPECT_NE(text.find("test = \"\"\"\nassert add(2, 3) == 5\n"), std::string_view::npos);
}

TEST(EvalSetBuiltin, IsStandardToml) {
  testkit::TempDir dir("eval-set");
  testkit::write_file(dir.path() / "set.toml", std::string(builtin_set_text()));
  // Reads the text through the test kit's converter instead of EvalSet, so the built-in set is
  // also proved readable as plain TOML. The expected JSON lists the keys in the order in which
  // they stand in the file.
  const std::string json = testkit::tomllib_json(dir.path() / "set.toml");
  EXPECT_TRUE(
      json.starts_with("{\"name\": \"humaneval-mini\", \"version\": \"1\", \"task\": [{\"id\": "
                       "\"add\", \"entry_point\": \"add\", \"prompt\": "))
      << json;
  EXPECT_NE(json.find("\"test\": \"assert add(2, 3) == 5\\nassert add(-1, 1) == 0\\nassert add(0, "
                      "0) == 0\\n\"}"),
            std::string::npos)
      << json;
}

// ---- extraction ----

TEST(ExtractCode, TakesTheFirstFencedBlock) {
  // The cases cover the edges of the cut. "```print(1)```" has no newline after the fence, so no
  // tag line is dropped. The `py` block is never closed and runs to the end of the answer, keeping
  // the indentation of its first line. Of two blocks only the first counts, and a blank line after
  // the opening fence survives because just the end is trimmed. The last answer has no fence and
  // is surrounded by a no-break space and an ideographic space, which are trimmed as Unicode white
  // space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Here it is:\n```python\ndef f():\n    return 1\n```\nThat's all.",
       "def f():\n    return 1"},
      {"  \n def f(): pass \n\t", "def f(): pass"},
      {"", ""},
      {"```print(1)```", "print(1)"},
      {"text\n```py\n  x = 1\ny = 2\n\n  \n", "  x = 1\ny = 2"},
      {"```\na = 1\n```\n```\nb = 2\n```", "a = 1"},
      {"```\n\n    indented()  \n\n```", "\n    indented()"},
      {"\u00a0 code \u3000", "code"},
  };
  for (const auto& [answer, code] : cases) {
    EXPECT_EQ(extract::extract_code(answer), code) << answer;
  }
}

// ---- running answers ----

class RunPasses : public ::testing::Test {
 protected:
  // The order of these members matters: env takes its value from tmp, so tmp is built first, and
  // since members are destroyed in reverse, env goes before the directory it names.
  testkit::TempDir tmp{"eval-run"};
  testkit::ScopedEnv env{"TMPDIR", tmp.path().c_str()};
};

TEST_F(RunPasses, GoodAnswersPassTheBuiltinSetAndBadOnesFail) {
  const EvalSet set = builtin_set();
  // The answers differ in form on purpose: fenced with a tag, bare code, and a fence between
  // sentences. The prose around the third is not Python, so it passes only if the code is
  // extracted before the run.
  const std::vector<std::string> good = {
      "```python\ndef add(a, b):\n    return a + b\n```",
      "def is_even(n):\n    return n % 2 == 0",
      "Sure.\n```\ndef reverse_string(s):\n    return s[::-1]\n```\nDone.",
      "```python\ndef fib(n):\n    a, b = 0, 1\n    for _ in range(n):\n        a, b = b, a + b\n"
      "    return a\n```",
      "```python\ndef max_of(xs):\n    return max(xs)\n```",
  };
  // Each answer fails for its own reason. add gives 2 - 3 = -1 instead of 5; is_even returns 1,
  // and `1 is True` is false in Python; reverse_string leaves "abc" as it is; fib returns 10 where
  // 55 is wanted, though it is right for 0 and 1; the last is not Python at all.
  const std::vector<std::string> bad = {
      "def add(a, b):\n    return a - b",     "def is_even(n):\n    return 1 if n % 2 == 0 else 0",
      "def reverse_string(s):\n    return s", "def fib(n):\n    return n",
      "I cannot write that function.",
  };
  for (std::size_t i = 0; i < set.task.size(); ++i) {
    EXPECT_TRUE(run_task::run_passes(set.task[i], good[i], "good")) << set.task[i].id;
    EXPECT_FALSE(run_task::run_passes(set.task[i], bad[i], "bad")) << set.task[i].id;
  }
  EXPECT_FALSE(run_task::run_passes(set.task[0], "", "empty"));
  // Passing and failing runs alike must have removed their script and its directory by now.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(RunPasses, ScriptIsPrivateAndInputIsEmpty) {
  // The task's test code is itself the probe: it runs inside the script and inspects its own file,
  // so a failed assertion there makes run_passes return false.
  EvalTask task;
  task.id = "probe";
  // Expects mode 0600 on the script, 0700 on its directory, and a file name built from the task id
  // and the label: `probe` and `L1` give vesk-eval-probe-L1.py. Standard input must be at its end,
  // or read() would wait or return text. The final print shows that output on standard error does
  // not fail a run.
  task.test =
      "import os, stat, sys\n"
      "st = os.stat(__file__)\n"
      "assert stat.S_IMODE(st.st_mode) == 0o600, oct(st.st_mode)\n"
      "d = os.path.dirname(os.path.abspath(__file__))\n"
      "assert stat.S_IMODE(os.stat(d).st_mode) == 0o700\n"
      "assert os.path.basename(d).startswith('vesk-eval-')\n"
      "assert os.path.basename(__file__) == 'vesk-eval-probe-L1.py'\n"
      "assert sys.stdin.read() == ''\n"
      "print('to stderr', file=sys.stderr)\n";
  EXPECT_TRUE(run_task::run_passes(task, "", "L1"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(RunPasses, PlantedLinkAtTheOldNameIsUntouched) {
  const fs::path victim = tmp.path() / "victim.txt";
  testkit::write_file(victim, "keep me\n");
  // The link carries the very name the script gets for id `add` and label `x`, but sits directly
  // in TMPDIR. The script goes into a directory of its own, so the run must neither follow the
  // link, which would overwrite victim.txt, nor remove it.
  const fs::path link = tmp.path() / "vesk-eval-add-x.py";
  fs::create_symlink(victim, link);
  const EvalTask task = builtin_set().task[0];
  EXPECT_TRUE(run_task::run_passes(task, "def add(a, b):\n    return a + b", "x"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testkit::read_file(victim), "keep me\n");
}

TEST_F(RunPasses, EndlessScriptEndsAtTheBound) {
  EvalTask task;
  task.id = "loop";
  task.test = "assert True\n";
  // The answer starts a child that sleeps for 60 seconds and then spins, so the script never ends
  // by itself and the 500 ms bound has to stop it. Running out of time counts as a failure.
  EXPECT_FALSE(run_task::run_passes_within(
      task, "import subprocess\nsubprocess.Popen(['sleep', '60'])\nwhile True:\n    pass", "b",
      std::chrono::milliseconds(500)));
  // Checks the value of the constant directly; waiting out ten seconds would only slow the test.
  EXPECT_EQ(run_task::kRunBound, std::chrono::seconds(10));
}

TEST_F(RunPasses, IdWithSeparatorNeedsItsSubdirectory) {
  EvalTask task;
  // The id becomes part of the file name, so the slash turns `vesk-eval-sub` into a directory that
  // does not exist. The script cannot be created there, and the run fails although the code itself
  // would pass.
  task.id = "sub/x";
  task.test = "assert True\n";
  EXPECT_FALSE(run_task::run_passes(task, "pass", "l"));
}

TEST(RunPassesStart, MissingInterpreterFails) {
  // With no directory to search, the interpreter cannot be found. The answer is correct, so the
  // false result can come only from the failed start, which must be reported as a plain failure.
  testkit::ScopedEnv path("PATH", "/nonexistent");
  EXPECT_FALSE(run_task::run_passes(builtin_set().task[0], "def add(a,b): return a+b", "p"));
}

// ---- scores ----

TEST(SetScore, MeanUnbiasedPassAtK) {
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    Pairs pairs;
    std::uint32_t k;
    double want;
  };
  // A pair is samples and passes, n and c, and a task scores 1 - C(n-c, k) / C(n, k). For {5, 2}
  // at k = 2 that is 1 - 3/10 = 0.7. With {3, 3} at k = 7 there are no failures to draw, so the
  // score is 1 even though k exceeds n. A task without samples scores 0 and still counts in the
  // mean: {0, 0} and {2, 2} give 0.5.
  const std::vector<Case> cases = {
      {{}, 1, 0.0},        {{{5, 1}}, 1, 0.19999999999999996},
      {{{5, 2}}, 2, 0.7},  {{{3, 3}}, 1, 1.0},
      {{{3, 3}}, 7, 1.0},  {{{3, 1}}, 0, 0.0},
      {{{4, 0}}, 10, 0.0}, {{{0, 0}, {2, 2}}, 1, 0.5},
  };
  for (const auto& c : cases) {
    // Compares doubles exactly, which is why {5, 1} expects 0.19999999999999996: that is what 1 -
    // 0.8 yields in binary floating point.
    EXPECT_EQ(score::set_score::set_score(c.pairs, c.k), c.want);
  }
  // Here C(7, 5) / C(10, 5) = 21/252 = 1/12, so the score is 11/12. A tolerance is used because
  // neither fraction is exact in binary.
  EXPECT_NEAR(score::set_score::set_score({{10, 3}}, 5), 11.0 / 12.0, 1e-12);
  EXPECT_EQ(std::round(score::set_score::set_score({{10, 3}}, 5) * 1000) / 1000, 0.917);
}

TEST(RunResultCount, CountsPassedTasks) {
  RunResult run;
  EXPECT_EQ(run.passed_count(), 0u);
  run.task = {{"a", true}, {"b", false}, {"c", true}};
  EXPECT_EQ(run.passed_count(), 2u);
}

// ---- gate ----

RunResult make_run(std::string model, double score, std::string version = "1",
                   std::uint64_t seed = 7) {
  // The defaults give any two runs the same set, version and seed, which the gate demands; a test
  // that wants a refusal changes one of them.
  RunResult r;
  r.model = std::move(model);
  r.eval_set = "humaneval-mini";
  r.set_version = std::move(version);
  r.seed = seed;
  r.score = score;
  return r;
}

TEST(GateConfigRead, ReadsMaxDrop) {
  auto f = gate::GateConfig::from_toml("max_drop = 0.25\nother = \"x\"\n");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->max_drop, 0.25);
  // An integer is accepted for the floating-point field and read as 1.0.
  auto i = gate::GateConfig::from_toml("max_drop = 1\n");
  ASSERT_TRUE(i.has_value()) << i.error();
  EXPECT_EQ(i->max_drop, 1.0);
  for (const char* bad : {"", "max_drop = \"x\"\n", "max_drop = 1\nmax_drop = 2\n", "max_drop ="}) {
    auto r = gate::GateConfig::from_toml(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("gate config parse error: ")) << r.error();
  }
}

TEST(Gate, VerdictByDrop) {
  struct Case {
    double ref, cand, max_drop;
    const char* verdict;
  };
  // The first case blocks although the drop looks equal to the limit: in doubles 0.8 - 0.7 is
  // slightly more than 0.1. Exact ties, such as 0.5 - 0.75 against -0.25, promote. A negative
  // limit demands a gain: from 0.5 to 0.6 is only 0.1 better where 0.2 is asked, so it blocks.
  const std::vector<Case> cases = {
      {0.8, 0.7, 0.1, "BLOCK"},   {0.8, 0.7, 0.2, "PROMOTE"}, {0.5, 0.5, 0.0, "PROMOTE"},
      {0.4, 0.9, 0.0, "PROMOTE"}, {0.5, 0.6, -0.2, "BLOCK"},  {0.5, 0.75, -0.25, "PROMOTE"},
      {0.5, 0.1, NAN, "PROMOTE"},
  };
  for (const auto& c : cases) {
    auto g = gate::evaluate::evaluate(make_run("r", c.ref), make_run("c", c.cand),
                                      gate::GateConfig{c.max_drop});
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(g->verdict, c.verdict) << c.ref << " " << c.cand << " " << c.max_drop;
    // Exact equality holds because the gate subtracts the same two doubles in the same order.
    EXPECT_EQ(g->delta, c.ref - c.cand);
    EXPECT_EQ(g->reference_score, c.ref);
    EXPECT_EQ(g->candidate_score, c.cand);
  }
}

TEST(Gate, NeedsTheSameSetVersionAndSeed) {
  auto v = gate::evaluate::evaluate(make_run("a", 1, "1", 7), make_run("b", 1, "2", 8),
                                    gate::GateConfig{0.1});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(),
            "gate needs identical set+seed: ref humaneval-mini@1/7 vs cand humaneval-mini@2/8");
  // Only the set name differs here, so this refusal cannot come from the version or the seed.
  RunResult other = make_run("b", 1);
  other.eval_set = "x";
  EXPECT_FALSE(gate::evaluate::evaluate(make_run("a", 1), other, gate::GateConfig{0}).has_value());
}

TEST(CanServe, DecisionsAndTexts) {
  using verdict::can_serve;
  // Shared by both outcomes below: the refusal gives this text as it is, and the override puts its
  // prefix in front of the same text.
  const std::string none =
      "model 'm' has no eval verdict \u2014 refuse to serve an un-evaluated model";
  auto refused = can_serve("m", std::nullopt, false);
  ASSERT_TRUE(std::holds_alternative<verdict::Refuse>(refused));
  EXPECT_EQ(std::get<verdict::Refuse>(refused).reason, none);
  auto warned = can_serve("m", std::nullopt, true);
  ASSERT_TRUE(std::holds_alternative<verdict::ServeWithWarning>(warned));
  EXPECT_EQ(std::get<verdict::ServeWithWarning>(warned).warning,
            "OVERRIDE: serving despite gate \u2014 " + none);

  auto blocked =
      gate::evaluate::evaluate(make_run("a", 0.8), make_run("b", 0.6), gate::GateConfig{0.1});
  ASSERT_TRUE(blocked.has_value());
  auto b = can_serve("b", *blocked, false);
  ASSERT_TRUE(std::holds_alternative<verdict::Refuse>(b));
  EXPECT_EQ(std::get<verdict::Refuse>(b).reason,
            "model 'b' BLOCKED by eval gate (ref 0.800 vs cand 0.600, drop 0.200 > 0.100)");

  // The fields in order are verdict, reference score, candidate score, delta and max_drop. The
  // verdict is compared letter by letter, so the lower-case spelling set below is refused.
  gate::GateResult promote{"PROMOTE", 1, 1, 0, 0};
  EXPECT_TRUE(std::holds_alternative<verdict::Serve>(can_serve("p", promote, false)));
  promote.verdict = "promote";
  EXPECT_TRUE(std::holds_alternative<verdict::Refuse>(can_serve("p", promote, false)));
}

// ---- reports ----

TEST(Report, BuildAndText) {
  RunResult run = make_run("org/coder", 0.6);
  run.task = {{"add", true}, {"fib", false}};
  // Without a quant label and a gate result the optional fields stay empty, and the expected text
  // below has no lines for them. The file name still shows "base" in place of the missing label.
  const auto bare = report::build::build(run, std::nullopt, std::nullopt);
  EXPECT_FALSE(bare.quant.has_value());
  EXPECT_FALSE(bare.reference_score.has_value());
  EXPECT_FALSE(bare.delta.has_value());
  EXPECT_FALSE(bare.verdict.has_value());
  EXPECT_EQ(report::write::file_name(bare), "org_coder-base-humaneval-mini-seed7.toml");
  auto text = report::to_toml::to_toml(bare);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "model = \"org/coder\"\neval_set = \"humaneval-mini\"\nset_version = \"1\"\nseed = 7\n"
            "score = 0.6\n\n[[task]]\nid = \"add\"\npassed = true\n\n[[task]]\nid = \"fib\"\n"
            "passed = false\n");

  // The delta is given by hand as 0.2, while 0.8 - 0.6 in doubles is slightly more. The exact
  // check below therefore proves that build copies the gate's number and does not compute it
  // again.
  gate::GateResult g{"BLOCK", 0.8, 0.6, 0.2, 0.1};
  auto full = report::build::build(run, std::string("q4/x"), g);
  EXPECT_EQ(full.quant, "q4/x");
  EXPECT_EQ(full.reference_score, 0.8);
  EXPECT_EQ(full.delta, 0.2);
  EXPECT_EQ(full.verdict, "BLOCK");
  EXPECT_EQ(report::write::file_name(full), "org_coder-q4_x-humaneval-mini-seed7.toml");
  // A label that is present but empty is not replaced by "base", hence the two dashes in a row.
  EXPECT_EQ(report::write::file_name(report::build::build(run, std::string(), std::nullopt)),
            "org_coder--humaneval-mini-seed7.toml");

  RunResult empty = make_run("m", 0);
  EXPECT_NE(report::to_toml::to_toml(report::build::build(empty, std::nullopt, std::nullopt))
                ->find("task = []\n"),
            std::string::npos);
  // 2^63 is one more than the largest signed 64-bit integer, the range the report's TOML integers
  // must fit, so serializing has to fail.
  empty.seed = std::uint64_t{1} << 63;
  auto big = report::to_toml::to_toml(report::build::build(empty, std::nullopt, std::nullopt));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().starts_with("report serialize error: ")) << big.error();
}

TEST(Report, WrittenFileReadsBack) {
  testkit::TempDir dir("eval-report");
  RunResult run = make_run("org/coder-base", 0.8);
  run.task = {{"add", true}};
  gate::GateResult g{"PROMOTE", 0.8, 0.8, 0.0, 0.1};
  // The label "base" is given here; the run's model already ends in it.
  auto rep = report::build::build(run, std::nullopt, g);
  rep.model = "org/coder";
  // Neither `a` nor `b` exists yet, so the call must create both levels before it opens the file.
  auto path = report::write::write(rep, dir.path() / "a" / "b");
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(path->filename(), "org_coder-base-humaneval-mini-seed7.toml");
  EXPECT_EQ(testkit::tomllib_json(*path),
            "{\"model\": \"org/coder\", \"eval_set\": \"humaneval-mini\", \"set_version\": \"1\", "
            "\"seed\": 7, \"score\": 0.8, \"reference_score\": 0.8, \"delta\": 0.0, \"verdict\": "
            "\"PROMOTE\", \"task\": [{\"id\": \"add\", \"passed\": true}]}");

  // A regular file where a parent directory is needed makes the directory creation fail, so the
  // error comes from that step and not from opening the report.
  testkit::write_file(dir.path() / "file", "x");
  auto blocked = report::write::write(rep, dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("cannot create report dir: ")) << blocked.error();
}

}  // namespace
}  // namespace vesk::eval
