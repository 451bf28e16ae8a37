// Opening libcurl at first use, seen from fresh processes (this test program run again with one
// case selected): nothing maps the library before a client is created, and a library that
// cannot be loaded is a plain error naming it rather than a failure to start.
#include "vesk/util/http/curl_lib.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testkit/temp_home.h"
#include "vesk/util/http/client.h"

namespace vesk::http {
namespace {

namespace fs = std::filesystem;

bool curl_mapped() {
  return testkit::read_file("/proc/self/maps").find("libcurl") != std::string::npos;
}

// Runs this program with only `test` selected and `env` prepended; its output and status.
std::pair<int, std::string> run_child(const std::string& test, const std::string& env) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd =
      env + " VESK_CURL_CHILD=1 '" + exe + "' --gtest_filter='" + test + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool in_child() { return std::getenv("VESK_CURL_CHILD") != nullptr; }

TEST(CurlLibrary, OpenedWhenTheFirstClientIsCreated) {
  if (in_child()) {
    EXPECT_FALSE(curl_mapped());
    auto client = Client::create();
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_TRUE(curl_mapped());
    EXPECT_NE(curl::api(), nullptr);
    return;
  }
  auto [status, out] = run_child("CurlLibrary.OpenedWhenTheFirstClientIsCreated", "");
  EXPECT_EQ(status, 0) << out;
}

TEST(CurlLibrary, UnloadableLibraryIsAClearError) {
  if (in_child()) {
    std::string why;
    EXPECT_EQ(curl::api(&why), nullptr);
    EXPECT_FALSE(why.empty());
    auto client = Client::create();
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().display().find("cannot load the HTTP library (libcurl.so.4)"),
              std::string::npos)
        << client.error().display();
    return;
  }
  // A damaged file of that name first on the library path.
  testkit::TempDir dir;
  testkit::write_file(dir.path() / curl::kLibraryName, "not a shared object");
  auto [status, out] = run_child("CurlLibrary.UnloadableLibraryIsAClearError",
                                 "LD_LIBRARY_PATH='" + dir.path().string() + "'");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace vesk::http
