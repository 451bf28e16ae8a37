// The operating-system layer's contracts on Linux.
#include "win-tarvo-server/foundation/os.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/temp_home.h"

// Exported from the test program so the any-module look-up has a symbol of the program to find.
extern "C" __attribute__((visibility("default"), used)) int quon_os_test_exported_marker() {
  return 42;
}

namespace quon::os {
namespace {

namespace fs = std::filesystem;

TEST(OsMemory, FiguresAreSane) {
  uint64_t total = total_ram_bytes();
  uint64_t avail = available_ram_bytes();
  uint64_t rss = process_rss_bytes();
  EXPECT_GT(total, uint64_t{64} << 20);
  EXPECT_GT(avail, 0u);
  EXPECT_LE(avail, total);
  EXPECT_GT(rss, 0u);
  EXPECT_LT(rss, total);
}

TEST(OsFiles, PreadContract) {
  testkit::TempDir dir;
  fs::path p = dir.path() / "data.bin";
  testkit::write_file(p, "0123456789");
  int fd = open_read(p);
  ASSERT_GE(fd, 0);
  char buf[32] = {};
  EXPECT_EQ(pread(fd, buf, 4, 3), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Crossing the end returns what is there; at or past the end returns 0.
  EXPECT_EQ(pread(fd, buf, 20, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(pread(fd, buf, 5, 10), 0);
  EXPECT_EQ(pread(fd, buf, 5, 1000), 0);
  EXPECT_EQ(pread(fd, buf, 5, ~uint64_t{0} - 2), 0);
  EXPECT_EQ(pread(fd, buf, 0, 0), 0);
  // The descriptor's own position is untouched.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  // Dropping cached pages is a request the system takes for any range of an open file.
  EXPECT_TRUE(set_uncached(fd));
  EXPECT_TRUE(set_uncached(fd, 3, 4));
  EXPECT_TRUE(set_uncached(fd, ~uint64_t{0} - 2, 100));
  EXPECT_EQ(pread(fd, buf, 4, 3), 4);  // reads are unchanged
  EXPECT_EQ(std::string(buf, 4), "3456");
  close_fd(fd);
  EXPECT_FALSE(set_uncached(fd));
  EXPECT_FALSE(set_uncached(-1));
  EXPECT_EQ(pread(-1, buf, 4, 0), -1);
  EXPECT_EQ(pread(fd, buf, 4, 0), -1);  // closed now
  close_fd(-1);
  EXPECT_EQ(open_read(dir.path() / "missing"), -1);
}

TEST(OsFiles, MapReadOnly) {
  testkit::TempDir dir;
  uint64_t size = 99;
  testkit::write_file(dir.path() / "empty", "");
  EXPECT_EQ(map_file_readonly(dir.path() / "empty", &size), nullptr);
  EXPECT_EQ(size, 0u);
  size = 99;
  EXPECT_EQ(map_file_readonly(dir.path() / "missing", &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(map_file_readonly(dir.path(), &size), nullptr);

  testkit::write_file(dir.path() / "f", "hello mapped");
  const void* p = map_file_readonly(dir.path() / "f", &size);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(size, 12u);
  EXPECT_EQ(std::memcmp(p, "hello mapped", 12), 0);
  advise_willneed(static_cast<const char*>(p) + 3, 5);  // unaligned start is fine
  // Locking may be refused by the limit; it must not crash and reports a boolean.
  (void)lock_pages(p, static_cast<size_t>(size));
  EXPECT_FALSE(lock_pages(nullptr, 10));
}

TEST(OsFiles, TempFilesAndDevices) {
  testkit::TempDir dir;
  fs::path a = make_temp_file("qeta");
  fs::path b = make_temp_file("qeta");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_regular_file(a));
  EXPECT_EQ(fs::file_size(a), 0u);
  EXPECT_TRUE(same_device(a, b));
  EXPECT_TRUE(same_device(dir.path(), dir.path() / "."));
  EXPECT_FALSE(same_device(dir.path(), dir.path() / "no-such-entry"));
  EXPECT_FALSE(same_device("/proc/self", "/"));
  fs::remove(a);
  fs::remove(b);
}

TEST(OsProgram, ExeDirAndBesideExe) {
  fs::path dir = exe_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::exists(dir / "quon_foundation_test"));
  EXPECT_EQ(beside_exe("/abs/./x"), fs::path("/abs/./x"));
  EXPECT_EQ(beside_exe("./arch-packs"), (dir / "arch-packs").lexically_normal());
  EXPECT_EQ(beside_exe("../x"), (dir.parent_path() / "x").lexically_normal());
}

TEST(OsModules, OpenAndLookUp) {
  std::string err = "untouched";
  EXPECT_EQ(dl_open("libdoes-not-exist-qeta.so", &err), nullptr);
  EXPECT_NE(err, "untouched");
  EXPECT_FALSE(err.empty());

  err = "untouched";
  void* z = dl_open("libz.so.1", &err);
  ASSERT_NE(z, nullptr) << err;
  EXPECT_EQ(err, "untouched");
  EXPECT_NE(dl_sym(z, "zlibVersion"), nullptr);
  EXPECT_EQ(dl_sym(z, "no_such_symbol_qeta"), nullptr);
  EXPECT_EQ(dl_sym(nullptr, "zlibVersion"), nullptr);
  // A library opened privately is still found by the any-module look-up.
  EXPECT_EQ(dl_sym_any("zlibVersion"), dl_sym(z, "zlibVersion"));

  void* marker = dl_sym_any("quon_os_test_exported_marker");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)()>(marker)(), 42);
  EXPECT_NE(dl_sym_any("strlen"), nullptr);
  EXPECT_EQ(dl_sym_any("no_such_symbol_anywhere_qeta"), nullptr);
}

volatile sig_atomic_t g_first = 0;
volatile sig_atomic_t g_second = 0;
void first_handler(int) { g_first = 1; }
void second_handler(int) { g_second = 1; }

TEST(OsProcess, InterruptHandlerSetsFlagAndRestores) {
  struct sigaction before;
  sigaction(SIGINT, nullptr, &before);
  // Ignoring the signal as the "previous" disposition makes the restore observable safely.
  signal(SIGINT, SIG_IGN);

  ASSERT_TRUE(install_interrupt(first_handler));
  raise(SIGINT);
  EXPECT_EQ(g_first, 1);

  // A second install without a restore keeps the first handler as the one to return to.
  ASSERT_TRUE(install_interrupt(second_handler));
  raise(SIGINT);
  EXPECT_EQ(g_second, 1);
  restore_interrupt();
  g_first = 0;
  raise(SIGINT);
  EXPECT_EQ(g_first, 1);

  ASSERT_TRUE(install_interrupt(second_handler));
  restore_interrupt();
  struct sigaction now;
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, first_handler);

  sigaction(SIGINT, &before, nullptr);
}

TEST(OsProcess, EnvironmentAndTty) {
  ::unsetenv("QETA_OS_TEST_VAR");
  set_env("QETA_OS_TEST_VAR", "one", false);
  EXPECT_STREQ(std::getenv("QETA_OS_TEST_VAR"), "one");
  set_env("QETA_OS_TEST_VAR", "two", false);
  EXPECT_STREQ(std::getenv("QETA_OS_TEST_VAR"), "one");
  set_env("QETA_OS_TEST_VAR", "three", true);
  EXPECT_STREQ(std::getenv("QETA_OS_TEST_VAR"), "three");
  ::unsetenv("QETA_OS_TEST_VAR");
  EXPECT_EQ(stdin_is_tty(), isatty(0) == 1);
}

}  // namespace
}  // namespace quon::os
