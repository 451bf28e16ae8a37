// Test helper: a TOML file as Python's tomllib reads it, printed as repr() of the whole document.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "testkit/temp_home.h"

namespace vesk::computer::testing {

inline std::string tomllib_repr(const std::filesystem::path& file) {
  const std::filesystem::path script = file.parent_path() / "read_back.py";
  testkit::write_file(script,
                      "import sys, tomllib\n"
                      "print(repr(tomllib.load(open(sys.argv[1], 'rb'))))\n");
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::filesystem::remove(script);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vesk::computer::testing
