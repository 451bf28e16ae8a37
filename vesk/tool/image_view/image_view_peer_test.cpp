// image_view on PNG and JPEG files made by PIL: the answer's JSON, and its data URL decoding
// (by Python's base64 and PIL) to the same pixels as the file itself.
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/tool/image_view/image_view.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::image_view {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Returns what the script printed. A failed run is recorded with its output but does not stop the
// test, so the caller goes on with whatever text came back.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  rt::Command cmd;
  // With -c, the first extra argument is sys.argv[1], which is where both scripts start reading.
  cmd.argv = {"/usr/bin/python3", "-c", script};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(60);
  auto r = rt::run(cmd);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->out + r->err : "no python");
  return r ? r->out : "";
}

// Width and height differ and the colours vary by position, so swapped or shifted pixels would
// show. JPEG loses detail, but that does no harm: the comparison is with the saved file, not with
// these values.
constexpr const char* kMake = R"py(
import sys
from PIL import Image
img = Image.new("RGB", (7, 5))
img.putdata([((x * 37) % 256, (y * 51) % 256, (x * y * 13) % 256) for y in range(5) for x in range(7)])
img.save(sys.argv[1], "PNG")
img.save(sys.argv[2], "JPEG", quality=90)
)py";

// Prints whether the data URL's image has the file's pixels, and the URL's media type.
constexpr const char* kCompare = R"py(
import sys, base64, io
from PIL import Image
url = open(sys.argv[1]).read()
head, data = url.split(",", 1)
decoded = Image.open(io.BytesIO(base64.b64decode(data, validate=True)))
original = Image.open(sys.argv[2])
print(head, decoded.format, decoded.size == original.size and
      decoded.tobytes() == original.tobytes())
)py";

TEST(ImageViewPeers, DataUrlsDecodeToTheSamePixels) {
  testkit::TempHome home;
  testkit::TempDir work;
  // The answer's path is compared as text, so links in the temporary directory's path are resolved
  // first.
  const fs::path cwd = fs::canonical(work.path());
  python(kMake, {(cwd / "shot.png").string(), (cwd / "photo.JPG").string()});
  auto tool = factory();
  // Each head is the full line kCompare prints: the URL up to its comma, the format PIL detected
  // and whether the pixels agree.
  struct Row {
    const char* name;
    const char* head;
  } rows[] = {{"shot.png", "data:image/png;base64 PNG True\n"},
              {"photo.JPG", "data:image/jpeg;base64 JPEG True\n"}};
  for (const auto& r : rows) {
    ASSERT_FALSE(tool->validate_input({{"path", r.name}}).failed);
    auto out = tool->call({{"path", r.name}}, cwd, {});
    ASSERT_FALSE(out.is_error) << out.content;
    // The "bytes" field is the size of the file, not of its longer Base64 text.
    const std::uintmax_t size = fs::file_size(cwd / r.name);
    // The keys stand in alphabetical order, which is how nlohmann::json stores objects by default,
    // so the answer can be checked as text from both ends.
    EXPECT_TRUE(out.content.starts_with("{\"bytes\":" + std::to_string(size) +
                                        ",\"detail\":\"high\",\"image_url\":\"data:"))
        << out.content.substr(0, 80);
    EXPECT_TRUE(out.content.ends_with(",\"path\":\"" + (cwd / r.name).string() + "\"}"));
    json parsed = json::parse(out.content);
    // Each row overwrites this file, and the script reads the URL from it.
    testkit::write_file(cwd / "url.txt", parsed["image_url"].get<std::string>());
    EXPECT_EQ(python(kCompare, {(cwd / "url.txt").string(), (cwd / r.name).string()}), r.head);
  }
}

}  // namespace
}  // namespace vesk::tool::image_view
