/*
 * Reads eval sets from TOML and carries one set inside the program. The embedded text goes through
 * the same parser as a caller's text, so both obey the same rules. They differ on failure: a
 * caller's bad text comes back as an error string, while a bad embedded text ends the process.
 */
#include "vesk/eval/task.h"

#include <cstdio>
#include <cstdlib>

namespace vesk::eval {

namespace task {

std::expected<EvalSet, std::string> EvalSet::from_toml(std::string_view text) {
  auto parsed = record::read_toml<EvalSet>(text);
  if (!parsed) return std::unexpected("eval set parse error: " + parsed.error().text);
  return std::move(*parsed);
}

}  // namespace task

namespace {

// TOML drops the newline right after an opening `"""`, so each test starts at its first assertion.
// The functions named in a test must match the `entry_point` and the prompt of its task.
constexpr std::string_view kBuiltin =
    R"toml(# A small, versioned HumanEval/MBPP-style coding eval set. Each task is a prompt plus a hidden
# Python test that calls the required entry point; a completion passes if and only if its
# extracted code makes the test's assertions pass. Raise `version` on any change of a task: a
# score is comparable only with a run of the same set version. Update these comments with the tasks.
name = "humaneval-mini"
version = "1"

[[task]]
id = "add"
entry_point = "add"
prompt = "Write a Python function `add(a, b)` that returns the sum of a and b."
test = """
assert add(2, 3) == 5
assert add(-1, 1) == 0
assert add(0, 0) == 0
"""

[[task]]
id = "is_even"
entry_point = "is_even"
prompt = "Write a Python function `is_even(n)` returning True iff n is even."
test = """
assert is_even(4) is True
assert is_even(7) is False
assert is_even(0) is True
"""

[[task]]
id = "reverse"
entry_point = "reverse_string"
prompt = "Write a Python function `reverse_string(s)` returning the string reversed."
test = """
assert reverse_string("abc") == "cba"
assert reverse_string("") == ""
assert reverse_string("a") == "a"
"""

[[task]]
id = "fib"
entry_point = "fib"
prompt = "Write a Python function `fib(n)` returning the n-th Fibonacci number (fib(0)=0, fib(1)=1)."
test = """
assert fib(0) == 0
assert fib(1) == 1
assert fib(10) == 55
"""

[[task]]
id = "max_of"
entry_point = "max_of"
prompt = "Write a Python function `max_of(xs)` returning the largest element of a non-empty list."
test = """
assert max_of([1, 5, 3]) == 5
assert max_of([-2, -9, -1]) == -1
assert max_of([42]) == 42
"""
)toml";

}  // namespace

std::string_view builtin_set_text() { return kBuiltin; }

// Parses the text anew on each call, and the caller owns the result. Only an edit that breaks the
// embedded text can lead to the abort.
EvalSet builtin_set() {
  auto set = EvalSet::from_toml(kBuiltin);
  if (!set) {
    std::fputs("builtin eval set must parse\n", stderr);
    std::abort();
  }
  return std::move(*set);
}

}  // namespace vesk::eval
