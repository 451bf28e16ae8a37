// Shared fixture of the file tool tests: a private HOME, a working directory and tool calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/files/read_state.h"

namespace vesk::tool {
inline void PrintTo(const ToolOutput& o, std::ostream* os) {
  *os << (o.is_error ? "err(" : "ok(") << ::testing::PrintToString(o.content) << ")";
}
}  // namespace vesk::tool

namespace vesk::tool::files {

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() : cwd(std::filesystem::canonical(work.path())) {}

  ToolOutput call(const std::unique_ptr<Tool>& tool, nlohmann::json args) {
    return tool->call(std::move(args), cwd, {});
  }
  void put(const std::string& rel, const std::string& content) {
    testkit::write_file(cwd / rel, content);
  }
  std::string get(const std::string& rel) { return testkit::read_file(cwd / rel); }
  // Moves the file's modification time by `ms` milliseconds.
  void touch_by(const std::string& rel, long ms) {
    struct stat st;
    ASSERT_EQ(::stat((cwd / rel).c_str(), &st), 0);
    long long total_us = st.st_mtim.tv_sec * 1000000LL + st.st_mtim.tv_nsec / 1000 + ms * 1000LL;
    struct timeval tv[2] = {{st.st_atim.tv_sec, 0}, {total_us / 1000000, total_us % 1000000}};
    ASSERT_EQ(::utimes((cwd / rel).c_str(), tv), 0);
  }
  std::size_t backups() {
    std::filesystem::path dir = home.path() / ".vesk/backups";
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }

  testkit::TempHome home;
  testkit::TempDir work;
  std::filesystem::path cwd;
  // Each test gets an engine of its own, so the process-wide memory of earlier tests in the
  // same process never leaks in.
  state::EngineScope scope{reinterpret_cast<std::uintptr_t>(this)};
  std::unique_ptr<Tool> read = read_factory(), write = write_factory(), edit = edit_factory(),
                        multi = multi_edit_factory(), grep = grep_factory(), glob = glob_factory(),
                        list = list_factory();
};

}  // namespace vesk::tool::files
