// The desktop layer without an X server: reading xwininfo and xprop output, the program runner
// and the no-desktop gate.
#include "vesk/computer/desktop.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/computer/backend.h"

namespace vesk::computer::desktop {
namespace {

TEST(DesktopTree, ClassesFromTheEndOfEachLine) {
  // The first title has quotes, a colon and a bracketed pair of its own, so reading from the front
  // of the line would find the wrong names. The root lines, the window with "()" and the one with
  // a single name must be left out, which leaves two windows.
  const std::string out =
      "\nxwininfo: Window id: 0x50d (the root window) (has no name)\n\n"
      "  Root window id: 0x50d (the root window) (has no name)\n"
      "  Parent window id: 0x0 (none)\n"
      "     3 children:\n"
      "     0x200004 \"Log \"A\": (\"x\" \"y\") | two\": (\"logwina\" \"Logwina\")  300x200+50+60  "
      "+50+60\n"
      "        1 child:\n"
      "        0x200003 (has no name): ()  300x200+0+0  +50+60\n"
      "     0x400007 (has no name): (\"only-one\")  1x1+0+0  +0+0\n"
      "     0x60000a \"Café\": (\"navigator\" \"Firefox-esr\")  10x10+0+0  +0+0\n";
  const auto windows = detail::parse_tree(out);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].id, 0x200004u);
  EXPECT_EQ(windows[0].instance, "logwina");
  EXPECT_EQ(windows[0].klass, "Logwina");
  EXPECT_EQ(windows[1].id, 0x60000au);
  EXPECT_EQ(windows[1].klass, "Firefox-esr");
}

TEST(DesktopProps, HexBytesAndCardinals) {
  struct Case {
    std::string out;
    std::optional<std::string> title;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> klass;
  };
  // Two strings, the instance and then the class, each closed by a 0x0 byte; the cases check the
  // second.
  const std::string cls = "WM_CLASS(STRING) = 0x61, 0x0, 0x42, 0x0\n";
  // The type in brackets decides how the bytes are read: 0xe9 in a STRING is converted from
  // Latin-1 to two UTF-8 bytes, while 0xff in a UTF8_STRING becomes the replacement character.
  // Output without a WM_CLASS line gives no class.
  const Case cases[] = {
      // _NET_WM_NAME wins over WM_NAME; UTF-8 bytes kept.
      {"_NET_WM_PID(CARDINAL) = 1234\n" + cls +
           "_NET_WM_NAME(UTF8_STRING) = 0x43, 0x61, 0x66, 0xc3, 0xa9, 0x7c, 0x22\n"
           "WM_NAME(STRING) = 0x78\n",
       "Caf\xc3\xa9|\"", 1234, "B"},
      // Only WM_NAME, Latin-1 in a STRING.
      {"_NET_WM_PID:  not found.\n" + cls +
           "_NET_WM_NAME:  not found.\n"
           "WM_NAME(STRING) = 0x43, 0x61, 0x66, 0xe9\n",
       "Caf\xc3\xa9", std::nullopt, "B"},
      // An empty _NET_WM_NAME is an empty title; two pids are no pid.
      {"_NET_WM_PID(CARDINAL) = 1, 2\n_NET_WM_NAME(UTF8_STRING) = \nWM_NAME(STRING) = 0x78\n", "",
       std::nullopt, std::nullopt},
      // Bad UTF-8 in a UTF8_STRING is replaced.
      {"_NET_WM_PID:  no such atom on any window.\n_NET_WM_NAME(UTF8_STRING) = 0x61, 0xff\n",
       "a\xef\xbf\xbd", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto p = detail::parse_props(c.out);
    EXPECT_EQ(p.title, c.title) << c.out;
    EXPECT_EQ(p.pid, c.pid) << c.out;
    EXPECT_EQ(p.klass, c.klass) << c.out;
  }
}

TEST(DesktopProps, PidText) {
  // 4294967295 is the largest 32-bit value; one more must give nothing rather than wrap round to
  // 0. Blanks are not trimmed, and a sign without digits is no number.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"42", 42},         {"+42", 42}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-1", {}},  {" 42", {}},
      {"42 ", {}},        {"", {}},    {"+", {}},
      {"0x10", {}},       {"++1", {}},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(detail::parse_pid(text), pid) << text;
}

TEST(DesktopProps, AsciiCaseOnly) {
  EXPECT_TRUE(detail::ascii_iequals("AlphaLog", "alphalog"));
  // An equal beginning is not enough: the lengths must match too.
  EXPECT_FALSE(detail::ascii_iequals("alpha", "alphalog"));
  EXPECT_FALSE(detail::ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é
  EXPECT_FALSE(detail::ascii_iequals("alpha.*", "alphalog"));
}

TEST(DesktopRunner, OutputErrorsAndStartFailures) {
  // printf turns \377 into the byte 0xff, which is not valid UTF-8 and becomes U+FFFD; the blanks,
  // newline and tab at the ends are trimmed. The expected literal is split because a "b" straight
  // after \xbd would be read as part of the hex escape.
  EXPECT_EQ(run_program({"sh", "-c", "printf '  a\\377b \\n\\t'"}),
            "a\xef\xbf\xbd"
            "b");
  // When the status is not 0, standard output is dropped and only the trimmed standard error
  // becomes the message.
  EXPECT_EQ(run_program({"sh", "-c", "echo out; echo '  bad thing ' >&2; exit 3"}),
            std::unexpected(std::string("bad thing")));
  // This program prints nothing, so the message is built from its name and status.
  EXPECT_EQ(run_program({"false"}),
            std::unexpected(std::string("false failed with exit status: 1")));
  EXPECT_EQ(run_program({"no-such-program-x11"}),
            std::unexpected(
                std::string("run no-such-program-x11: No such file or directory (os error 2)")));
}

TEST(DesktopGate, NamesWhatIsMissing) {
  testkit::TempDir bin("x11-bin");
  // A stub stands in for xdotool, so the test does not depend on the real one being installed. It
  // needs execute permission, set below, or the lookup would pass over it.
  testkit::write_file(bin.path() / "xdotool", "#!/bin/sh\n");
  std::filesystem::permissions(bin.path() / "xdotool", std::filesystem::perms::owner_all);
  const std::string with = bin.path().string() + ":/usr/bin:/bin";
  const char* without = "/nonexistent-dir";
  struct Case {
    const char* display;
    std::string path;
    std::string line;  // empty: available
  };
  // An empty DISPLAY counts as unset. When both conditions fail, one line names both, DISPLAY
  // first.
  const Case cases[] = {
      {":5", with, ""},
      {nullptr, with, "no desktop: DISPLAY is not set"},
      {"", with, "no desktop: DISPLAY is not set"},
      {":5", without, "no desktop: xdotool not found on PATH (install the Debian package xdotool)"},
      {nullptr, without,
       "no desktop: DISPLAY is not set, xdotool not found on PATH (install the Debian package "
       "xdotool)"},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv display("DISPLAY", c.display);
    testkit::ScopedEnv path("PATH", c.path.c_str());
    const auto ok = desktop_available();
    EXPECT_EQ(ok ? "" : ok.error(), c.line) << (c.display ? c.display : "(unset)") << " " << c.path;
  }
}

TEST(DesktopGate, ListingRefusedWithoutDisplay) {
  testkit::ScopedEnv display("DISPLAY", nullptr);
  // The listing is asked for through the backend and directly, and both must give the same line.
  auto backend = backend::make_osascript_backend();
  EXPECT_EQ(backend->name(), "osascript");
  EXPECT_EQ(backend->list_apps(), std::unexpected(std::string("no desktop: DISPLAY is not set")));
  EXPECT_EQ(list_apps::list_apps(), std::unexpected(std::string("no desktop: DISPLAY is not set")));
}

TEST(DesktopScreenshot, FileNamesAndHome) {
  {
    // HOME is unset only inside this block, before the temporary home is set up for the remaining
    // steps.
    testkit::ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(screenshot::capture_screenshot("x"),
              std::unexpected(std::string("home directory not found")));
  }
  testkit::TempHome home;
  // A plain file where a directory has to go makes the creation fail whatever the user's
  // permissions are, so this also works as root.
  testkit::write_file(home.path() / ".vesk", "a file, not a folder");
  const auto r = screenshot::capture_screenshot("x");
  ASSERT_FALSE(r);
  // Only the start is compared, since the reason after it depends on the system.
  EXPECT_TRUE(r.error().starts_with("create " +
                                    (home.path() / ".vesk/computer-screenshots").string() + ": "))
      << r.error();
  // Without ImageMagick's import the error names the program and the package that brings it.
  std::filesystem::remove(home.path() / ".vesk");
  // The blocking file is removed first so that the folder can be created and the lookup is
  // reached. PATH then names only the temporary home, which holds no "import".
  testkit::ScopedEnv path("PATH", home.path().c_str());
  EXPECT_EQ(screenshot::capture_screenshot("x"),
            std::unexpected(
                std::string("import not found on PATH (install the Debian package imagemagick)")));
}

}  // namespace
}  // namespace vesk::computer::desktop
