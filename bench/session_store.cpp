// Saves and loads a 2,000-message session with tool traffic and prints the times next to
// Python's tomllib loading the same file.
//
//   build/release/session_store [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/session/storage.h"
#include "vesk/util/rt/process.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

// The size is tested only between passes, so a pass is never cut off between a tool call and its
// result. With one message per push, a pass adds four and the loop ends after 500 passes at
// exactly 2000, the count the Python script asserts.
session::Session make_session() {
  session::Session s("s-1700000000000", "/home/user/project");
  s.set_title("benchmark session");
  for (int i = 0; s.messages().size() < 2000; ++i) {
    s.push_user("Please look at src/module_" + std::to_string(i) +
                ".cpp and fix the failing test; explain what went wrong.");
    // The quotes, newlines and tabs need escaping in the saved text, and the nested tables, array,
    // boolean, integer and float exercise more than plain strings.
    const std::vector<session::ToolCallRecord> calls = {
        {"toolu_" + std::to_string(i),
         "edit",
         {{"path", "src/module_" + std::to_string(i) + ".cpp"},
          {"old_string", std::string(300, 'x') + "\n\treturn \"old\";"},
          {"new_string", std::string(300, 'y') + "\n\treturn \"new\";"},
          {"options", {{"replace_all", false}, {"context", {{"lines", 3}, {"ratio", 0.5}}}}},
          {"tags", {"a", "b", "c"}}}}};
    s.push_assistant("I will edit the file.", calls);
    // Repeats the id of the call above, which ties the result to it. The last field is true when i
    // is 0, 7, 14 and so on.
    const std::vector<session::ToolResultRecord> results = {
        {"toolu_" + std::to_string(i), std::string(800, 'r') + "\nline two", i % 7 == 0}};
    s.push_tool_results(results);
    s.push_assistant("Done: the test passes now.", {});
  }
  return s;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes the upper middle of an even count: 20 samples give index 10, the eleventh smallest. The
// Python script picks its median by the same index, so the printed figures compare like with like.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  testkit::TempHome home;
  const auto dir = home.path() / ".vesk" / "sessions";
  const session::Session s = make_session();
  std::vector<double> save, load;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    if (!session::save_to_dir(s, dir)) return 1;
    save.push_back(ms_since(t));
  }
  // The saves must come first, because the load loop and the Python script both read this file.
  const auto file = dir / (s.id() + ".toml");
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    auto back = session::load_from_file(file);
    // The time is recorded before the check below, which ends the run if a load fails or returns a
    // different number of messages.
    load.push_back(ms_since(t));
    if (!back || back->messages().size() != s.messages().size()) return 1;
  }
  rt::Command py;
  // With `-c`, the first extra argument is sys.argv[1], here the file, and the second is the round
  // count. The script reads the file once outside its timer, so its figure covers decoding and
  // parsing, while the load figure above includes reading the file each round.
  py.argv = {"/usr/bin/python3", "-c",
             "import sys, time, tomllib\n"
             "data = open(sys.argv[1], 'rb').read()\n"
             "ts = []\n"
             "for _ in range(int(sys.argv[2])):\n"
             "    t = time.perf_counter(); doc = tomllib.loads(data.decode()); "
             "ts.append((time.perf_counter() - t) * 1000)\n"
             "assert len(doc['messages']) == 2000\n"
             "ts.sort(); print(f'{ts[len(ts) // 2]:.2f}')\n",
             file.string(), std::to_string(rounds)};
  auto r = rt::run(py);
  // Keeps the first output line without its newline. If Python can't run the script, for example
  // because it has no tomllib, the report shows "n/a" and the other figures are still printed.
  const std::string tomllib_ms =
      r && r->status.success() ? r->out.substr(0, r->out.find('\n')) : "n/a";
  std::printf("session of %zu messages, file %ju bytes, median of %d rounds\n", s.messages().size(),
              static_cast<std::uintmax_t>(std::filesystem::file_size(file)), rounds);
  std::printf("  save (build text, atomic write): %8.2f ms\n", median(save));
  std::printf("  load (read, parse, convert):     %8.2f ms\n", median(load));
  std::printf("  tomllib.loads of the same text:  %8s ms\n", tomllib_ms.c_str());
  return 0;
}
