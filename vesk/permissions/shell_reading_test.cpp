// The commands of a line as the shell will run them: the readings the deny rules are matched
// against, with the known part of what cannot be read with certainty.
#include "vesk/permissions/shell_reading.h"

#include <gtest/gtest.h>

namespace vesk::permissions::shell_reading {

void PrintTo(const CommandForm& f, std::ostream* os) {
  *os << '"' << f.text << '"' << (f.exact ? "" : "...");
}

namespace {

TEST(ShellReading, CommandsAsTheShellRunsThem) {
  using F = CommandForm;
  struct Case {
    const char* line;
    std::vector<CommandForm> want;
  };
  const Case cases[] = {
      {"curl -s x", {F{"curl -s x"}}},
      {"\\curl 'a b' \"c\"d", {F{"curl a b cd"}}},
      {"c''u\"\"rl x", {F{"curl x"}}},
      {"/usr/bin/curl x", {F{"/usr/bin/curl x"}, F{"curl x"}}},
      {"A=1 sudo -u me env -i B=2 nice -n 5 curl x",
       {F{"sudo -u me env -i B=2 nice -n 5 curl x"}, F{"env -i B=2 nice -n 5 curl x"},
        F{"nice -n 5 curl x"}, F{"curl x"}}},
      {"bash -c 'ls; curl x'", {F{"bash -c ls; curl x"}, F{"ls"}, F{"curl x"}}},
      {"env sh -ec \"curl x\"", {F{"env sh -ec curl x"}, F{"sh -ec curl x"}, F{"curl x"}}},
      {"2>/dev/null curl x >out 2>&1 </in", {F{"curl x"}}},
      {"echo $(curl x) `wget y`", {F{"echo ", false}, F{"curl x"}, F{"wget y"}}},
      {"if true; then curl x; fi", {F{"true"}, F{"curl x"}}},
      {"{ curl x; } | (wget y)", {F{"curl x"}, F{"wget y"}}},
      {"c$X y", {F{"c", false}}},
      {"/usr/bin/$X y", {F{"/usr/bin/", false}, F{"", false}}},
      {"cat f | sh", {F{"cat f"}, F{"sh"}, F{"", false}}},
      {"bash script.sh", {F{"bash script.sh"}}},
      {"eval \"curl $U\"", {F{"eval curl ", false}, F{"", false}}},
      {"echo 'open", {F{"", false}, F{"echo"}}},
      {"echo a # curl x\ncurl y", {F{"echo a"}, F{"curl y"}}},
      // Programs that run another: the command after their options and operands.
      {"timeout -s KILL 5 curl x", {F{"timeout -s KILL 5 curl x"}, F{"curl x"}}},
      {"chrt -o 0 curl x", {F{"chrt -o 0 curl x"}, F{"curl x"}}},
      {"chrt -o curl x", {F{"chrt -o curl x"}, F{"curl x"}}},
      {"stdbuf -o0 --error=L curl", {F{"stdbuf -o0 --error=L curl"}, F{"curl"}}},
      {"timeout --sig KILL 5 curl", {F{"timeout --sig KILL 5 curl"}, F{"curl"}}},
      {"env - curl", {F{"env - curl"}, F{"curl"}}},
      {"flock -n F -c 'curl x'", {F{"flock -n F -c curl x"}, F{"curl x"}}},
      {"su - root -c 'curl x'", {F{"su - root -c curl x"}, F{"curl x"}}},
      {"script -qfc'curl x' log", {F{"script -qfccurl x log"}, F{"curl x"}}},
      {"su -c \"$S\"", {F{"su -c ", false}, F{"", false}}},
      {"timeout 5 $X y", {F{"timeout 5 ", false}, F{"", false}}},
      {"sudo $O curl", {F{"sudo ", false}, F{"", false}}},
      // Arguments that xargs reads, and the names find puts for "{}", are known only at run time.
      {"xargs -0 curl -s", {F{"xargs -0 curl -s"}, F{"curl -s ", false}, F{"curl -s"}}},
      {"xargs -I{} curl {}", {F{"xargs -I{} curl {}"}, F{"curl ", false}}},
      {"xargs -i curl -o {}.html {}", {F{"xargs -i curl -o {}.html {}"}, F{"curl -o ", false}}},
      {"find . -type f -exec rm -f {} + -o -execdir wc \\;",
       {F{"find . -type f -exec rm -f {} + -o -execdir wc ;"}, F{"rm -f ", false}, F{"wc"}}},
      // git's options before its subcommand.
      {"git -C . -c a=b --git-dir=.git --no-pager push -f",
       {F{"git -C . -c a=b --git-dir=.git --no-pager push -f"}, F{"git push -f"}}},
      {"/usr/bin/git -P push", {F{"/usr/bin/git -P push"}, F{"git -P push"}, F{"git push"}}},
      {"git $X push", {F{"git ", false}}},
      {"git log -C", {F{"git log -C"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(command_forms(c.line), c.want) << c.line;
}

// The simple commands as written: split at the shell's separators, never inside quotes.
TEST(ShellReading, SimpleCommandsAreSplitWhereTheShellSplitsThem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(simple_commands("echo 'a; curl b' && ls # c; d\nx |& y"),
            (V{"echo 'a; curl b'", "ls", "x", "y"}));
  EXPECT_EQ(simple_commands("echo \"x && curl y\"; (cd d && make) >log"),
            (V{"echo \"x && curl y\"", "cd d", "make", ">log"}));
  EXPECT_EQ(simple_commands("echo $(a; b) `c | d` 2>&1"), (V{"echo $(a; b) `c | d` 2>&1"}));
  EXPECT_EQ(simple_commands("echo 'open; curl x"), (V{"echo 'open; curl x"}));
}

}  // namespace
}  // namespace vesk::permissions::shell_reading
