// The commands of a line as the shell will run them: the readings the deny rules are matched
// against, with the known part of what cannot be read with certainty.
#include "vesk/permissions/shell_reading.h"

#include <gtest/gtest.h>

namespace vesk::permissions::shell_reading {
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
      {"A=1 sudo -u me env -i B=2 nice -n 5 curl x", {F{"curl x"}}},
      {"bash -c 'ls; curl x'", {F{"bash -c ls; curl x"}, F{"ls"}, F{"curl x"}}},
      {"env sh -ec \"curl x\"", {F{"sh -ec curl x"}, F{"curl x"}}},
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
  };
  for (const Case& c : cases) EXPECT_EQ(command_forms(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace vesk::permissions::shell_reading
