#include "vesk/re/funcscan/funcscan.h"

#include <gtest/gtest.h>

#include "vesk/re/run.h"
#include "vesk/re/test_image.h"

namespace vesk::re {
namespace {

using funcscan::FuncSource;
using test_image::TestImage;
using test_image::TestSegment;

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, 0);
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32(b, at, std::uint32_t(v));
  put32(b, at + 4, std::uint32_t(v >> 32));
}
void put_bytes(std::vector<std::uint8_t>& b, std::size_t at, std::vector<std::uint8_t> v) {
  if (b.size() < at + v.size()) b.resize(at + v.size(), 0);
  std::copy(v.begin(), v.end(), b.begin() + std::ptrdiff_t(at));
}

constexpr std::uint64_t kBase = 0x100000000;
constexpr std::size_t kUnwind = 0x1100, kSymtab = 0x2000, kStrtab = 0x2100;

// An x86-64 image whose symbols, unwind pages and calls overlap in the ways the merge cares for.
std::vector<std::uint8_t> scan_image(std::uint32_t cputype = 0x01000007) {
  TestImage img;
  img.cputype = cputype;
  img.segments = {TestSegment{"__TEXT",
                              {{"__text", kBase + 0x1000, 0x40, 0x1000},
                               {"__stubs", kBase + 0x1040, 0x10, 0x1040},
                               {"__unwind_info", kBase + kUnwind, 0xA0, kUnwind}}}};
  img.has_symtab = true;
  img.symoff = kSymtab;
  img.nsyms = 8;
  img.stroff = kStrtab;
  img.file_size = 0x2200;
  auto b = build_image(img);
  // __text: three direct calls, an indirect one, a push with an immediate, a cut instruction.
  put_bytes(b, 0x1000, {0xe8, 0x03, 0, 0, 0,        // call 0x1008
                        0xe8, 0x0e, 0, 0, 0,        // call 0x1018
                        0xe8, 0xf1, 0x3f, 0, 0,     // call 0x5000 (outside __text)
                        0xff, 0x15, 0, 0, 0, 0,     // call [rip]
                        0x6a, 0x05});               // push 5
  for (std::size_t i = 0x1017; i < 0x103f; ++i) b[i] = 0x90;
  b[0x103f] = 0x0f;  // a two-byte opcode cut off by the end of the section
  // __unwind_info
  const std::size_t u = kUnwind;
  put32(b, u, 1);
  put32(b, u + 20, 28);
  put32(b, u + 24, 4);
  const std::uint32_t first[4][2] = {{0x1000, 0x50}, {0x1000, 0x70}, {0x1000, 0x90}, {0x1050, 0}};
  for (int i = 0; i < 4; ++i) {
    put32(b, u + 28 + 12 * std::size_t(i), first[i][0]);
    put32(b, u + 32 + 12 * std::size_t(i), first[i][1]);
  }
  put32(b, u + 0x50, 3);  // compressed
  put16(b, u + 0x54, 12);
  put16(b, u + 0x56, 3);
  put32(b, u + 0x5C, 0x05000010);  // encoding index 5 in the top byte
  put32(b, u + 0x60, 0x00000020);
  put32(b, u + 0x64, 0x00000048);  // lands in __stubs
  put32(b, u + 0x70, 2);  // regular
  put16(b, u + 0x74, 8);
  put16(b, u + 0x76, 2);
  put32(b, u + 0x78, 0x1008);
  put32(b, u + 0x80, 0x1030);
  put32(b, u + 0x90, 1);  // an unknown kind
  put16(b, u + 0x94, 8);
  put16(b, u + 0x96, 1);
  put32(b, u + 0x98, 0x1038);
  // Symbols: (name, n_type, n_sect, n_value).
  struct Sym { const char* name; std::uint8_t type, sect; std::uint64_t value; };
  const Sym syms[8] = {{"_main", 0x0F, 1, kBase + 0x1000}, {"_dup", 0x0F, 1, kBase + 0x1000},
                       {"_zero", 0x0F, 1, 0},             {"_stab", 0x24, 1, kBase + 0x1010},
                       {"_undef", 0x01, 0, 0},            {"_stub", 0x0E, 2, kBase + 0x1040},
                       {"_loc", 0x0E, 1, kBase + 0x1020}, {"_pext", 0x1E, 1, kBase + 0x1030}};
  std::size_t str = 1;
  for (int i = 0; i < 8; ++i) {
    const std::size_t e = kSymtab + 16 * std::size_t(i);
    put32(b, e, std::uint32_t(str));
    b[e + 4] = syms[i].type;
    b[e + 5] = syms[i].sect;
    put64(b, e + 8, syms[i].value);
    const std::string n = syms[i].name;
    put_bytes(b, kStrtab + str, std::vector<std::uint8_t>(n.begin(), n.end()));
    str += n.size() + 1;
  }
  b.resize(kStrtab + str);
  return b;
}

TEST(FuncScan, MergesTheThreeSources) {
  const auto b = scan_image();
  const auto m = macho_parse::parse(b);
  const auto r = funcscan::scan(b, m, 0);
  EXPECT_EQ(r.symbol, 3u);
  EXPECT_EQ(r.unwind, 2u);
  EXPECT_EQ(r.calltarget, 2u);
  EXPECT_EQ(r.cflow, 0u);
  struct Want { std::uint64_t addr; FuncSource source; const char* name; };
  const Want want[] = {{0x1000, FuncSource::Symbol, "_main"},   {0x1008, FuncSource::Unwind, nullptr},
                       {0x1010, FuncSource::Unwind, nullptr},   {0x1018, FuncSource::CallTarget, nullptr},
                       {0x1020, FuncSource::Symbol, "_loc"},    {0x1030, FuncSource::Symbol, "_pext"},
                       {0x5000, FuncSource::CallTarget, nullptr}};
  ASSERT_EQ(r.funcs.size(), std::size(want));
  for (std::size_t i = 0; i < r.funcs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.funcs[i].addr, kBase + want[i].addr);
    EXPECT_EQ(r.funcs[i].source, want[i].source);
    if (want[i].name) EXPECT_EQ(r.funcs[i].name, want[i].name);
    else EXPECT_FALSE(r.funcs[i].name);
  }
  EXPECT_EQ(funcscan::scan(b, m, 1).funcs.size(), 0u);  // no such slice
}

TEST(FuncScan, OtherArchitecturesHaveNoCallTargets) {
  const auto b = scan_image(0x0100000C);
  const auto r = funcscan::scan(b, macho_parse::parse(b), 0);
  EXPECT_EQ(r.symbol, 3u);
  EXPECT_EQ(r.unwind, 2u);
  EXPECT_EQ(r.calltarget, 0u);
}

TEST(FuncScan, UnwindPagesAndHeader) {
  std::vector<std::uint8_t> s;
  put32(s, 0, 3);
  put16(s, 4, 8);
  put16(s, 6, 2);
  put32(s, 8, 0x05000234);
  put32(s, 12, 0xFF000001);
  EXPECT_EQ(funcscan::unwind_second_level::parse_second_level(s, 0, 0x100),
            (std::vector<std::uint32_t>{0x334, 0x101}));
  put16(s, 6, 50);  // more entries than the section holds
  EXPECT_EQ(funcscan::unwind_second_level::parse_second_level(s, 0, 0).size(), 2u);
  EXPECT_TRUE(funcscan::unwind_second_level::parse_second_level(s, 12, 0).empty());
  EXPECT_TRUE(funcscan::unwind_second_level::parse_second_level(s, 0xFFFFFFFF, 0).empty());
  EXPECT_FALSE(funcscan::unwind_header::parse_header(s));  // version 3, 16 bytes
  std::vector<std::uint8_t> h(28, 0);
  put32(h, 0, 1);
  put32(h, 20, 16);
  put32(h, 24, 0x7FFFFFFF);
  const auto hdr = funcscan::unwind_header::parse_header(h);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->index_offset, 16u);
  EXPECT_EQ(funcscan::unwind_first_level::parse_first_level(h, 16, hdr->index_count).size(), 1u);
  h.resize(27);
  EXPECT_FALSE(funcscan::unwind_header::parse_header(h));
}

TEST(FuncScan, CallTargetsIn32BitMode) {
  // call rel32 at 0x1000 to 0x2000, then an undecodable byte, then call to 0x1000.
  const std::vector<std::uint8_t> code = {0xe8, 0xfb, 0x0f, 0, 0, 0xd6, 0xe8, 0xf5, 0xff, 0xff, 0xff};
  const auto t = funcscan::cflow_x86::scan_call_targets(code, 0x1000, false);
  EXPECT_EQ(t, (std::set<std::uint64_t>{0x1000, 0x2000}));
  EXPECT_TRUE(funcscan::cflow_x86::scan_call_targets({}, 0x1000, true).empty());
}

TEST(FuncScan, CommandLine) {
  std::ostringstream out;
  EXPECT_EQ(run_funcscan::run_funcscan({}, out).error().display(),
            "usage: vesk re funcscan <bin> [--arch=x86_64]");
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace vesk::re
