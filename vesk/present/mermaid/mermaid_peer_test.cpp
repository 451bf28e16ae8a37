// The real Mermaid command-line renderer (pinned in tests/ref/mermaid) on Debian's chromium.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/present/export_pdf/export.h"
#include "vesk/present/mermaid/mermaid.h"
#include "vesk/tool/image_view/image_src/image_src.h"

namespace vesk::present::mermaid {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs against the installed renderer and browser, and skips each test where either is absent. The
// home directory is a temporary one, so exports land there, and the environment is changed only
// once both programs have been found.
class MermaidEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path ref = fs::path(QETA_SOURCE_DIR) / "tests" / "ref" / "mermaid";
    if (!fs::exists(ref / "node_modules" / ".bin" / "mmdc") || !fs::exists("/usr/bin/chromium"))
      GTEST_SKIP() << "mmdc (scripts/ref.sh) or chromium is not installed";
    // The local install comes first on PATH, so the plain name "mmdc" resolves to it; the system
    // directories stay for the programs it needs in turn.
    path_.emplace("PATH", (ref / "node_modules" / ".bin").string() + ":/usr/bin:/bin");
    // Running as root, chromium needs its sandbox off; the wrapper adds the switch.
    browser_.emplace("PUPPETEER_EXECUTABLE_PATH", (ref / "chromium-no-sandbox").string());
  }

  testkit::TempHome home_;
  std::optional<testkit::ScopedEnv> path_, browser_;
};

// Follows two diagrams from text to PNG files, then puts the first into a session and checks that
// the PDF export embeds it.
TEST_F(MermaidEngine, RendersEveryBlockAndKeepsTheSources) {
  ASSERT_TRUE(engine_available("mmdc"));
  const auto all = export_all_png(
      "Two diagrams:\n```mermaid\ngraph TD\n  A-->B\n```\ntext\n```mermaid\npie title Pets\n"
      "  \"Dogs\" : 3\n  \"Cats\" : 2\n```\n");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Stops here with the renderer's message, since the next line reads the path from the result.
    ASSERT_TRUE((*all)[i]) << (*all)[i].error();
    const fs::path png = *(*all)[i];
    EXPECT_EQ(png.parent_path(), home_.path() / ".vesk" / "exports" / "mermaid");
    EXPECT_THAT(png.filename().string(), StartsWith("diagram-" + std::to_string(i) + "-"));
    EXPECT_EQ(png.extension(), ".png");
    EXPECT_GT(fs::file_size(png), 100u);
    fs::path mmd = png;
    // The source differs from the image only in its extension, so its path follows from the
    // image's.
    mmd.replace_extension(".mmd");
    EXPECT_TRUE(fs::exists(mmd));
  }
  // A rendered diagram in a session is embedded in its PDF.
  const std::string bytes = testkit::read_file(*(*all)[0]);
  session::Session s("s-1", home_.path());
  // The PNG travels as base64 in an image block, the form in which a message carries it.
  s.messages_mut().push_back(
      provider::ApiMessage{"assistant",
                           {provider::ContentBlock::Image{
                               {"base64", "image/png", tool::image_view::base64_encode(bytes)}}}});
  export_pdf::Layout layout;
  std::vector<export_pdf::PdfImage> images;
  export_pdf::render::render(s, "full", layout, images);
  // One decoded image means index 0, hence the name Im0 in the page's operators.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_THAT(layout.page().ops, HasSubstr("/Im0 Do Q"));
  // Page text is stored uncompressed, so a plain search of the file's bytes can find this notice
  // if the image was refused.
  EXPECT_EQ(export_pdf::render_session_pdf(s, "full").find("not embeddable"), std::string::npos);
}

TEST_F(MermaidEngine, ASyntaxErrorComesBackWithTheEnginesMessage) {
  // The edge has no target, so the renderer starts but rejects the source; the error must carry
  // both its exit status and its own words.
  const auto r = render_block("mmdc", {"graph TD\n  A-->", 0}, home_.path() / "out", /*svg=*/false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("mermaid engine failed (exit status: 1): "));
  EXPECT_THAT(r.error(), HasSubstr("Parse error"));
}

}  // namespace
}  // namespace vesk::present::mermaid
