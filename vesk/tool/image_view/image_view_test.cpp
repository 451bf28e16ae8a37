// image_view and the image sources: names, media types, Base64 and the call's answers.
#include "vesk/tool/image_view/image_view.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/permissions/permissions.h"

namespace vesk::tool::image_view {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The two functions are judged apart: a name that is no image still gets a media type, the
// image/png fallback, so mime_from_path cannot serve as the image test. "dir.png/file" shows that
// a dot in a directory name does not count.
TEST(ImageView, NamesAndMediaTypes) {
  struct Row {
    const char* path;
    bool image;
    const char* mime;
  } rows[] = {
      {"photo.JPEG", true, "image/jpeg"}, {"a.png", true, "image/png"},
      {"x.Gif", true, "image/gif"},       {"x.webp", true, "image/webp"},
      {"x.svg", true, "image/svg+xml"},   {"x.BMP", true, "image/bmp"},
      {"x.tif", true, "image/tiff"},      {"x.tiff", true, "image/tiff"},
      {"x.ico", true, "image/x-icon"},    {"x.heic", true, "image/heic"},
      {"a.heif", true, "image/heif"},     {"notes.txt", false, "image/png"},
      {"x.tga", false, "image/png"},      {"noext", false, "image/png"},
      {"a.png.txt", false, "image/png"},  {"dir.png/file", false, "image/png"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_image_path(r.path), r.image) << r.path;
    EXPECT_EQ(mime_from_path(r.path), r.mime) << r.path;
  }
  // Lowered as Unicode text: non-ASCII names work, and the Kelvin sign lowers to an ASCII "k",
  // which no extension holds.
  EXPECT_FALSE(is_image_path("PHOTO.\xe2\x84\xaaPG"));
  EXPECT_TRUE(is_image_path("\xce\xa3\xce\x97\xce\x9c\xce\x91.PnG"));
  EXPECT_TRUE(is_image_path("\xc3\x84RGER.JPG"));
}

TEST(ImageView, Base64FollowsRfc4648) {
  // Lengths 0 to 6 pass through each remainder twice or more: none, one byte with "==", two bytes
  // with "=".
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"", ""},
              {"f", "Zg=="},
              {"fo", "Zm8="},
              {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="},
              {"fooba", "Zm9vYmE="},
              {"foobar", "Zm9vYmFy"}};
  for (const auto& r : rows) EXPECT_EQ(base64_encode(std::string_view(r.in)), r.out);
  // Bytes above 127 must not be sign-extended when char is signed. FF FE 3F splits into 63, 63, 56
  // and 63, which also reaches the last character of the alphabet.
  EXPECT_EQ(base64_encode(std::string_view("\xff\xfe\x3f", 3)), "//4/");
}

TEST(ImageView, CallsAndTheirErrors) {
  testkit::TempHome home;
  testkit::TempDir work;
  const fs::path cwd = fs::canonical(work.path());
  auto tool = factory();
  EXPECT_TRUE(tool->redundant_with_native_vision());
  EXPECT_EQ(tool->aliases(), std::vector<std::string_view>{"view_image"});
  // Validation goes by the argument alone; none of these files exists yet. The last argument of
  // fail tells the cases apart: 2 for a name that is no image, 1 for a path that is missing or not
  // a string.
  EXPECT_EQ(tool->validate_input({{"path", "notes.txt"}}),
            ValidationResult::fail("path must point to a supported image file (png, jpg, gif, "
                                   "webp, svg, bmp, tiff, heic)",
                                   2));
  EXPECT_EQ(tool->validate_input({{"path", 3}}),
            ValidationResult::fail("tool error [input]: missing field 'path'", 1));
  EXPECT_EQ(tool->validate_input({{"path", "photo.JPEG"}}), ValidationResult::valid());

  // A directory with an image's name would pass the name test, so the call itself has to refuse
  // it.
  fs::create_directory(cwd / "shots.png");
  // An empty file is still answered, with nothing after the comma: the contents are not checked
  // against the extension.
  testkit::write_file(cwd / "a.png", "");
  // Six bytes make two full groups, so the Base64 is eight characters without padding.
  testkit::write_file(cwd / "b.gif", "GIF89a");
  // In the last row sub does not exist, so the path must be simplified as text before the file is
  // opened; the system would fail on the missing directory. The answer shows the simplified
  // absolute path.
  struct Row {
    const char* path;
    ToolOutput want;
  } rows[] = {
      {"missing.png",
       ToolOutput::err("unable to locate image at '" + (cwd / "missing.png").string() +
                       "': No such file or directory (os error 2)")},
      {"shots.png",
       ToolOutput::err("image path '" + (cwd / "shots.png").string() + "' is not a file")},
      {"a.png", ToolOutput::ok("{\"bytes\":0,\"detail\":\"high\",\"image_url\":\"data:image/"
                               "png;base64,\",\"path\":\"" +
                               (cwd / "a.png").string() + "\"}")},
      {"./sub/../b.gif",
       ToolOutput::ok("{\"bytes\":6,\"detail\":\"high\",\"image_url\":\"data:image/gif;base64,"
                      "R0lGODlh\",\"path\":\"" +
                      (cwd / "b.gif").string() + "\"}")},
  };
  for (const auto& r : rows) EXPECT_EQ(tool->call({{"path", r.path}}, cwd, {}), r.want) << r.path;

  // The same file as an image source: the media type is a separate field and the data has no
  // "data:" prefix. A missing file gives nothing here, where the call gives an error text.
  auto src = image_source_from_path(cwd / "b.gif");
  ASSERT_TRUE(src);
  EXPECT_EQ(*src, (provider::ImageSource{"base64", "image/gif", "R0lGODlh"}));
  EXPECT_EQ(image_source_from_path(cwd / "missing.png"), std::nullopt);
}

// An image's bytes are its contents: a read rule that names the file refuses the call.
TEST(ImageView, TheReadRulesMeetTheImage) {
  const auto tool = factory();  // linked in, it names the file it reads
  // The rule is written for Read, yet it must stop image_view, and it must do so even under Bypass
  // and Yolo.
  const permissions::PermissionRules rules{
      {}, {"Read(private/*)"}, permissions::PermissionMode::Bypass};
  auto decide = [&](const char* path) {
    return permissions::check(rules, permissions::AgentMode::Yolo, "image_view", {{"path", path}},
                              fs::path("/work/p"));
  };
  // The rule's relative pattern is taken from the working directory /work/p, so the relative and
  // the absolute spelling are refused alike. The public path is allowed, which shows that the rule
  // refuses and not the tool.
  EXPECT_EQ(decide("private/face.png"), permissions::CheckOutcome::Deny);
  EXPECT_EQ(decide("/work/p/private/face.png"), permissions::CheckOutcome::Deny);
  EXPECT_EQ(decide("public/face.png"), permissions::CheckOutcome::Allow);
}

}  // namespace
}  // namespace vesk::tool::image_view
