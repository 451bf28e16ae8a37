// Test fixtures built on the spot: small Mach-O executables from clang and lld (thin x86-64,
// thin arm64 and a universal file from both), and Info.plist files written by Python's plistlib
// in the XML or the binary form.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::re::project::test_fixtures {

namespace fs = std::filesystem;

inline bool on_path(const std::string& program) {
  rt::Command c;
  c.argv = {"sh", "-c", "command -v " + program};
  auto r = rt::run(c);
  return r && r->status.success();
}

// The first program the fixtures need that is missing.
inline std::optional<std::string> missing_tool() {
  for (const char* p : {"clang-14", "ld64.lld-14", "llvm-lipo-14"})
    if (!on_path(p)) return std::string(p);
  if (!fs::exists("/usr/bin/python3")) return std::string("/usr/bin/python3");
  return std::nullopt;
}

inline void run_ok(std::vector<std::string> argv) {
  rt::Command c;
  c.argv = std::move(argv);
  auto r = rt::run(c);
  ASSERT_TRUE(r) << c.argv[0];
  ASSERT_TRUE(r->status.success()) << c.argv[0] << ": " << r->err;
}

struct Binaries {
  fs::path x86_64, arm64, universal;
};

// The three executables in `dir`.
inline Binaries build_binaries(const fs::path& dir) {
  const fs::path src = dir / "target.c";
  testkit::write_file(src,
                      "int helper(int x) { return x * 3; }\n"
                      "int main(void) { return helper(2); }\n");
  Binaries b{dir / "t-x86_64", dir / "t-arm64", dir / "t-universal"};
  for (const auto& [triple, out] :
       {std::pair{"x86_64-apple-macos11", b.x86_64}, std::pair{"arm64-apple-macos11", b.arm64}})
    run_ok({"clang-14", "-target", triple, "-fuse-ld=lld", "-nostdlib", "-Wl,-e,_main", "-o",
            out.string(), src.string()});
  run_ok({"llvm-lipo-14", "-create", b.x86_64.string(), b.arm64.string(), "-output",
          b.universal.string()});
  return b;
}

// A property list from a Python expression, as plistlib writes it.
inline void write_plist_expr(const fs::path& path, const std::string& expr, bool binary) {
  fs::create_directories(path.parent_path());
  run_ok({"/usr/bin/python3", "-c",
          "import plistlib, sys\n"
          "with open(sys.argv[1], 'wb') as f:\n"
          "    plistlib.dump(" +
              expr + ", f, fmt=plistlib." + (binary ? "FMT_BINARY" : "FMT_XML") + ")\n",
          path.string()});
}

// A property list of string keys.
inline void write_plist(const fs::path& path, const std::map<std::string, std::string>& keys,
                        bool binary) {
  std::string dict = "{";
  for (const auto& [k, v] : keys) dict += "'" + k + "': '" + v + "',";
  write_plist_expr(path, dict + "}", binary);
}

}  // namespace vesk::re::project::test_fixtures
