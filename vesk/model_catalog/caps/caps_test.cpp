// The capability table of a fixture catalogue against goldens, its helpers' edge cases, and the
// table shown by a real terminal: no line may wrap in a pane of the table's width.
#include "vesk/model_catalog/caps/caps.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/tui/measure.h"

namespace vesk::model_catalog::caps {
namespace {

namespace fs = std::filesystem;

// Checks the capability table from three sides: whole tables against golden files, the cutting and
// padding helpers on small inputs, and the output as a tmux pane displays it. row builds an entry
// with a fixed model id and no output limit, and install_fixture puts six of them into the
// process-wide catalogue. That catalogue is shared by the tests, so a test that renders the
// fixture installs it first; the helper test passes its values directly and needs no catalogue.
ModelEntry row(std::string name, std::string provider, std::uint64_t ctx, bool available,
               bool local, bool images, bool tools, bool reasoning) {
  return ModelEntry(std::move(name), "id", std::move(provider), std::nullopt, ctx, 0, available,
                    images, tools, reasoning, local);
}

void install_fixture() {
  // The entries cover a zero window, names and a provider in double-width characters, a local
  // model that is not available, a provider one column too long for its 12-column cell, and
  // combining and control characters. The last name is split after \x01 because the e of "end"
  // would otherwise be read as part of the hex escape.
  install({
      row("qwen3-8b", "MLX", 0, true, true, false, true, false),
      row("GPT-4o", "OpenAI", 131072, true, false, true, true, false),
      row("通义千问大模型旗舰版本二〇二五年夏季发布", "阿里云百炼平台", 32768, false, false, false,
          false, true),
      row("Offline local", "LM Studio", 4096, false, true, false, false, false),
      row("No key model", "Thirteen-Cols", 0, false, false, true, true, true),
      row("e\xcc\x81t\xc3\xa9 ctrl\x01"
          "end",
          "Groq", 8192, true, false, false, true, true),
  });
}

fs::path golden(std::size_t width) {
  return testkit::source_dir() / "vesk/model_catalog/caps/testdata" /
         ("table_" + std::to_string(width) + ".txt");
}

TEST(CapsTable, MatchesGoldensAtEveryWidth) {
  install_fixture();
  // 56 and 55 sit on either side of the switch from one line per entry to two; 1 and 0 must both
  // leave lines of at most one column.
  for (std::size_t width : {80u, 60u, 56u, 55u, 40u, 1u, 0u}) {
    const std::string got = caps_table(width);
    // With the variable set the golden is rewritten before it is compared, so such a run really
    // checks only the widths and line counts below.
    if (std::getenv("QETA_UPDATE_GOLDENS")) testkit::write_file(golden(width), got);
    EXPECT_EQ(got, testkit::read_file(golden(width))) << "width " << width;
    std::istringstream lines(got);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      // The header is left out of the exact check because it is cut but not padded: at 80 it stays
      // 64 columns wide.
      if (width >= 56 && n > 0)
        EXPECT_EQ(tui::display_width(line), width) << width << ": " << line;
      else
        EXPECT_LE(tui::display_width(line), std::max<std::size_t>(width, 1)) << line;
    }
    // One header plus the six fixture entries, on one line each (7) or two (13). Adding a fixture
    // entry changes both numbers and the goldens.
    EXPECT_EQ(n, 1 + (width >= 56 ? 6 : 12)) << width;
  }
  // An empty catalogue still prints the header line. The empty list stays installed after this
  // test.
  install({});
  EXPECT_EQ(caps_table(80), format::header::header(80) + "\n");
}

TEST(CapsTable, Helpers) {
  using format::cell::cell;
  using format::truncate::truncate;
  const std::string header = "── Models (✓ keyed · local ? no key)  I=image T=tool R=reason ──";
  EXPECT_EQ(tui::display_width(header), 64u);
  EXPECT_EQ(format::header::header(64), header);
  EXPECT_EQ(format::header::header(100), header);
  // Each closing "─" is 3 bytes and one column, so dropping 6 bytes leaves 62 columns and the
  // ellipsis brings it to 63.
  EXPECT_EQ(format::header::header(63), header.substr(0, header.size() - 6) + "…");
  EXPECT_EQ(format::header::header(0), "…");
  EXPECT_EQ(format::header::header(1), "…");
  struct Case {
    const char* text;
    std::size_t max;
    const char* want;
  };
  // The wide cases show that a character is never halved: at 4, 漢 uses 2 and 字 would need 2+2+1 =
  // 5, so the result is only 3 columns. A limit of 0 still gives the ellipsis for non-empty text.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"abc", 0, "…"},
      {"", 0, ""},
      {"漢字ab", 6, "漢字ab"},
      {"漢字ab", 5, "漢字…"},
      {"漢字ab", 4, "漢…"},
      {"漢字ab", 3, "漢…"},
      {"漢字ab", 2, "…"},
      {"e\xcc\x81xyz", 3, "e\xcc\x81x…"},
      {"a\x01\x02"
       "bcd",
       3,
       "a\x01\x02"
       "b…"},
      {"Thirteen-Cols", 12, "Thirteen-Co…"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.max), c.want) << c.text << " " << c.max;
  EXPECT_EQ(cell("漢", 4), "漢  ");
  EXPECT_EQ(cell("abcdef", 4), "abc…");
  EXPECT_EQ(cell("", 2), "  ");
  EXPECT_EQ(format::caps::caps(row("n", "p", 0, true, true, false, true, false)), "· T ·");
  EXPECT_EQ(format::caps::caps(row("n", "p", 0, true, true, true, true, true)), "I T R");
}

TEST(CapsTable, EveryLineFitsARealTerminalPane) {
  if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  install_fixture();
  testkit::TempDir dir;
  // One width for each layout: 60 prints 7 lines, 40 prints 13, and both fit the pane's 30 rows
  // without scrolling.
  for (int cols : {60, 40}) {
    const std::string table = caps_table(static_cast<std::size_t>(cols));
    const fs::path file = dir.path() / ("table" + std::to_string(cols));
    testkit::write_file(file, table);
    testkit::TmuxServer tmux(dir.path() / ("tmux" + std::to_string(cols)),
                             "caps" + std::to_string(cols));
    // The sleep keeps the pane's command running after cat ends, so the screen can still be
    // captured.
    ASSERT_TRUE(tmux.start("cat " + testkit::shell_quote(file.string()) + "; sleep 600", cols, 30));
    std::vector<std::string> want;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::string shown;  // controls draw nothing
      for (char c : line)
        if (static_cast<unsigned char>(c) >= 0x20) shown += c;
      while (!shown.empty() && shown.back() == ' ') shown.pop_back();
      want.push_back(shown);
    }
    std::vector<std::string> got;
    // The output reaches the pane some time after start, so the screen is captured afresh on each
    // try. Padding and the blank rows below the table are stripped first. Accepting more lines
    // than wanted lets a wrapped table end the wait and fail in the comparison.
    ASSERT_TRUE(testkit::eventually([&] {
      got.clear();
      std::istringstream pane(tmux.run("capture-pane -p -t t"));
      for (std::string line; std::getline(pane, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        got.push_back(line);
      }
      while (!got.empty() && got.back().empty()) got.pop_back();
      return got.size() >= want.size();
    }));
    // A wrapped line would show as two pane lines and shift every later one.
    EXPECT_EQ(got, want) << cols;
  }
}

}  // namespace
}  // namespace vesk::model_catalog::caps
