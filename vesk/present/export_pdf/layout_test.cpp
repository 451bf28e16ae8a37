/*
 * Pins down the numbers and bytes of the PDF export from the bottom up: glyph widths against AFM
 * metrics, text escaping, line wrapping, image placement, and finally the assembled file. The
 * layout tests start from a fresh Layout at y = 794 and check both the operators written and where
 * y ends, since the next item is placed from there. Because exact strings are compared, a change
 * to number formatting, object order or margins shows up here.
 */
#include "vesk/present/export_pdf/layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "vesk/present/export_pdf/fonts.h"
#include "vesk/present/export_pdf/placed_lines_testutil.h"
#include "vesk/present/export_pdf/writer.h"

namespace vesk::present::export_pdf {
namespace {

// The glyph WinAnsiEncoding names at each byte from 32 to 255 (empty where it has none).
std::vector<std::string> win_ansi_glyphs() {
  // Index 0 stands for byte 32, so 224 entries reach byte 255. Entries that are never filled stay
  // empty and are skipped by the width test.
  std::vector<std::string> names(224);
  const char* ascii =
      "space exclam quotedbl numbersign dollar percent ampersand quotesingle parenleft "
      "parenright asterisk plus comma hyphen period slash zero one two three four five six "
      "seven eight nine colon semicolon less equal greater question at";
  std::istringstream in(ascii);
  // b runs on through the lists below. The first holds 33 names, bytes 32 to 64, which is why "A"
  // lands on 65; a name lost or added would shift every later one.
  std::size_t b = 32;
  for (std::string w; in >> w;) names[b++ - 32] = w;
  for (char c = 'A'; c <= 'Z'; ++c) names[b++ - 32] = std::string(1, c);
  for (const char* w :
       {"bracketleft", "backslash", "bracketright", "asciicircum", "underscore", "grave"})
    names[b++ - 32] = w;
  for (char c = 'a'; c <= 'z'; ++c) names[b++ - 32] = std::string(1, c);
  for (const char* w : {"braceleft", "bar", "braceright", "asciitilde"}) names[b++ - 32] = w;
  // The gaps are 0x81, 0x8D, 0x8F, 0x90 and 0x9D. Together with 127 they are the entries left
  // without a name.
  const std::map<int, std::string> high = {
      {0x80, "Euro"},         {0x82, "quotesinglbase"}, {0x83, "florin"},
      {0x84, "quotedblbase"}, {0x85, "ellipsis"},       {0x86, "dagger"},
      {0x87, "daggerdbl"},    {0x88, "circumflex"},     {0x89, "perthousand"},
      {0x8A, "Scaron"},       {0x8B, "guilsinglleft"},  {0x8C, "OE"},
      {0x8E, "Zcaron"},       {0x91, "quoteleft"},      {0x92, "quoteright"},
      {0x93, "quotedblleft"}, {0x94, "quotedblright"},  {0x95, "bullet"},
      {0x96, "endash"},       {0x97, "emdash"},         {0x98, "tilde"},
      {0x99, "trademark"},    {0x9A, "scaron"},         {0x9B, "guilsinglright"},
      {0x9C, "oe"},           {0x9E, "zcaron"},         {0x9F, "Ydieresis"}};
  for (const auto& [k, v] : high) names[k - 32] = v;
  std::istringstream rest(
      "space exclamdown cent sterling currency yen brokenbar section dieresis copyright "
      "ordfeminine guillemotleft logicalnot hyphen registered macron degree plusminus "
      "twosuperior threesuperior acute mu paragraph periodcentered cedilla onesuperior "
      "ordmasculine guillemotright onequarter onehalf threequarters questiondown Agrave Aacute "
      "Acircumflex Atilde Adieresis Aring AE Ccedilla Egrave Eacute Ecircumflex Edieresis "
      "Igrave Iacute Icircumflex Idieresis Eth Ntilde Ograve Oacute Ocircumflex Otilde "
      "Odieresis multiply Oslash Ugrave Uacute Ucircumflex Udieresis Yacute Thorn germandbls "
      "agrave aacute acircumflex atilde adieresis aring ae ccedilla egrave eacute ecircumflex "
      "edieresis igrave iacute icircumflex idieresis eth ntilde ograve oacute ocircumflex "
      "otilde odieresis divide oslash ugrave uacute ucircumflex udieresis yacute thorn "
      "ydieresis");
  // Restarts after the table above. The 96 names fill 0xA0 to 0xFF exactly, and one more would be
  // written past the end of the vector.
  b = 0xA0;
  for (std::string w; rest >> w;) names[b++ - 32] = w;
  return names;
}

// "C 65 ; WX 667 ; N A ; B ..." lines of an AFM file, by glyph name.
std::map<std::string, unsigned> afm_widths(const std::string& file) {
  // A missing file is not an error here: nothing can be read and the map comes back empty, which
  // the test takes as a reason to skip.
  std::ifstream in("/usr/share/fonts/type1/urw-base35/" + file);
  std::map<std::string, unsigned> out;
  for (std::string l; std::getline(in, l);) {
    // Glyph lines begin with "C " while the header and kerning lines do not.
    if (!l.starts_with("C ")) continue;
    std::istringstream f(l);
    std::string c, code, semi, wx, name, n;
    unsigned width = 0;
    // The character code is read but not used, because the font's own encoding differs from
    // WinAnsi. The name is what links a width to a byte, and it also finds glyphs that have no
    // code of their own.
    if (f >> c >> code >> semi >> wx >> width >> semi >> n >> name && wx == "WX" && n == "N")
      out[name] = width;
  }
  return out;
}

// The metric-compatible faces the PDF readers draw with are the reference for our widths.
TEST(PdfFonts, WidthsMatchTheStandardFacesMetrics) {
  const auto glyphs = win_ansi_glyphs();
  const struct {
    std::uint8_t font;
    const char* afm;
  } faces[] = {{kRegular, "NimbusSans-Regular.afm"},
               {kBold, "NimbusSans-Bold.afm"},
               {kMono, "NimbusMonoPS-Regular.afm"},
               {kItalic, "NimbusSans-Italic.afm"}};
  for (const auto& f : faces) {
    const auto widths = afm_widths(f.afm);
    // Skipping leaves the whole test, so the faces after this one are not compared either.
    if (widths.empty()) GTEST_SKIP() << "fonts-urw-base35 is not installed";
    for (std::size_t b = 32; b < 256; ++b) {
      if (glyphs[b - 32].empty()) continue;
      // Stops before the lookup below, which would throw for a name the font file does not have.
      ASSERT_TRUE(widths.count(glyphs[b - 32])) << f.afm << " " << glyphs[b - 32];
      EXPECT_EQ(advance(f.font, static_cast<unsigned char>(b)), widths.at(glyphs[b - 32]))
          << f.afm << " byte " << b << " " << glyphs[b - 32];
    }
  }
}

// Each character gives one output byte, apart from the backslash added before brackets and
// backslashes. So three-byte and four-byte characters shrink to a single "?". A tab is a "?" as
// well, since only para turns tabs into spaces, before it calls this.
TEST(PdfLayout, EscapeWritesWinAnsiBytesAndQuestionMarksForTheRest) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"(a)\\b", "\\(a\\)\\\\b"},
      {"plain ~text~", "plain ~text~"},
      {"caf\xc3\xa9", "caf\xe9"},
      {"\xc2\xb7 \xe2\x80\xa6 \xe2\x80\x94 \xe2\x82\xac", "\xb7 \x85 \x97 \x80"},
      {"a\tb\x7f", "a?b?"},
      {"\xe4\xb8\xad\xe6\x96\x87", "??"},
      {"\xf0\x9f\x98\x80!", "?!"},
      {"\xff\xc3", "??"},  // ill-formed bytes cost one mark each
      {"\xc3\x9f\xc3\xbf\xc2\xa0", "\xdf\xff\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

// The run texts of every placed line.
std::vector<std::vector<std::string>> lines_of(const Layout& l) {
  // The outer list has an entry per line, the inner one per run, so a line in a single style is
  // whole in element 0.
  std::vector<std::vector<std::string>> out;
  for (const auto& line : testutil::placed_runs(l)) {
    out.emplace_back();
    for (const auto& r : line) out.back().push_back(r.text);
  }
  return out;
}

TEST(PdfLayout, ParagraphsWrapByTheFacesRealWidths) {
  const Colour black{0, 0, 0};
  {
    // 111 letters "a" at 9 points are 555.4 wide; 99 of them (495.4) fit the column.
    Layout l;
    l.para({Span{std::string(111, 'a'), 9, black, kRegular}});
    const auto lines = lines_of(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::vector<std::string>{std::string(99, 'a')});
    EXPECT_EQ(lines[1], std::vector<std::string>{std::string(12, 'a')});
    // Two lines of 1.35 x 9 = 12.15 points, just above the least line height of 12.
    EXPECT_FLOAT_EQ(l.y, 794 - 2 * 12.15f);
  }
  {
    // Capitals in bold are wider than any fixed factor guessed them: each line still fits.
    Layout l;
    std::string text;
    // Two words per round, 80 in all, none of them wider than the column, so lines break between
    // words here and not inside them.
    for (int i = 0; i < 40; ++i) text += "WORDWIDE MMMM ";
    l.para({Span{text, 15, black, kBold}});
    const auto lines = lines_of(l);
    ASSERT_GT(lines.size(), 4u);
    for (const auto& line : lines) {
      ASSERT_EQ(line.size(), 1u);
      // The measured text includes the space that ends the line, so even that may not stick out.
      EXPECT_LE(text_width(line[0], kBold, 15), 499.0) << line[0];
    }
    // Courier's width is exactly 0.6 em: 83 characters of 10 points are 498 wide.
    Layout m;
    m.para({Span{std::string(170, 'x'), 10, black, kMono}});
    const auto mono = lines_of(m);
    ASSERT_EQ(mono.size(), 3u);
    // 499 / 6 is 83.17, so 83 characters fit. The 170 are cut into 83, 83 and 4.
    EXPECT_EQ(mono[0][0].size(), 83u);
    EXPECT_EQ(mono[2][0].size(), 4u);
  }
  {
    // A cut never splits a character.
    Layout l;
    std::string text;
    // Each "é" is two bytes in the input but one in the written string. A cut counted in bytes
    // would fall inside a character after 99 of them.
    for (int i = 0; i < 200; ++i) text += "\xc3\xa9";
    l.para({Span{text, 9, black, kRegular}});
    const auto lines = lines_of(l);
    // An "é" is as wide as an "a", so 200 of them break into 99, 99 and 2.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0][0], std::string(99, '\xe9'));
    EXPECT_EQ(lines[2][0], std::string(2, '\xe9'));
  }
}

TEST(PdfLayout, WordsKeepTheirSpaceAndRunsShareOneTextObject) {
  Layout l;
  l.para({Span{"ab cd", 8, {0, 0, 0}, kRegular}, Span{"bold", 8, {0.65f, 0, 1}, kBold}});
  // Size 8 gets the least line height of 12, so the baseline is 794 - 0.8 x 12 = 784.4. "ab " and
  // "cd" share a style and are one run; "bold" starts a second one without a new position.
  EXPECT_EQ(l.page().ops,
            "BT 1 0 0 1 48.0 784.4 Tm\n"
            "/F1 8.0 Tf 0.000 0.000 0.000 rg (ab cd) Tj\n"
            "/F2 8.0 Tf 0.650 0.000 1.000 rg (bold) Tj\n"
            "ET\n");
  EXPECT_FLOAT_EQ(l.y, 782);
  // Empty paragraphs and spans without words place nothing.
  l.para({});
  // The size of 20 would raise the line height, but a span without words produces no line for it
  // to apply to.
  l.para({Span{"", 20, {0, 0, 0}, kRegular}});
  EXPECT_FLOAT_EQ(l.y, 782);
  // Line height follows the largest span: 1.35 x 15.
  l.para({Span{"x ", 9, {0, 0, 0}, kRegular}, Span{"H", 15, {0, 0, 0}, kBold}});
  // Had the first span set the height, y would drop by 12.15 instead.
  EXPECT_FLOAT_EQ(l.y, 782 - 20.25f);
  // A word that does not fit beside the others starts the next line with its own width.
  Layout w;
  std::string many;
  for (int i = 0; i < 100; ++i) many += "ab ";
  w.para({Span{many, 9.5f, {0, 0, 0}, kRegular}});
  // Each word ends in a space, so this also covers lines whose last space decides whether the word
  // fits.
  for (const auto& line : lines_of(w)) EXPECT_LE(text_width(line[0], kRegular, 9.5f), 499.0);
}

TEST(PdfLayout, ImagesScaleIntoTheColumnAndStartPagesWhenTall) {
  // The first image is scaled to 499 x 249.5, and y ends a further 6 points below its bottom edge
  // at 544.5. The last two rows sit on either side of the limit of 500: 499 x 10 is kept, 998 x 20
  // is halved, and both give the same operators.
  const struct {
    std::uint32_t w, h;
    std::string_view op;
    float y;
  } cases[] = {
      {1000, 500, "q 499.0 0 0 249.5 48.0 544.5 cm /Im0 Do Q\n", 794 - 255.5f},
      {100, 2000, "q 37.3 0 0 746.0 48.0 48.0 cm /Im0 Do Q\n", 794 - 752},
      {499, 10, "q 499.0 0 0 10.0 48.0 784.0 cm /Im0 Do Q\n", 778},
      {998, 20, "q 499.0 0 0 10.0 48.0 784.0 cm /Im0 Do Q\n", 778},
  };
  for (const auto& c : cases) {
    Layout l;
    l.image(0, c.w, c.h);
    // Taller than 740 points: the empty first page stays blank.
    const std::size_t page = c.h > 740 ? 1 : 0;
    // 740 points and the gap of 6 fill the 746 between top and margin, so anything taller cannot
    // share even an untouched page.
    ASSERT_EQ(l.pages.size(), page + 1) << c.w << "x" << c.h;
    EXPECT_EQ(l.pages[page].ops, c.op);
    EXPECT_EQ(l.pages[page].images, std::vector<std::size_t>{0});
    EXPECT_TRUE(l.pages[0].ops.empty() || page == 0);
    // The tall image leaves y at 42, below the margin, so whatever takes up height next opens
    // another page.
    EXPECT_FLOAT_EQ(l.y, c.y);
  }
  Layout l;
  // y is set by hand to stand 12 points above the margin of 48.
  l.y = 60;
  l.gap(12);  // exactly reaches the margin: still this page
  EXPECT_EQ(l.pages.size(), 1u);
  l.gap(0.5f);
  EXPECT_EQ(l.pages.size(), 2u);
  // The gap that caused the page break is still taken on the new page: 794 - 0.5.
  EXPECT_FLOAT_EQ(l.y, 793.5f);
}

TEST(PdfWriter, ImagesGetObjectsAfterTheFontsAndPagesNameTheirs) {
  Layout l;
  // The first page uses image 1 and the second image 0, so a writer that numbered images by order
  // of use would fail.
  l.image(1, 10, 10);
  // After the first image y is 778, and 800 points do not fit below it.
  l.room(800);  // a second page
  l.image(0, 2, 2);
  PdfImage jpeg{{1, 2, 3}, "/DeviceCMYK", "/DCTDecode", "[1 0 1 0 1 0 1 0]", 2, 2, 8};
  PdfImage raw{{9, 9, 9, 9}, "/DeviceGray", std::nullopt, std::nullopt, 2, 2, 8};
  // Position in this list fixes the object number. The fonts take 1 to 4, so image 0 is object 5
  // and image 1 is object 6.
  const std::string pdf = assemble(l.pages, {jpeg, raw});
  EXPECT_NE(pdf.find("5 0 obj\n<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                     "/DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode /Decode [1 0 1 0 1 0 1 "
                     "0] /Length 3 >>\nstream\n\x01\x02\x03\nendstream\nendobj\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("6 0 obj\n<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                     "/DeviceGray /BitsPerComponent 8 /Length 4 >>"),
            std::string::npos);
  // The page tree follows the images as object 7. Then each page takes two numbers, its content
  // first: 8 and 9, then 10 and 11.
  EXPECT_NE(pdf.find("7 0 obj\n<< /Type /Pages /Kids [9 0 R 11 0 R] /Count 2 >>"),
            std::string::npos);
  EXPECT_NE(pdf.find("/Resources << /Font << /F1 1 0 R /F2 2 0 R /F3 3 0 R /F4 4 0 R >> "
                     "/XObject << /Im1 6 0 R >> >> /Contents 8 0 R >>"),
            std::string::npos);
  EXPECT_NE(pdf.find("/XObject << /Im0 5 0 R >> >> /Contents 10 0 R >>"), std::string::npos);
  // The catalog is object 12, and the size is one more than the highest number because entry 0
  // counts too.
  EXPECT_NE(pdf.find("<< /Size 13 /Root 12 0 R >>"), std::string::npos);
  // Every cross-reference entry is 20 bytes and points at its object.
  const std::size_t xref = pdf.find("xref\n0 13\n");
  ASSERT_NE(xref, std::string::npos);
  for (int n = 1; n <= 12; ++n) {
    // The table's heading is 10 bytes long, and entry 0, the free one, is passed over by starting
    // at 1.
    const std::string entry = pdf.substr(xref + 10 + 20 * n, 20);
    // The first 10 characters are the padded offset and these are the other 10. The space before
    // the line feed is what brings the entry to 20 bytes.
    ASSERT_EQ(entry.substr(10), " 00000 n \n");
    // Reads the file at the stated offset: the digits of n and the 6 characters of " 0 obj".
    EXPECT_EQ(pdf.substr(std::stoul(entry.substr(0, 10)), std::to_string(n).size() + 6),
              std::to_string(n) + " 0 obj");
  }
  const std::size_t sx = pdf.find("startxref\n");
  // A reader starts from this number, so it has to be the table's own offset.
  EXPECT_EQ(std::stoul(pdf.substr(sx + 10)), xref);
}

}  // namespace
}  // namespace vesk::present::export_pdf
