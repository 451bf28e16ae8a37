#include "vesk/re/addr/addr.h"

#include <gtest/gtest.h>

#include "vesk/re/test_image.h"

namespace vesk::re {
namespace {

using addr_parse::parse_spec;
constexpr AddrKind Off = AddrKind::FileOffset;
constexpr AddrKind Va = AddrKind::VirtualAddress;

TEST(AddrSpec, PrefixesAndHexadecimal) {
  struct Case {
    const char* text;
    bool ok;
    AddrKind kind;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0x1f40", true, Off, 0x1f40},
      {"1f40", true, Off, 0x1f40},
      {"3f40", true, Off, 0x3f40},
      {"va:0x100003f40", true, Va, 0x100003f40},
      {"vaddr:100003f40", true, Va, 0x100003f40},
      {"  off: 0X10  ", true, Off, 0x10},
      {"fileoff:+ff", true, Off, 0xff},
      {"+0", true, Off, 0},
      {"ffffffffffffffff", true, Off, ~std::uint64_t{0}},
      {"10000000000000000", false, Off, 0},
      {"VA:0x10", false, Off, 0},
      {"va:", false, Off, 0},
      {"0x", false, Off, 0},
      {"+", false, Off, 0},
      {"-", false, Off, 0},
      {"-10", false, Off, 0},
      {"0x-1", false, Off, 0},
      {"12g", false, Off, 0},
      {"off:va:10", false, Off, 0},
      {"", false, Off, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_spec(c.text, Off);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->value, c.value);
  }
  EXPECT_EQ(parse_spec("10", Va)->kind, Va);  // the caller's default
}

macho_types::MachO two_slices() {
  macho_types::MachO m;
  m.is_fat = true;
  macho_types::Slice x86{"x86_64", {}, 0x1000, 0x5000};
  x86.sections = {{"__TEXT", "__text", 0x100003f40, 0x40, 0x3f40},
                  {"__TEXT", "__empty", 0x100003f80, 0, 0x3f80},
                  {"__DATA", "__bss", 0x100008000, 0x100, 0}};
  macho_types::Slice arm{"arm64", {}, 0x8000, 0x5000};
  arm.sections = {{"__TEXT", "__text", 0x100003f00, 0x80, 0x3f00}};
  m.slices = {x86, arm};
  return m;
}

TEST(AddrTranslate, OffsetsAndAddressesThroughSections) {
  const auto m = two_slices();
  using addr::translate::translate;
  auto t = translate(m, 0, Off, 0x1000 + 0x3f48);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->vaddr, 0x100003f48u);
  EXPECT_EQ(t->file_offset, 0x4f48u);
  EXPECT_EQ(t->section, "__TEXT.__text");
  EXPECT_EQ(t->arch, "x86_64");
  t = translate(m, 0, Va, 0x100003f7f);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->file_offset, 0x1000u + 0x3f7f);
  EXPECT_FALSE(translate(m, 0, Va, 0x100003f80));  // size-0 section never matches
  // A zero-fill section's file range starts at the slice: header bytes fall into it.
  t = translate(m, 0, Off, 0x1010);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->section, "__DATA.__bss");
  EXPECT_EQ(t->vaddr, 0x100008010u);
  EXPECT_FALSE(translate(m, 0, Off, 0x0));
  t = translate(m, 1, Va, 0x100003f00);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->arch, "arm64");
  EXPECT_EQ(t->file_offset, 0x8000u + 0x3f00);
  EXPECT_EQ(translate(m, 7, Va, 0x100003f40)->arch, "x86_64");  // past the end: first slice
  EXPECT_FALSE(translate(macho_types::MachO{}, 0, Va, 1));
  EXPECT_FALSE(translate(m, 0, Va, ~std::uint64_t{0}));
}

TEST(AddrTranslate, SliceChoice) {
  const auto m = two_slices();
  using addr::slice_index_for_arch::slice_index_for_arch;
  EXPECT_EQ(slice_index_for_arch(m, "arm64"), 1u);
  EXPECT_EQ(slice_index_for_arch(m, "x86_64"), 0u);
  EXPECT_EQ(slice_index_for_arch(m, "ppc"), 0u);
  EXPECT_EQ(slice_index_for_arch(m, ""), 0u);
  EXPECT_EQ(slice_index_for_arch(m, "ARM64"), 0u);
  EXPECT_EQ(slice_index_for_arch(macho_types::MachO{}, "arm64"), 0u);
  EXPECT_EQ(addr::slice_for::slice_for(m, 1)->arch, "arm64");
  EXPECT_EQ(addr::slice_for::slice_for(m, 2)->arch, "x86_64");
  EXPECT_EQ(addr::slice_for::slice_for(macho_types::MachO{}, 0), nullptr);
}

}  // namespace
}  // namespace vesk::re
