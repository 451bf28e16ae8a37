#include "vesk/re/macho.h"

#include <gtest/gtest.h>

#include "vesk/re/test_image.h"

namespace vesk::re {
namespace {

using test_image::build_fat;
using test_image::build_image;
using test_image::place;
using test_image::TestImage;
using test_image::TestSection;
using test_image::TestSegment;

TestImage two_segment_image() {
  TestImage img;
  img.segments = {
      TestSegment{"__TEXT", {{"__text", 0x100003f40, 0x40, 0x3f40}, {"__stubs", 0x100003f80, 6, 0x3f80}}},
      TestSegment{"__DATA", {{"__data", 0x100004000, 8, 0x4000}}}};
  img.file_size = 0x4010;
  return img;
}

macho_types::MachO parse(const std::vector<std::uint8_t>& b) { return macho_parse::parse(b); }

TEST(MachOReader, ByteReadersAreZeroOutsideTheBuffer) {
  const std::vector<std::uint8_t> b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(macho_read::u32_at(b, 0, true), 0x04030201u);
  EXPECT_EQ(macho_read::u32_at(b, 0, false), 0x01020304u);
  EXPECT_EQ(macho_read::u32_at(b, 5, true), 0x09080706u);
  EXPECT_EQ(macho_read::u32_at(b, 6, true), 0u);
  EXPECT_EQ(macho_read::u64_at(b, 1, false), 0x0203040506070809u);
  EXPECT_EQ(macho_read::u64_at(b, 2, true), 0u);
  EXPECT_EQ(macho_read::u64_at(b, ~std::uint64_t{0} - 2, true), 0u);
  EXPECT_EQ(macho_read::u32_at(b, ~std::uint64_t{0}, true), 0u);
}

TEST(MachOReader, Name16CutsDecodesAndTrims) {
  std::vector<std::uint8_t> b(16, 0);
  const std::string full = "abcdefghijklmnop";
  std::copy(full.begin(), full.end(), b.begin());
  EXPECT_EQ(macho_read::name16(b, 0), full);  // no zero byte: all 16 taken
  const std::string padded = "  __text  ";
  std::fill(b.begin(), b.end(), 0);
  std::copy(padded.begin(), padded.end(), b.begin());
  EXPECT_EQ(macho_read::name16(b, 0), "__text");
  b[0] = 'a'; b[1] = 0xFF; b[2] = 'b'; b[3] = 0;
  EXPECT_EQ(macho_read::name16(b, 0), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(macho_read::name16(b, 1), "");  // 1 + 16 beyond the buffer
}

TEST(MachOReader, CpuTypeNames) {
  EXPECT_EQ(macho_read::cpu_type_name(7), "i386");
  EXPECT_EQ(macho_read::cpu_type_name(0x01000007), "x86_64");
  EXPECT_EQ(macho_read::cpu_type_name(12), "arm");
  EXPECT_EQ(macho_read::cpu_type_name(0x0100000C), "arm64");
  EXPECT_EQ(macho_read::cpu_type_name(18), "unknown");
  EXPECT_EQ(macho_read::cpu_type_name(0x0200000C), "unknown");
}

TEST(MachOReader, ThinImageSlicesAndSections) {
  const auto b = build_image(two_segment_image());
  const auto m = parse(b);
  ASSERT_FALSE(m.error);
  EXPECT_FALSE(m.is_fat);
  ASSERT_EQ(m.slices.size(), 1u);
  const auto& s = m.slices[0];
  EXPECT_EQ(s.arch, "x86_64");
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.size, b.size());
  ASSERT_EQ(s.sections.size(), 3u);
  EXPECT_EQ(s.sections[0].segname, "__TEXT");
  EXPECT_EQ(s.sections[0].sectname, "__text");
  EXPECT_EQ(s.sections[0].addr, 0x100003f40u);
  EXPECT_EQ(s.sections[0].size, 0x40u);
  EXPECT_EQ(s.sections[0].offset, 0x3f40u);
  EXPECT_EQ(s.sections[1].sectname, "__stubs");
  EXPECT_EQ(s.sections[2].segname, "__DATA");
  EXPECT_EQ(s.sections[2].sectname, "__data");
}

TEST(MachOReader, UniversalFilesInEveryForm) {
  TestImage arm = two_segment_image();
  arm.cputype = 0x0100000C;
  for (const bool wide : {false, true}) {
    for (const bool le : {false, true}) {
      auto file = build_fat({{0x01000007, 0x1000, 0x4010}, {0x0100000C, 0x8000, 0x4010}}, wide, le);
      place(file, 0x1000, build_image(two_segment_image()));
      place(file, 0x8000, build_image(arm));
      const auto m = parse(file);
      SCOPED_TRACE(testing::Message() << "wide=" << wide << " le=" << le);
      EXPECT_TRUE(m.is_fat);
      EXPECT_FALSE(m.error);
      ASSERT_EQ(m.slices.size(), 2u);
      EXPECT_EQ(m.slices[0].arch, "x86_64");
      EXPECT_EQ(m.slices[0].offset, 0x1000u);
      EXPECT_EQ(m.slices[0].size, 0x4010u);
      EXPECT_EQ(m.slices[0].sections.size(), 3u);
      EXPECT_EQ(m.slices[1].arch, "arm64");
      EXPECT_EQ(m.slices[1].offset, 0x8000u);
      EXPECT_EQ(m.slices[1].sections.size(), 3u);
    }
  }
}

// The damaged forms: what each keeps.
struct Damaged {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* error;  // nullptr: accepted
  bool is_fat;
  std::vector<std::string> archs;
  std::vector<std::size_t> section_counts;
};

std::vector<Damaged> damaged_cases() {
  std::vector<Damaged> out;
  out.push_back({"seven bytes", std::vector<std::uint8_t>(7, 0xCF), "file too small", false, {}, {}});
  out.push_back({"eight unknown bytes", {'#', '!', '/', 'b', 'i', 'n', '/', 's'}, "not a Mach-O",
                 false, {}, {}});
  {
    auto b = build_image(two_segment_image());
    b.resize(20);
    out.push_back({"64-bit header cut at 20 bytes", b, "not a Mach-O", false, {}, {}});
  }
  {
    TestImage img;
    img.segments = {};
    auto b = build_image(img);
    out.push_back({"header alone", b, nullptr, false, {"x86_64"}, {0}});
  }
  {
    TestImage img = two_segment_image();
    img.is64 = false;
    img.le = false;
    img.cputype = 18;
    out.push_back({"big-endian 32-bit", build_image(img), nullptr, false, {"unknown"}, {3}});
  }
  {
    TestImage img = two_segment_image();
    img.is64 = false;
    img.cputype = 7;
    out.push_back({"little-endian 32-bit", build_image(img), nullptr, false, {"i386"}, {3}});
  }
  {
    TestImage img = two_segment_image();
    img.le = false;
    img.cputype = 0x0100000C;
    out.push_back({"big-endian 64-bit", build_image(img), nullptr, false, {"arm64"}, {3}});
  }
  {
    TestImage img = two_segment_image();
    img.segments[1].cmd = 0x1;  // LC_SEGMENT in a 64-bit image
    out.push_back({"LC_SEGMENT in a 64-bit image", build_image(img), nullptr, false, {"x86_64"}, {2}});
  }
  {
    auto b = build_image(two_segment_image());
    // The second command's cmdsize: after the 32-byte header and the first command (72 + 2*80).
    test_image::ByteWriter w;
    w.bytes() = b;
    w.patch32(32 + 72 + 160 + 4, 4);
    out.push_back({"cmdsize 4", w.bytes(), nullptr, false, {"x86_64"}, {2}});
  }
  {
    auto b = build_image(two_segment_image());
    test_image::ByteWriter w;
    w.bytes() = b;
    w.patch32(32 + 4, 0x7FFFFFF0);  // first command runs past the end
    out.push_back({"cmdsize past the end", w.bytes(), nullptr, false, {"x86_64"}, {0}});
  }
  {
    auto b = build_image(two_segment_image());
    test_image::ByteWriter w;
    w.bytes() = b;
    w.patch32(32 + 4, 72);        // the first command claims only its own header
    w.patch32(32 + 64, 1000000);  // yet counts a million sections
    b = w.bytes();
    b.resize(32 + 72 + 80 + 40);  // and the file ends inside its second record
    out.push_back({"nsects beyond the file", b, nullptr, false, {"x86_64"}, {1}});
  }
  {
    auto file = build_fat({{0x01000007, 0x1000, 0x4010}, {0x0100000C, 0x100000, 0x4010}}, false);
    place(file, 0x1000, build_image(two_segment_image()));
    out.push_back({"second fat entry past the end", file, nullptr, true, {"x86_64", "arm64"}, {3, 0}});
  }
  {
    auto file = build_fat({{0x01000007, 0x1000, 0x4010}}, false, false, 1000);
    place(file, 0x1000, build_image(two_segment_image()));
    file.resize(0x1000);  // slice gone, and nfat far larger than the entries
    // Only the first entry fits before the (zero-filled) rest; entries made of zero bytes follow.
    out.push_back({"nfat larger than the file", std::vector<std::uint8_t>(file.begin(), file.begin() + 8 + 20 + 10),
                   nullptr, true, {"x86_64"}, {0}});
  }
  out.push_back({"fat with no entries", build_fat({}, false), nullptr, true, {}, {}});
  out.push_back({"fat64 with no entries", build_fat({}, true, true), nullptr, true, {}, {}});
  {
    auto file = build_fat({{0x0100000C, 0xFFFFFFFFFFFFFFF0ull, 0x10}}, true);
    out.push_back({"fat64 offset near 2^64", file, nullptr, true, {"arm64"}, {0}});
  }
  return out;
}

TEST(MachOReader, DamagedFiles) {
  for (const Damaged& d : damaged_cases()) {
    SCOPED_TRACE(d.name);
    // An exact-size copy, so any read past the end is caught.
    const std::vector<std::uint8_t> exact(d.bytes.begin(), d.bytes.end());
    const auto m = parse(exact);
    if (d.error) {
      ASSERT_TRUE(m.error);
      EXPECT_EQ(*m.error, d.error);
      EXPECT_TRUE(m.slices.empty());
    } else {
      EXPECT_FALSE(m.error);
    }
    EXPECT_EQ(m.is_fat, d.is_fat);
    ASSERT_EQ(m.slices.size(), d.archs.size());
    for (std::size_t i = 0; i < d.archs.size(); ++i) {
      EXPECT_EQ(m.slices[i].arch, d.archs[i]);
      EXPECT_EQ(m.slices[i].sections.size(), d.section_counts[i]);
    }
  }
}

}  // namespace
}  // namespace vesk::re
