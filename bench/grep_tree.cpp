// Content search over a tree of 100k small files: the in-process scan and the engine chain
// timed next to rg and GNU grep on the same tree, in the same run.
// usage: grep_tree [files] [directory]   (100000 files in a temporary directory by default)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vesk/context/ignore/matcher.h"
#include "vesk/search/search.h"

namespace fs = std::filesystem;
using vesk::search::Match;
using vesk::search::SearchQuery;

namespace {

void build_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream out(dir / ("f" + std::to_string(i) + ".txt"));
    for (int l = 0; l < 12; ++l)
      out << "line " << l << " of file " << i << " with some filler text\n";
    if (i % 97 == 0) out << "the needle_" << i << " is here\n";
  }
}

template <class F>
double seconds(F&& f, std::size_t& count) {
  auto t0 = std::chrono::steady_clock::now();
  count = f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  bool own = argc <= 2;
  fs::path root = own ? fs::temp_directory_path() / ("grep-tree-" + std::to_string(::getpid()))
                      : fs::path(argv[2]);
  if (own || !fs::exists(root)) {
    std::printf("building %d files under %s\n", files, root.c_str());
    build_tree(root, files);
  }
  SearchQuery q{.pattern = R"(needle_\d+)"};
  std::size_t n_rg = 0, n_grep = 0, n_scan = 0, n_tool = 0;
  double rg = seconds(
      [&] { return vesk::search::run_rg(q, root).value_or(std::vector<Match>{}).size(); }, n_rg);
  double grep =
      seconds([&] { return vesk::search::run_grep(q, root).value_or(std::vector<Match>{}).size(); },
              n_grep);
  double scan = seconds([&] { return vesk::search::builtin_scan(q, root).size(); }, n_scan);
  // What the grep tool does: the chain (rg first here), then the ignore filter per record.
  double tool = seconds(
      [&] {
        auto found = vesk::search::run(q, root);
        std::erase_if(found,
                      [&](const Match& m) { return vesk::context::is_ignored(root, m.path); });
        return found.size();
      },
      n_tool);
  std::printf("%-28s %9s %8s %10s\n", "engine", "seconds", "records", "vs rg");
  auto row = [&](const char* name, double s, std::size_t n) {
    std::printf("%-28s %9.3f %8zu %9.2fx\n", name, s, n, s / rg);
  };
  row("rg", rg, n_rg);
  row("grep -P", grep, n_grep);
  row("in-process scan", scan, n_scan);
  row("tool path (chain + ignore)", tool, n_tool);
  if (own) fs::remove_all(root);
  return n_rg == n_scan && n_grep == n_scan ? 0 : 1;
}
