// documentSymbol round trips to clangd on a small C file: through the lsp_symbols tool (which
// also sends the file's current text before every request) and from a small script that
// speaks the protocol itself, one after the other, each on its own server.
//   vesk_lsp_symbols [requests]        (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/tool/lsp/lsp_tools.h"
#include "vesk/util/rt/process.h"

namespace {

void report(const char* label, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  const std::size_t p95 = std::min(us.size() - 1, (us.size() * 95 + 99) / 100 - 1);
  std::printf("  %-22s mean %8.1f us   p95 %8.1f us\n", label, sum / us.size(), us[p95]);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  testkit::TempHome home;
  testkit::TempDir dir("lsp-bench");
  const auto root = std::filesystem::canonical(dir.path());
  std::string src = "#include <stddef.h>\n\n";
  for (int i = 0; i < 40; ++i) {
    src += "int f" + std::to_string(i) + "(int a) { return a + " + std::to_string(i) + "; }\n";
  }
  src += "struct point { int x, y; };\n";
  testkit::write_file(root / "bench.c", src);
  testkit::write_file(root / "compile_commands.json",
                      nlohmann::json::array({{{"directory", root.string()},
                                              {"file", (root / "bench.c").string()},
                                              {"arguments", {"cc", "-c", "bench.c"}}}})
                          .dump());
  testkit::write_file(home.path() / ".vesk/lsp.toml",
                      "[servers.clangd]\ncommand = \"clangd\"\nargs = [\"--log=error\"]\n"
                      "extensions = { \".c\" = \"c\" }\n");

  auto tool = vesk::tool::lsp_symbols::factory();
  const nlohmann::json args = {{"file_path", "bench.c"}};
  auto warm = tool->call(args, root, {});
  if (warm.is_error) {
    std::fprintf(stderr, "lsp_symbols failed: %s\n", warm.content.c_str());
    return 1;
  }
  std::vector<double> ours;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = tool->call(args, root, {});
    ours.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (out.is_error) {
      std::fprintf(stderr, "call %d failed: %s\n", i, out.content.c_str());
      return 1;
    }
  }

  vesk::rt::Command script;
  script.argv = {"/usr/bin/python3",
                 std::string(QETA_SOURCE_DIR) + "/bench/lsp_direct.py",
                 std::to_string(n),
                 root.string(),
                 (root / "bench.c").string(),
                 "clangd",
                 "--log=error"};
  script.cwd = root;
  auto ran = vesk::rt::run(script);
  if (!ran || !ran->status.success()) {
    std::fprintf(stderr, "the direct script failed: %s\n", ran ? ran->err.c_str() : "spawn");
    return 1;
  }
  const auto direct = nlohmann::json::parse(ran->out).get<std::vector<double>>();
  std::printf("documentSymbol on a 43-symbol C file, clangd, %d requests\n", n);
  report("lsp_symbols tool", ours);
  report("direct script", direct);
  return 0;
}
