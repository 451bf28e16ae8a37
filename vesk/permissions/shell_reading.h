// A shell command line read as the shell will run it, for the deny rules: every simple command
// with its words unquoted and its assignments taken off, a command given by path also by its
// name, a program that runs another (a process wrapper, xargs, find -exec, su -c) also as the
// command it runs, git also without the options before its subcommand, and the scripts of
// `sh -c`, `eval` and command substitutions as commands of their own. What cannot be read with
// certainty is kept as the part that is known.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::permissions::shell_reading {

// One reading of one command: its words joined by single blanks. When `exact` is false only
// `text` is certain and anything may follow it (an expansion, a script from standard input, a
// line that does not parse); an empty inexact text may be any command at all.
struct CommandForm {
  std::string text;
  bool exact = true;
  bool operator==(const CommandForm&) const = default;
};

std::vector<CommandForm> command_forms(std::string_view command_line);

// The simple commands of the line as written (quotes kept, trimmed), split only where the shell
// splits them: a separator inside quotes is part of a word.
std::vector<std::string> simple_commands(std::string_view command_line);

}  // namespace vesk::permissions::shell_reading
