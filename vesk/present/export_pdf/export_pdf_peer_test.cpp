// The built vesk binary exports saved sessions; Debian's PDF tools read what it wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/present/export_pdf/image_fixtures_testutil.h"
#include "vesk/session/session.h"
#include "vesk/session/storage.h"
#include "vesk/tool/image_view/image_src/image_src.h"
#include "vesk/util/rt/process.h"
#include "win-tarvo-server/media/testdata/image_fixture.h"

namespace vesk::present::export_pdf {
namespace {

namespace fs = std::filesystem;
using provider::ApiMessage;
using provider::ContentBlock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out, err;
};

bool have(const char* program) {
  rt::Command cmd;
  cmd.argv = {program, "-v"};
  return rt::run(cmd).has_value();
}

ContentBlock image_block(const testutil::Bytes& b, const char* media_type) {
  return ContentBlock::Image{{"base64", media_type, tool::image_view::base64_encode(b)}};
}

class ExportPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"qpdf", "pdftotext", "pdfimages", "pdftoppm", "pdfinfo"})
      if (!have(p)) GTEST_SKIP() << p << " is not installed (qpdf, poppler-utils)";
  }

  Outcome run(std::vector<std::string> argv, std::string display = "full") {
    testkit::write_file(home_.path() / ".vesk" / "reasoning.toml",
                        "[reasoning]\ndisplay = \"" + display + "\"\n");
    rt::Command cmd;
    cmd.argv = std::move(argv);
    cmd.cwd = project_.path();
    cmd.env.emplace_back("HOME", home_.path().string());
    cmd.timeout = std::chrono::seconds(120);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }

  Outcome vesk(std::vector<std::string> args, std::string display = "full") {
    args.insert(args.begin(), (fs::path(QETA_BINARY_DIR) / "vesk").string());
    return run(std::move(args), std::move(display));
  }

  std::string save(std::vector<ApiMessage> messages, std::string title = "Export check") {
    session::Session s = session::Session::create(project_.path());
    s.set_title(std::move(title));
    s.provider = "anthropic";
    s.model = "m-test";
    s.messages_mut() = std::move(messages);
    EXPECT_TRUE(session::save_to_dir(s, home_.path() / ".vesk" / "sessions"));
    return s.id();
  }

  std::string tool_out(std::vector<std::string> argv) {
    const Outcome r = run(std::move(argv));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Every word's right edge from `pdftotext -bbox`.
  std::vector<std::pair<std::string, double>> word_edges(const fs::path& pdf) {
    const std::string html = tool_out({"pdftotext", "-bbox", pdf.string(), "-"});
    std::vector<std::pair<std::string, double>> out;
    for (std::size_t at = 0; (at = html.find("<word ", at)) != std::string::npos; ++at) {
      const std::size_t x = html.find("xMax=\"", at);
      const std::size_t gt = html.find('>', at);
      const std::size_t end = html.find("</word>", gt);
      out.emplace_back(html.substr(gt + 1, end - gt - 1), std::stod(html.substr(x + 6)));
    }
    return out;
  }

  testkit::TempHome home_;
  testkit::TempDir project_{"vesk-export"};
};

std::vector<ApiMessage> full_session() {
  const testutil::Bytes png = quon::testimg::png(60, 40, [](int x, int y) {
    return quon::testimg::Rgba{uint8_t(x * 4), uint8_t(y * 6), 90, 255};
  });
  const testutil::Bytes jpg = quon::testimg::solid_jpeg(50, 30, 20, 160, 40);
  std::string capitals;
  for (int i = 0; i < 12; ++i) capitals += "WMWMW CAPITALS ";
  return {
      ApiMessage{"user",
                 {ContentBlock::Text{"# Plan of the week WWW MMM WWW MMM WWW MMM WWW MMM WWW "
                                     "MMM WWW MMM\n## Second level\n- item with **bold** and "
                                     "`inline code`\n* another item\n```cpp\nint main() {\n  "
                                     "return 0;\n}\n```\n| col a | col b |\n|---|---|\n| 1 | 2 "
                                     "|\nAccents: caf\xc3\xa9 na\xc3\xafve \xc3\x86r\xc3\xb8sk"
                                     "\xc3\xb8"
                                     "bing\nCJK \xe4\xb8\xad\xe6\x96\x87 emoji "
                                     "\xf0\x9f\x98\x80 end\n" +
                                     capitals},
                  image_block(png, "image/png"), image_block(jpg, "image/jpeg")}},
      ApiMessage{"assistant",
                 {ContentBlock::Text{"<think>Secret musing first. Then more.</think>Visible "
                                     "answer."},
                  ContentBlock::ToolUse{"t1", "bash", {{"command", "ls -la"}}},
                  ContentBlock::ToolUse{"t2", "read", {{"path", "big.txt"}}}}},
      ApiMessage{"user",
                 {ContentBlock::ToolResult{"t1", "boom: no such file", true},
                  ContentBlock::ToolResult{"t2", std::string(5000, 'z'), std::nullopt}}},
  };
}

TEST_F(ExportPdf, ASavedSessionBecomesADocumentThePdfToolsRead) {
  const std::string id = save(full_session());
  const Outcome r = vesk({"export", "--pdf", id});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path pdf = project_.path() / (id + ".pdf");
  EXPECT_EQ(r.out, "exported " + id + " \xe2\x86\x92 " + id + ".pdf (" +
                       std::to_string(fs::file_size(pdf)) + " bytes, reasoning: full)\n");
  EXPECT_THAT(tool_out({"qpdf", "--check", pdf.string()}),
              HasSubstr("No syntax or stream encoding errors found"));

  const std::string text = tool_out({"pdftotext", pdf.string(), "-"});
  std::size_t at = 0;
  for (const char* want : {"Export check",
                           "session ",
                           "\xc2\xb7",
                           "anthropic / m-test",
                           "reasoning: full",
                           "USER",
                           "Plan of the week",
                           "Second level",
                           "- item with bold and inline code",
                           "- another item",
                           "int main() {",
                           "return 0;",
                           "| col a | col b |",
                           "|---|---|",
                           "Accents: caf\xc3\xa9 na\xc3\xafve \xc3\x86r\xc3\xb8sk\xc3\xb8"
                           "bing",
                           "CJK ?? emoji ? end",
                           "WMWMW CAPITALS",
                           "ASSISTANT",
                           "Reasoning",
                           "Secret musing first. Then more.",
                           "Visible answer.",
                           "tool: bash",
                           "{\"command\":\"ls -la\"}",
                           "tool: read",
                           "tool result (error)",
                           "boom: no such file",
                           "tool result",
                           "zzzz",
                           "\xe2\x80\xa6 [truncated 1000 of 5000 bytes]"}) {
    const std::size_t found = text.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << want << "\n" << text;
    at = found + 1;
  }

  // Raw RGB samples and the JPEG passed through.
  const std::string images = tool_out({"pdfimages", "-list", pdf.string()});
  EXPECT_THAT(images, ::testing::ContainsRegex("image +60 +40 +rgb +3 +8 +image"));
  EXPECT_THAT(images, ::testing::ContainsRegex("image +50 +30 +rgb +3 +8 +jpeg"));

  // Every page renders.
  const std::string info = tool_out({"pdfinfo", pdf.string()});
  const int pages = std::stoi(info.substr(info.find("Pages:") + 6));
  EXPECT_GE(pages, 1);
  const fs::path prefix = project_.path() / "page";
  tool_out({"pdftoppm", "-r", "50", "-png", pdf.string(), prefix.string()});
  int rendered = 0;
  for (const auto& e : fs::directory_iterator(project_.path()))
    if (e.path().filename().string().starts_with("page") && e.path().extension() == ".png")
      ++rendered;
  EXPECT_EQ(rendered, pages);

  // Capitals and bold headings stay inside the page: nothing passes the column's right edge.
  for (const auto& [word, x] : word_edges(pdf)) EXPECT_LE(x, 547.5) << word;
}

// A read result numbers its lines with a tab after the number: the PDF shows spaces there,
// up to the next multiple of eight columns.
TEST_F(ExportPdf, TabsInAReadResultBecomeSpaces) {
  const std::string id = save({
      ApiMessage{"assistant", {ContentBlock::ToolUse{"t1", "read", {{"path", "f.py"}}}}},
      ApiMessage{"user",
                 {ContentBlock::ToolResult{"t1", "     1\tdef f(x):\n     2\t\treturn x\n",
                                           std::nullopt}}},
  });
  const Outcome r = vesk({"export", "--pdf", id});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path pdf = project_.path() / (id + ".pdf");
  const std::string text = tool_out({"pdftotext", "-layout", pdf.string(), "-"});
  // The layout mode places words by their positions: a gap, not "1?def".
  EXPECT_THAT(text, ::testing::ContainsRegex("1  +def f\\(x\\):"));
  EXPECT_THAT(text, ::testing::ContainsRegex("2  +return x"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("?")));
  // The page's own text holds the spaces: to column 8 after "     1", to 16 after a second tab.
  const std::string raw =
      tool_out({"qpdf", "--qdf", "--object-streams=disable", pdf.string(), "-"});
  EXPECT_THAT(raw, HasSubstr("     1  "));
  EXPECT_THAT(raw, HasSubstr("     2          "));
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("\t")));
}

TEST_F(ExportPdf, TheDisplayModeDecidesWhatReasoningShows) {
  const std::string id = save({ApiMessage{
      "assistant", {ContentBlock::Text{"<think>First thought. Second thought.</think>Answer."}}}});
  const struct {
    const char* mode;
    bool label;
    bool second;
  } modes[] = {{"off", false, false}, {"full", true, true}, {"summary", true, false}};
  for (const auto& m : modes) {
    const Outcome r = vesk({"export", "--pdf", id, "--out", "m.pdf"}, m.mode);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("reasoning: ") + m.mode + ")\n"));
    const std::string text = tool_out({"pdftotext", (project_.path() / "m.pdf").string(), "-"});
    EXPECT_EQ(text.find("Reasoning") != std::string::npos, m.label) << m.mode;
    EXPECT_EQ(text.find("First thought.") != std::string::npos, m.label) << m.mode;
    EXPECT_EQ(text.find("Second thought.") != std::string::npos, m.second) << m.mode;
    EXPECT_THAT(text, HasSubstr("Answer.")) << m.mode;
  }
}

TEST_F(ExportPdf, ACmykJpegKeepsItsColour) {
  // Cyan, stored inverted as Adobe's CMYK JPEGs are.
  const std::string id = save({ApiMessage{
      "user", {image_block(testutil::cmyk_jpeg(40, 40, 0, 255, 255, 255), "image/jpeg")}}});
  // The same samples unmarked would be read as full magenta, yellow and black.
  ASSERT_EQ(vesk({"export", "--pdf", id, "--out", "c.pdf"}).status, 0);
  const fs::path pdf = project_.path() / "c.pdf";
  EXPECT_THAT(tool_out({"pdfimages", "-list", pdf.string()}),
              ::testing::ContainsRegex("image +40 +40 +cmyk +4 +8 +jpeg"));
  tool_out({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-singlefile", pdf.string(),
            (project_.path() / "c").string()});
  // The image's middle: 20 points right of the margin, 20 below its top at 109.1.
  std::ifstream in(project_.path() / "c.ppm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  std::string px((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(magic, "P6");
  const std::size_t at = (static_cast<std::size_t>(129) * w + 68) * 3;
  ASSERT_LT(at + 2, px.size());
  const auto r = static_cast<unsigned char>(px[at]), g = static_cast<unsigned char>(px[at + 1]),
             b = static_cast<unsigned char>(px[at + 2]);
  EXPECT_LT(r, 100) << int(r) << " " << int(g) << " " << int(b);
  EXPECT_GT(g, 140) << int(r) << " " << int(g) << " " << int(b);
  EXPECT_GT(b, 180) << int(r) << " " << int(g) << " " << int(b);
}

TEST_F(ExportPdf, AWriteCutShortKeepsTheEarlierFile) {
  const std::string id = save(full_session());
  const fs::path pdf = project_.path() / (id + ".pdf");
  testkit::write_file(pdf, "an earlier export\n");
  // A file size limit of 16 KiB (binding for root too) and SIGXFSZ ignored, so the write
  // fails with an error instead of ending the program.
  const std::string bin = (fs::path(QETA_BINARY_DIR) / "vesk").string();
  const Outcome r = run(
      {"/bin/bash", "-c", "ulimit -f 16; trap '' XFSZ; exec \"$0\" export --pdf \"$1\"", bin, id});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: write " + id + ".pdf: File too large (os error 27)"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testkit::read_file(pdf), "an earlier export\n");
  for (const auto& e : fs::directory_iterator(project_.path()))
    EXPECT_EQ(e.path(), pdf) << "left behind: " << e.path();
}

}  // namespace
}  // namespace vesk::present::export_pdf
