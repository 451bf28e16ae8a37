// Pasted paths: quotes, escapes, drive and network paths, and the word split checked against
// Python's shlex.split (POSIX mode) from Debian's interpreter.
#include "vesk/repl/loop/run/keymap/path_normalize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"

namespace vesk::repl::loop::run::keymap::path_normalize {
namespace {

// Each text goes through the whole function, so the table also fixes the order of its steps: a
// quoted drive path keeps its backslashes, while a plain path loses those that escape spaces.
TEST(PastedPath, Normalize) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"'/tmp/my pics/a b.png'", "/tmp/my pics/a b.png"},
      {"  \"/tmp/my pics/a b.png\"\n", "/tmp/my pics/a b.png"},
      {"/tmp/my\\ pics/a\\ b.png", "/tmp/my pics/a b.png"},
      {"/tmp/plain.txt", "/tmp/plain.txt"},
      {"C:\\Users\\me\\pic.PNG", "C:\\Users\\me\\pic.PNG"},
      {"'C:\\Users\\me\\my pic.png'", "C:\\Users\\me\\my pic.png"},
      {"d:/work/x.txt", "d:/work/x.txt"},
      {"\\\\server\\share\\f.txt", "\\\\server\\share\\f.txt"},
      {"two words", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"'unclosed", std::nullopt},
      {"trailing\\", std::nullopt},
      {"$(touch /tmp/vesk_never)", std::nullopt},  // nothing runs; two words
  };
  for (const Case& c : cases) {
    auto got = normalize_pasted_path(c.text);
    std::optional<std::string> s;
    // An absent path leaves `s` absent, so refusals and results go through the same comparison.
    if (got) s = got->string();
    EXPECT_EQ(s, c.want) << c.text;
  }
}

// Returns what the command wrote to standard output. A failed start gives an empty string and the
// exit status is dropped, so callers notice trouble only by checking the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Both splitters read the same inputs and the results are compared as JSON. A ValueError in the
// script becomes null, which stands against an absent result here, so refusals must agree as well
// as words.
TEST(PastedPath, SplitAgreesWithShlex) {
  const std::vector<std::string> inputs = {
      "a b  c",
      "'single quoted' word",
      "\"double \\\" quote\" x",
      "\"keep \\n and \\\\ here\"",
      "back\\ slash\\ spaces",
      "a'b c'd\"e f\"g",
      "''",
      "a '' b",
      "\"\"",
      "'it'\\''s'",
      "\ttab\tsep\r\nnl",
      "esc\\\"aped",
      "\\a\\b\\'",
      "/path/with\\\\backslash",
      "'$HOME' \"$HOME\" `cmd` ~ *.png",
      "caf\u00e9 \u00fcber",
      "'unclosed",
      "\"unclosed",
      "trailing\\",
      "\"inner trailing\\",
      "",
      "   ",
  };
  testkit::TempDir dir;
  const auto in_path = dir.path() / "inputs.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the interpreter opens it. Passing the inputs in a file also keeps the shell from
  // interpreting their quotes.
  std::ofstream(in_path) << nlohmann::json(inputs).dump();
  const std::string script =
      "import json,shlex,sys\n"
      "out=[]\n"
      "for s in json.load(open(sys.argv[1])):\n"
      "  try: out.append(shlex.split(s, posix=True))\n"
      "  except ValueError: out.append(None)\n"
      "print(json.dumps(out))\n";
  std::ofstream(dir.path() / "ref.py") << script;
  const std::string out =
      run("/usr/bin/python3 " + (dir.path() / "ref.py").string() + " " + in_path.string());
  // With exceptions turned off, unparsable output becomes a discarded value, which the array check
  // below rejects while printing the text.
  auto ref = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(ref.is_array()) << out;
  // Equal sizes are required before `ref` is indexed by the position in `inputs`.
  ASSERT_EQ(ref.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = split_words(inputs[i]);
    nlohmann::json got = ours ? nlohmann::json(*ours) : nlohmann::json(nullptr);
    EXPECT_EQ(got, ref[i]) << "input: " << inputs[i];
  }
}

}  // namespace
}  // namespace vesk::repl::loop::run::keymap::path_normalize
