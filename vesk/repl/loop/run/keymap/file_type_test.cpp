// Image detection over ~/.vesk/file_types and the dropped-file outcomes (image, text prompt,
// refusals), all under the test's own HOME.
#include "vesk/repl/loop/run/keymap/file_type.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/temp_home.h"
#include "vesk/repl/loop/run/keymap/drop.h"

namespace vesk::repl::loop::run::keymap {
namespace {

// GoogleTest builds a new fixture for each test, so lists written by one test do not reach the
// next.
class FileTypes : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return home_.path() / ".vesk" / "file_types"; }
  testkit::TempHome home_;
};

TEST_F(FileTypes, DefaultsWrittenOnceWithTheBuiltInText) {
  EXPECT_EQ(file_type::kDefaultsToml.size(), 361u);
  // The path need not exist, since the extension decides. This call also creates defaults.toml, so
  // it has to come before the file is read below.
  EXPECT_TRUE(file_type::is_image_file("/x/shot.PNG"));
  EXPECT_EQ(testkit::read_file(dir() / "defaults.toml"), file_type::kDefaultsToml);
  EXPECT_EQ(file_type::parse_embedded(),
            (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "tiff",
                                      "tif", "heic", "heif", "avif"}));
  // An edited file is never rewritten, and a missing key gives an empty base list.
  testkit::write_file(dir() / "defaults.toml", "# mine\n");
  // The file is valid TOML without the key, so the base list is empty and the built-in one does
  // not step in; even png is refused.
  EXPECT_FALSE(file_type::is_image_file("a.png"));
  EXPECT_EQ(testkit::read_file(dir() / "defaults.toml"), "# mine\n");
  testkit::write_file(dir() / "extra.toml", "image_extensions = [\"PNG\", \"raw\"]\n");
  // Case is ignored on both sides: the listed "PNG" matches "png" here, and "RAW" matches the
  // listed "raw" below. With an empty base list, jpg still fails.
  EXPECT_TRUE(file_type::is_image_file("a.png"));
  EXPECT_TRUE(file_type::is_image_file("a.RAW"));
  EXPECT_FALSE(file_type::is_image_file("a.jpg"));
}

TEST_F(FileTypes, BrokenFilesFallBack) {
  testkit::write_file(dir() / "defaults.toml", "image_extensions = [\"png\"\n");  // broken
  testkit::write_file(dir() / "bad.toml", "image_extensions = 3\n");
  // Defining a key twice is a TOML error, so neither x1 nor x2 may count.
  testkit::write_file(dir() / "dup.toml",
                      "image_extensions = [\"x1\"]\nimage_extensions = [\"x2\"]\n");
  testkit::write_file(dir() / "not_toml.txt", "image_extensions = [\"txt\"]\n");
  // The integer rejects the whole file, and x3 with it.
  testkit::write_file(dir() / "mixed.toml", "image_extensions = [\"x3\", 4]\n");
  // Looking for avif, which none of the files above lists, proves that the built-in list was used
  // and that the broken extra files did not spoil it.
  EXPECT_TRUE(file_type::is_image_file("a.avif"));  // the built-in list
  // The last three have no usable extension: "noext" has no dot, ".png" is a bare dotfile name,
  // and "a." ends at its dot. The others come from files that must be skipped.
  for (const char* f : {"a.x1", "a.x2", "a.txt", "a.x3", "noext", ".png", "a."}) {
    EXPECT_FALSE(file_type::is_image_file(f)) << f;
  }
}

TEST_F(FileTypes, DroppedFiles) {
  testkit::TempDir files;
  const auto png = files.path() / "my shot.png";
  // The content is deliberately not an image: the choice rests on the name and on the file being
  // regular.
  testkit::write_file(png, "not really a png");
  // The name holds a space, so the path is pasted in quotes; the outcome must carry it without
  // them.
  auto img = drop::examine_text("'" + png.string() + "'");
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, drop::Outcome(
                      drop::Image{png.string(), "Analyze this image and describe what it shows."}));

  const auto txt = files.path() / "notes.txt";
  testkit::write_file(txt, "line one\nline two");
  auto text = drop::examine_text(txt.string());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, drop::Outcome(drop::Text{
                       "I have dropped the file `" + txt.string() +
                       "` into the chat. Its content is:\n\n```\nline one\nline two\n```\n\n"
                       "Please acknowledge this file and help me with any questions I have "
                       "about it."}));

  EXPECT_FALSE(drop::examine_text(files.path().string()));  // a directory
  EXPECT_FALSE(drop::examine_text((files.path() / "missing.txt").string()));
  // Two paths in one paste do not name a single file, so there is no outcome.
  EXPECT_FALSE(drop::examine_text(txt.string() + " " + txt.string()));

  // A FIFO would block a plain read; an over-limit file would be read whole.
  const auto fifo = files.path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // "pipe.png" has an image extension but is not a regular file, so it must reach the bounded
  // reader and be refused like "pipe". The first FIFO already exists, hence the check before
  // mkfifo.
  for (const std::string name : {"pipe", "pipe.png"}) {
    if (name != "pipe") {
      ASSERT_EQ(mkfifo((files.path() / name).c_str(), 0600), 0);
    }
    auto got = drop::examine_text((files.path() / name).string());
    ASSERT_TRUE(got) << name;
    ASSERT_TRUE(std::holds_alternative<drop::Unreadable>(*got)) << name;
  }
  const auto big = files.path() / "big.log";
  testkit::write_file(big, "");
  // 65 << 20 is 68157440 bytes, or 65 MiB.
  ASSERT_EQ(truncate(big.c_str(), off_t(65) << 20), 0);  // sparse: no real disk use
  auto refused = drop::examine_text(big.string());
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<drop::Unreadable>(*refused));
  EXPECT_TRUE(std::get<drop::Unreadable>(*refused).toast.starts_with("Cannot read dropped file: "))
      << std::get<drop::Unreadable>(*refused).toast;
  const auto bad_utf8 = files.path() / "bin.dat";
  // The explicit length keeps the trailing NUL, which a plain C string would lose. The byte 0xff
  // cannot occur in valid UTF-8.
  testkit::write_file(bad_utf8, std::string("\xff\xfe\x00", 3));
  auto bin = drop::examine_text(bad_utf8.string());
  ASSERT_TRUE(bin);
  EXPECT_TRUE(std::holds_alternative<drop::Unreadable>(*bin));
}

}  // namespace
}  // namespace vesk::repl::loop::run::keymap
