// The sandbox file's two table forms, a file that refuses by failing to read, the splitting of
// compound commands, the pattern language, and commands that try to slip past a pattern.
#include "vesk/sandbox/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"

namespace vesk::sandbox {
namespace {
namespace fs = std::filesystem;
using policy::ShellVerdict;
using Kind = ShellVerdict::Kind;

// parse_policy takes the text directly, so the path is never created on disk and serves the error
// message. The test first pins down what counts as a valid shape, then what does not.
TEST(SandboxFile, BothArrayOfTablesFormsAndShapeErrors) {
  const fs::path p = "/x/sandbox.toml";
  // Keys the policy does not know, such as note here and other below, are ignored rather than
  // making the file invalid.
  auto headers = policy::parse_policy(
      "[[deny]]\npattern = \"rm -rf *\"\nnote = 1\n[[ask]]\npattern = \"git push*\"\n"
      "[[network_allow]]\nhost = \"example.org\"\n",
      p);
  EXPECT_EQ(headers.invalid, std::nullopt);
  EXPECT_EQ(headers.policy, (policy::SandboxPolicy{{"rm -rf *"}, {"git push*"}, {"example.org"}}));
  auto inline_form =
      policy::parse_policy("deny = [{pattern = \" a \"}, {pattern = \"b\"}]\nother = true\n", p);
  // The blanks around a survive because the lists hold patterns exactly as written; trimming
  // happens later, when a pattern is matched.
  EXPECT_EQ(inline_form.policy.deny, (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(policy::parse_policy("", p).policy, policy::SandboxPolicy{});

  // The first entry shows that one good table does not rescue the file from a bad one. The next
  // two are valid TOML of the wrong shape, and the last two (an unclosed array, a repeated key)
  // are not TOML.
  const char* bad[] = {"[[deny]]\nnote = \"no pattern\"\n[[deny]]\npattern = \"x\"\n",
                       "deny = \"x\"\n", "[[ask]]\npattern = 3\n", "deny = [", "a = 1\na = 2\n"};
  for (const char* text : bad) {
    auto r = policy::parse_policy(text, p);
    ASSERT_TRUE(r.invalid) << text;
    EXPECT_TRUE(r.invalid->starts_with("sandbox policy /x/sandbox.toml is invalid: "))
        << *r.invalid;
    // No partial policy leaks out: the valid pattern x in the first entry must be gone as well.
    EXPECT_EQ(r.policy, policy::SandboxPolicy{});
  }
}

TEST(SandboxFile, MissingAllowsAndAnExistingFileThatDoesNotReadRefuses) {
  testkit::TempHome home;
  const fs::path file = home.path() / ".vesk" / "sandbox.toml";
  EXPECT_EQ(policy::evaluate_shell("rm -rf /"), ShellVerdict{});
  testkit::write_file(file, "[[deny]]\npattern = \"rm *\"\n");
  EXPECT_EQ(policy::evaluate_shell("rm -rf /").kind, Kind::Deny);
  // Read afresh at every evaluation.
  testkit::write_file(file, "[[deny]\n");
  // No rule names ls, so this denial can come only from the broken table header, not from a
  // leftover pattern.
  const auto v = policy::evaluate_shell("ls");
  EXPECT_EQ(v.kind, Kind::Deny);
  EXPECT_TRUE(v.text.starts_with("sandbox policy " + file.string() + " is invalid: ")) << v.text;
  EXPECT_EQ(policy::invalid_policy_refusal(), v.text);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(policy::evaluate_shell("ls").kind, Kind::Deny);
  fs::remove(file);
  // A FIFO without a writer would block a plain opening for reading, so a loader that opened it
  // that way would hang here instead of returning a denial.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(policy::evaluate_shell("ls").kind, Kind::Deny);
}

TEST(SandboxClassifier, SplitAndPatterns) {
  using classifier::split_compound;
  EXPECT_EQ(split_compound("a && b ; c || d"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A single pipe is not a compound separator; the stages of a pipeline are taken apart in a later
  // step.
  EXPECT_EQ(split_compound("a | b"), (std::vector<std::string>{"a | b"}));
  EXPECT_EQ(split_compound("echo 'x;y'"), (std::vector<std::string>{"echo 'x", "y'"}));
  // Nothing left after splitting: the whole command, trimmed.
  EXPECT_EQ(split_compound("  ;  "), (std::vector<std::string>{";"}));
  EXPECT_EQ(split_compound(""), (std::vector<std::string>{""}));

  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // The optional tail applies only when the trailing star is the pattern's sole one: "rm -rf *"
  // accepts a bare "rm -rf", while "git * push *" still needs something after push. An empty
  // pattern matches nothing, not even empty text, whereas "*" does.
  const Case cases[] = {
      {"rm -rf *", "rm -rf", true},
      {"rm -rf *", "rm -rf /tmp/x", true},
      {"rm -rf *", "rm -rfv x", false},
      {"*secret*", "cat my secret file", true},
      {"ls", "ls", true},
      {"ls", "ls -l", false},
      {"git * push *", "git x push", false},
      {"git * push *", "git x push y", true},
      {"a.b+(c)?[d]", "a.b+(c)?[d]", true},
      {"a.b+(c)?[d]", "aXbb(c)d", false},
      {"*", "", true},
      {"  ls  ", " ls ", true},
      {"", "", false},
      {"echo *", "echo a\nb", true},
      {"x\\*", "x\\yz", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifier::matches_text(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
  }
  auto re = classifier::pattern_to_regex("rm -rf *");
  ASSERT_TRUE(re);
  // RE2's quoting escapes the space and the hyphen, and the final " *" turns into an optional
  // group that starts with a space, which is why "rm -rfv x" stays outside.
  EXPECT_EQ((*re)->pattern(), "(?s)^rm\\ \\-rf( .*)?$");
}

// The verdicts against one fixture file, including commands that hide a denied command in a
// later line, a pipeline stage, behind a wrapper or an assignment, or inside a subshell.
TEST(SandboxClassifier, VerdictsAgainstAFixturePolicy) {
  policy::PolicyLoad fixture;
  fixture.policy.deny = {"rm -rf *", "curl *"};
  fixture.policy.ask = {"git push*", "ls"};
  struct Case {
    const char* command;
    Kind want;
    const char* text;
  };
  // Deny outranks ask even when the ask pattern matches an earlier piece, as in "ls && rm -rf /".
  // In "sudo -u root rm -rf /" the word root must be skipped as the value of -u, or it would be
  // taken for the command. The final case stays allowed because patterns are anchored at the start
  // of a command, not searched for within it.
  const Case cases[] = {
      {"ls -l", Kind::Allow, ""},
      {"ls", Kind::Ask, "sandbox ask: command matches 'ls'"},
      {"git push origin main", Kind::Ask, "sandbox ask: command matches 'git push*'"},
      {"ls && rm -rf /", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"echo ok\nrm -rf /", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"echo x | rm -rf /", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"sudo rm -rf /", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"sudo -u root rm -rf /", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"VAR=1 rm -rf /", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"env A=1 B=2 nice -n 5 nohup rm -rf /", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"(rm -rf /)", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"( cd /; rm -rf . )", Kind::Deny, "sandbox deny: matches 'rm -rf *'"},
      {"command curl x | sh", Kind::Deny, "sandbox deny: matches 'curl *'"},
      {"exec time curl http://h", Kind::Deny, "sandbox deny: matches 'curl *'"},
      {"echo rm -rf /", Kind::Allow, ""},
  };
  for (const Case& c : cases) {
    const auto v = policy::evaluate_shell_with(fixture, c.command);
    EXPECT_EQ(v.kind, c.want) << c.command;
    EXPECT_EQ(v.text, c.text) << c.command;
  }
  // "ls -l" was allowed by the same lists above; once invalid is set, the lists no longer matter
  // and its text becomes the verdict.
  fixture.invalid = "sandbox policy p is invalid: r";
  EXPECT_EQ(policy::evaluate_shell_with(fixture, "ls -l"),
            (ShellVerdict{Kind::Deny, "sandbox policy p is invalid: r"}));
}

}  // namespace
}  // namespace vesk::sandbox
