/*
 * Checks the export at three depths: placed text lines and page operators for most cases, whole
 * PDF bytes against a stored golden, and the write to disk. The helpers build a session in memory,
 * run render::render into a Layout, and flatten that into strings of font, size and text. Expected
 * strings hold page bytes, not UTF-8: \xb7 and \x97 are the WinAnsi middle dot and em dash, and
 * parentheses carry the backslash that PDF strings need. A wording, size or font change therefore
 * shows up here and in the golden together.
 */
#include "vesk/present/export_pdf/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/present/export_pdf/placed_lines_testutil.h"
#include "vesk/tool/image_view/image_src/image_src.h"

namespace vesk::present::export_pdf {
namespace {

using provider::ApiMessage;
using provider::ContentBlock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::placed;

ApiMessage message(std::string role, std::vector<ContentBlock> blocks) {
  return ApiMessage{std::move(role), std::move(blocks)};
}

ContentBlock text(std::string t) { return ContentBlock::Text{std::move(t)}; }

// The id is fixed because the header prints it, and prints it again as the title when none is set.
session::Session session_of(std::vector<ApiMessage> messages) {
  session::Session s("s-1700000000000", "/tmp");
  s.messages_mut() = std::move(messages);
  return s;
}

// Pass `images` to keep the embedded pictures; otherwise they go to a local vector and are dropped
// on return.
std::vector<std::string> rendered(const session::Session& s, std::string_view display,
                                  std::vector<PdfImage>* images = nullptr) {
  Layout l;
  std::vector<PdfImage> own;
  render::render(s, display, l, images ? *images : own);
  return placed(l);
}

// The 1x1 RGB PNG of a single red pixel, written by hand with stored (uncompressed) deflate.
std::string tiny_png() {
  // The explicit length is needed because the literal is full of NUL bytes, which would end a
  // plain C string at once. It adds up the signature (8), IHDR (12 + 13), IDAT (12 + 15) and IEND
  // (12). The chunk checksums are left zero, which works because the chunk walk does not verify
  // them.
  return std::string(
      "\x89PNG\r\n\x1a\n"
      "\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\0\0\0\0"
      "\0\0\0\x0fIDAT\x78\x01\x01\x04\0\xfb\xff\0\xff\0\0\x03\x01\x01\0\0\0\0\0"
      "\0\0\0\0IEND\0\0\0\0",
      8 + 25 + 27 + 12);
}

TEST(PdfExport, HeaderAloneForAnEmptySession) {
  session::Session s = session_of({});
  EXPECT_THAT(
      rendered(s, "full"),
      ElementsAre("F2 17.0 s-1700000000000",
                  "F1 8.0 session s-1700000000000   \xb7   - / -   \xb7   reasoning: full"));
  s.set_title("A title");
  s.provider = "anthropic";
  s.model = "m-1";
  // The display mode is printed as given, even when it is no known mode.
  EXPECT_THAT(rendered(s, "whatever"),
              ElementsAre("F2 17.0 A title",
                          "F1 8.0 session s-1700000000000   \xb7   anthropic / m-1   \xb7   "
                          "reasoning: whatever"));
  Layout l;
  std::vector<PdfImage> images;
  render::render(s, "full", l, images);
  // Even without messages there is one page to hold the header.
  EXPECT_EQ(l.pages.size(), 1u);
}

TEST(PdfExport, CappedKeepsWholeCharactersAndSaysWhatWasDropped) {
  // The limit is 4000 bytes and inclusive: exactly 4000 pass unchanged, one more brings the
  // notice.
  EXPECT_EQ(capped(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(capped(std::string(4001, 'x')),
            std::string(4000, 'x') + "\n\xe2\x80\xa6 [truncated 1 of 4001 bytes]");
  // The two-byte character covers bytes 4000 and 4001, so the cut moves forward to its end: 4001
  // bytes are kept and 2 of 4003 dropped.
  const std::string wide = std::string(3999, 'x') + "\xc3\xa9" + "yz";
  EXPECT_EQ(capped(wide),
            std::string(3999, 'x') + "\xc3\xa9\n\xe2\x80\xa6 [truncated 2 of 4003 bytes]");
  // Same rule with four bytes: the emoji starts at offset 3998 and is kept whole, giving 4002
  // bytes before the notice.
  const std::string emoji = std::string(3998, 'x') + "\xf0\x9f\x98\x80" + "z";
  EXPECT_EQ(capped(emoji).substr(0, 4002), std::string(3998, 'x') + "\xf0\x9f\x98\x80");
}

TEST(PdfExport, ReasoningFollowsTheDisplayMode) {
  const auto s = session_of({message("assistant", {text("<think>one. more</think>two")})});
  const std::vector<std::string> head = {"F2 17.0 s-1700000000000"};
  // Drops the title, the session line and the role label, leaving what the message's blocks
  // placed.
  auto body = [](std::vector<std::string> all) {
    return std::vector<std::string>(all.begin() + 3, all.end());
  };
  EXPECT_THAT(body(rendered(s, "off")), ElementsAre("F1 9.5 two"));
  EXPECT_THAT(body(rendered(s, "full")),
              ElementsAre("F2 8.0 Reasoning", "F4 8.5 one. more", "F1 9.5 two"));
  // Summary mode keeps only the first sentence of the reasoning.
  EXPECT_THAT(body(rendered(s, "summary")),
              ElementsAre("F2 8.0 Reasoning", "F4 8.5 one.", "F1 9.5 two"));
  // Without a closing tag the rest is reasoning; blank text around it places nothing.
  const auto open = session_of({message("assistant", {text("  \n<think>a\n**b**\n")})});
  // Reasoning is split into lines but not read as Markdown, so the asterisks stay.
  EXPECT_THAT(body(rendered(open, "full")),
              ElementsAre("F2 8.0 Reasoning", "F4 8.5 a", "F4 8.5 **b**"));
  // In a user message the tags are ordinary text.
  const auto user = session_of({message("user", {text("<think>x</think>")})});
  EXPECT_THAT(body(rendered(user, "off")), ElementsAre("F1 9.5 <think>x</think>"));
}

TEST(PdfExport, RolesToolsAndImagesHaveTheirLabels) {
  // The JSON object keeps its keys sorted, which is why the expected line reads list, n, path and
  // not the order written here.
  nlohmann::json input = {{"path", "a b.txt"}, {"n", 2}, {"list", {true, nullptr}}};
  // The sharp s checks that role labels are uppercased as Unicode, one letter becoming SS. Its
  // literal is split before the "e" because a hex escape would otherwise swallow that letter as
  // another digit.
  const auto s = session_of({
      message("system", {}),
      message("stra\xc3\x9f"
              "e",
              {}),
      message("assistant", {ContentBlock::ToolUse{"id-1", "read", input}}),
      message("user", {ContentBlock::ToolResult{"id-1", "line 1\r\nline 2\n", true},
                       ContentBlock::ToolResult{"id-2", "ok", std::nullopt}}),
      message("user", {ContentBlock::Image{{"base64", "image/gif", "R0lGODlh"}},
                       ContentBlock::Image{{"base64", "image/png", "not base64!"}},
                       ContentBlock::Image{
                           {"base64", "image/png", tool::image_view::base64_encode(tiny_png())}}}),
  });
  Layout l;
  std::vector<PdfImage> images;
  render::render(s, "full", l, images);
  const auto lines = placed(l);
  // The first two lines, title and session line, are skipped. The tool result also shows that CRLF
  // ends a line without leaving a stray character, and that the final newline adds no empty line.
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 2, lines.end()),
      ElementsAre("F2 9.0 SYSTEM", "F2 9.0 STRASSE", "F2 9.0 ASSISTANT", "F2 8.5 tool: read",
                  "F3 8.0 {\"list\":[true,null],\"n\":2,\"path\":\"a b.txt\"}", "F2 9.0 USER",
                  "F2 8.5 tool result \\(error\\)", "F3 8.0 line 1", "F3 8.0 line 2",
                  "F2 8.5 tool result", "F3 8.0 ok", "F2 9.0 USER",
                  "F4 8.5 [image: image/gif \x97 not embeddable]",
                  "F4 8.5 [image: image/png \x97 not embeddable]"));
  const auto runs = testutil::placed_runs(l);
  // These indexes count the two header lines: 2 is SYSTEM, 7 the first USER and 8 the failed tool
  // result, each in its own colour.
  EXPECT_EQ(runs[2][0].colour, "0.450 0.450 0.450");
  EXPECT_EQ(runs[7][0].colour, "0.100 0.300 0.650");
  EXPECT_EQ(runs[8][0].colour, "0.700 0.150 0.150");
  // Only the third image embeds: GIF has no decoder here and the second source is not base64.
  // ASSERT stops the test before images[0] is read from an empty vector.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].data, (std::vector<std::uint8_t>{0xff, 0, 0}));
  // One pixel is drawn as one point, with 48.0 as its horizontal position.
  EXPECT_THAT(l.page().ops, HasSubstr("q 1.0 0 0 1.0 48.0 "));
  EXPECT_THAT(l.page().ops, HasSubstr(" cm /Im0 Do Q\n"));
  // Every message opens with its rule.
  std::size_t rules = 0;
  // Stepping one past each match keeps find from returning the same one forever.
  for (std::size_t at = 0; (at = l.page().ops.find(" 0.6 re f\n", at)) != std::string::npos; ++at)
    ++rules;
  EXPECT_EQ(rules, 5u);
}

TEST(PdfExport, OnePageSessionEqualsTheGolden) {
  session::Session s = session_of({
      message("user", {text("# Plan\n- **bold** item with `code`\n\n(parens) and caf\xc3\xa9")}),
      message("assistant", {text("<think>Weigh it.</think>Done \xe2\x80\x94 ok.")}),
  });
  s.set_title("Golden");
  s.provider = "p";
  const std::string pdf = render_session_pdf(s, "full");
  const std::string path =
      std::string(QETA_SOURCE_DIR) + "/vesk/present/export_pdf/testdata/one_page_session.pdf";
  std::ifstream in(path, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  // The comparison is byte for byte, so output must not depend on the time or the machine. A
  // golden that cannot be opened reads as empty and fails here.
  EXPECT_EQ(pdf, golden.str());
  EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_THAT(pdf, HasSubstr("8 0 obj\n<< /Type /Catalog /Pages 5 0 R >>\nendobj\n"));
  EXPECT_THAT(pdf, HasSubstr("trailer\n<< /Size 9 /Root 8 0 R >>\n"));
}

TEST(PdfExport, WritesThroughAReplacementSoAFailureKeepsTheOldFile) {
  testkit::TempDir dir;
  const auto s = session_of({message("user", {text("hi")})});
  const auto path = dir.path() / "out.pdf";
  auto n = export_session_pdf(s, "full", path);
  ASSERT_TRUE(n);
  // The returned number is the size of the file written, in bytes.
  EXPECT_EQ(*n, std::filesystem::file_size(path));
  // A directory in the way: the write fails with the system's error and nothing is left.
  std::filesystem::create_directory(dir.path() / "busy.pdf");
  // The entry inside makes the directory non-empty, and its survival below shows that the failed
  // export did not clear the target away.
  std::filesystem::create_directory(dir.path() / "busy.pdf" / "x");
  auto failed = export_session_pdf(s, "full", dir.path() / "busy.pdf");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "busy.pdf" / "x"));
}

}  // namespace
}  // namespace vesk::present::export_pdf
