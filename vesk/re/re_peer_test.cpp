// The reader, the inspection commands and the function scan against independent readers of the
// same files: executables compiled and linked for macOS at test time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cctype>
#include <fstream>
#include <optional>
#include <map>
#include <set>
#include <sstream>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/re/funcscan/funcscan.h"
#include "vesk/re/macho.h"
#include "vesk/re/run.h"

namespace vesk::re {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSource = R"(int counter = 5;
int zeros[64];
const char* greeting = "hello";
static int helper(int x) { return x * 3 + counter + zeros[x & 63]; }
__attribute__((noinline)) int twice(int x) { return helper(x) * 2; }
__attribute__((noinline)) static int local_fn(int x) { return twice(x) - 7; }
__attribute__((noinline)) int third(int x) { zeros[1] = x; return local_fn(x) + greeting[0]; }
__attribute__((noinline)) static long sum(const long* v, int n) {
  long s = 0;
  for (int i = 0; i < n; ++i) s += v[i] * twice(i);
  return s;
}
int main(int argc, char** argv) {
  long v[4] = {argc, 2, 3, 4};
  (void)argv;
  return twice(argc) + local_fn(argc) + third(argc) + (int)sum(v, 4);
}
)";

std::string sh(const std::string& cmd, int* status = nullptr) {
  return testkit::run_shell(cmd, status);
}
std::string q(const fs::path& p) { return testkit::shell_quote(p.string()); }

bool have(const char* tool) {
  int st = 0;
  sh(std::string("command -v ") + tool, &st);
  return st == 0;
}

// Fixtures built once: thin x86_64, thin arm64 and the universal file of both.
class MachOPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* t : {"clang-14", "ld64.lld-14", "llvm-lipo-14", "llvm-objdump-14", "llvm-nm-14"})
      if (!have(t)) {
        missing_ = t;
        return;
      }
    dir_ = new testkit::TempDir("re-peer");
    testkit::write_file(dir_->path() / "fix.c", kSource);
    for (const char* arch : {"x86_64", "arm64"}) {
      const fs::path obj = dir_->path() / (std::string(arch) + ".o");
      int st = 0;
      const std::string log = sh("clang-14 -target " + std::string(arch) +
                                     "-apple-macos11 -O1 -fno-common -fno-stack-protector -c " + q(dir_->path() / "fix.c") +
                                     " -o " + q(obj) + " && ld64.lld-14 -arch " + arch +
                                     " -platform_version macos 11.0 11.0 -e _main -o " +
                                     q(dir_->path() / arch) + " " + q(obj),
                                 &st);
      ASSERT_EQ(st, 0) << log;
    }
    int st = 0;
    const std::string log = sh("llvm-lipo-14 -create " + q(dir_->path() / "x86_64") + " " +
                                   q(dir_->path() / "arm64") + " -output " + q(dir_->path() / "fat"),
                               &st);
    ASSERT_EQ(st, 0) << log;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (missing_) GTEST_SKIP() << missing_ << " is not installed";
  }
  static fs::path file(const char* name) { return dir_->path() / name; }

  static inline testkit::TempDir* dir_ = nullptr;
  static inline const char* missing_ = nullptr;
};

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

// The whitespace-separated words of a line.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool all_hex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The hexadecimal digits after `key` in `line` ("function offset=0x" …), or none.
std::optional<std::uint64_t> hex_after(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t b = at + key.size();
  std::size_t e = b;
  while (e < line.size() && std::isxdigit(static_cast<unsigned char>(line[e]))) ++e;
  if (e == b) return std::nullopt;
  return hex(line.substr(b, e - b));
}

struct PeerSection {
  std::string segname, sectname;
  std::uint64_t addr = 0, size = 0, offset = 0;
};

// Names, sizes and addresses from --section-headers; segment names and file offsets from the
// load commands.
std::vector<PeerSection> peer_sections(const fs::path& f, const std::string& arch) {
  const std::string a = arch.empty() ? "" : " --arch=" + arch;
  std::vector<PeerSection> out;
  std::istringstream heads(sh("llvm-objdump-14 --macho --section-headers" + a + " " + q(f)));
  for (std::string line; std::getline(heads, line);) {
    const auto w = words(line);  // index, name, size, address, type
    if (w.size() >= 4 && w[0].find_first_not_of("0123456789") == std::string::npos &&
        all_hex(w[2]) && all_hex(w[3]))
      out.push_back({"", w[1], hex(w[3]), hex(w[2]), 0});
  }
  std::istringstream cmds(sh("llvm-objdump-14 --macho --private-headers" + a + " " + q(f)));
  std::size_t i = 0;
  bool in_section = false;
  for (std::string line; std::getline(cmds, line);) {
    if (line == "Section") {
      in_section = true;
      continue;
    }
    if (!in_section || i >= out.size()) continue;
    const auto w = words(line);
    if (w.size() == 2 && w[0] == "segname") out[i].segname = w[1];
    if (w.size() == 2 && w[0] == "offset") {
      out[i].offset = std::stoull(w[1]);
      ++i;
      in_section = false;
    }
  }
  return out;
}

std::map<std::string, std::uint64_t> peer_slice_offsets(const fs::path& f) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(sh("llvm-objdump-14 --macho --universal-headers " + q(f)));
  std::string arch;
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    if (w.size() == 2 && w[0] == "architecture") arch = w[1];
    if (w.size() == 2 && w[0] == "offset") out[arch] = std::stoull(w[1]);
  }
  return out;
}

std::string info_of(const fs::path& f) {
  std::ostringstream out;
  const auto r = run_info::run_info({f.string()}, out);
  EXPECT_TRUE(r) << r.error().display();
  return out.str();
}

TEST_F(MachOPeer, InfoListsWhatTheObjectDumperLists) {
  struct Case { const char* file; bool fat; std::vector<std::string> archs; };
  const Case cases[] = {{"x86_64", false, {"x86_64"}}, {"arm64", false, {"arm64"}},
                        {"fat", true, {"x86_64", "arm64"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path f = file(c.file);
    const auto slice_offsets = c.fat ? peer_slice_offsets(f) : std::map<std::string, std::uint64_t>{};
    std::string want = fmt::format("fat={} slices={}\n", c.fat, c.archs.size());
    for (std::size_t i = 0; i < c.archs.size(); ++i) {
      const std::string& arch = c.archs[i];
      const auto secs = peer_sections(f, c.fat ? arch : "");
      ASSERT_GE(secs.size(), 5u);
      const std::uint64_t base = c.fat ? slice_offsets.at(arch) : 0;
      const std::uint64_t size = c.fat ? macho_parse::parse(bytes_of(f)).slices[i].size
                                       : fs::file_size(f);
      want += fmt::format("slice[{}] arch={} offset=0x{:x} size=0x{:x} sections={}\n", i, arch,
                          base, size, secs.size());
      for (const PeerSection& s : secs)
        want += fmt::format("  {}.{} va=0x{:x} off=0x{:x} size=0x{:x}\n", s.segname, s.sectname,
                            s.addr, base + s.offset, s.size);
    }
    EXPECT_EQ(info_of(f), want);
  }
  // The universal slices' sizes as the fat entries state them.
  const std::string fat_headers = sh("llvm-objdump-14 --macho --universal-headers " + q(file("fat")));
  const auto m = macho_parse::parse(bytes_of(file("fat")));
  for (const auto& s : m.slices)
    EXPECT_NE(fat_headers.find(fmt::format("    size {}\n", s.size)), std::string::npos) << s.arch;
}

TEST_F(MachOPeer, AddrMapsEverySectionStartBothWays) {
  for (const char* name : {"x86_64", "arm64", "fat"}) {
    SCOPED_TRACE(name);
    const fs::path f = file(name);
    const auto m = macho_parse::parse(bytes_of(f));
    const macho_types::Slice& slice = m.slices.at(0);  // `re addr` works on the first slice
    ASSERT_FALSE(slice.sections.empty());
    for (const auto& s : slice.sections) {
      if (s.size == 0) continue;
      const std::uint64_t off = slice.offset + s.offset;
      const std::string want = fmt::format("off=0x{:x}  va=0x{:x}  section={}.{}  arch={}\n", off,
                                           s.addr, s.segname, s.sectname, slice.arch);
      std::ostringstream by_off, by_va;
      ASSERT_TRUE(run_addr::run_addr({f.string(), fmt::format("off:0x{:x}", off)}, by_off));
      ASSERT_TRUE(run_addr::run_addr({f.string(), fmt::format("va:{:X}", s.addr)}, by_va));
      EXPECT_EQ(by_off.str(), want);
      EXPECT_EQ(by_va.str(), want);
    }
  }
}

TEST_F(MachOPeer, Messages) {
  testkit::write_file(dir_->path() / "notes.txt", "just some notes, not a binary\n");
  testkit::write_file(dir_->path() / "seven", "1234567");
  const std::string x86 = file("x86_64").string();
  const std::string notes = (dir_->path() / "notes.txt").string();
  const std::string seven = (dir_->path() / "seven").string();
  struct Case {
    bool info;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false, {notes, "0x10"}, notes + ": not a Mach-O"},
      {true, {notes}, notes + ": not a Mach-O"},
      {true, {seven}, seven + ": file too small"},
      {false, {seven, "va:0x1"}, seven + ": file too small"},
      {false, {x86, "va:"}, "cannot parse address 'va:'"},
      {false, {x86, "0x"}, "cannot parse address '0x'"},
      {false, {x86, " VA:0x10"}, "cannot parse address ' VA:0x10'"},
      {false, {x86, "off:0x200"}, "off:0x200: outside every section"},
      {false, {x86, "va:0x10"}, "va:0x10: outside every section"},
      {false, {x86}, "usage: vesk re addr <bin> <va:0x… | off:0x…>"},
      {true, {}, "usage: vesk re info <bin>"},
      {true, {(dir_->path() / "absent").string()}, "io: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out;
    const auto r = c.info ? run_info::run_info(c.args, out) : run_addr::run_addr(c.args, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(out.str(), "");
  }
  // A zero-fill section's file range starts at the slice, so header bytes translate into it.
  std::ostringstream out;
  ASSERT_TRUE(run_addr::run_addr({x86, "  off: 0X10  ", "ignored"}, out));
  EXPECT_NE(out.str().find("off=0x10  va=0x"), std::string::npos);
  EXPECT_NE(out.str().find("  section=__DATA.__common  arch=x86_64\n"), std::string::npos);
}

// What the three independent readers say about one thin file.
struct PeerSets {
  std::set<std::uint64_t> symbols, unwind, calls;
};

PeerSets peer_sets(const fs::path& f) {
  PeerSets p;
  std::uint64_t header_va = 0;
  std::istringstream nm(sh("llvm-nm-14 -m --defined-only " + q(f)));
  for (std::string line; std::getline(nm, line);) {
    const auto w = words(line);  // address, (segment,section), …, name
    if (w.size() < 3 || w[1] != "(__TEXT,__text)") continue;
    p.symbols.insert(hex(w[0]));
    if (w.back() == "__mh_execute_header") header_va = hex(w[0]);
  }
  std::istringstream uw(sh("llvm-objdump-14 --macho --unwind-info " + q(f)));
  // Second-level entries name their encoding; the first-level ones their page instead.
  for (std::string line; std::getline(uw, line);)
    if (line.find(", encoding") != std::string::npos)
      if (auto off = hex_after(line, "function offset=0x")) p.unwind.insert(header_va + *off);
  std::istringstream dis(sh("llvm-objdump-14 -d " + q(f)));
  for (std::string line; std::getline(dis, line);) {
    // "…:  e8 17 00 00 00  \tcallq\t0x100000460 <_local_fn>"
    for (const char* mnemonic : {"\tcallq\t0x", "\tcalll\t0x", "\tcall\t0x"})
      if (auto t = hex_after(line, mnemonic)) p.calls.insert(*t);
  }
  return p;
}

std::string counts_line(const PeerSets& p) {
  std::set<std::uint64_t> seen = p.symbols;
  std::size_t unwind = 0, calls = 0;
  for (auto a : p.unwind) unwind += seen.insert(a).second;
  for (auto a : p.calls) calls += seen.insert(a).second;
  return fmt::format("count={} symbol={} unwind={} cflow=0 calltarget={}\n", seen.size(),
                     p.symbols.size(), unwind, calls);
}

std::string funcscan_line(const std::vector<std::string>& args) {
  std::ostringstream out;
  const auto r = run_funcscan::run_funcscan(args, out);
  EXPECT_TRUE(r) << r.error().display();
  return out.str();
}

TEST_F(MachOPeer, ScanSourcesEqualThePeerReaders) {
  for (const char* name : {"x86_64", "arm64"}) {
    SCOPED_TRACE(name);
    const fs::path f = file(name);
    const auto bytes = bytes_of(f);
    const auto m = macho_parse::parse(bytes);
    const auto& slice = m.slices.at(0);
    const PeerSets peer = peer_sets(f);
    ASSERT_GE(peer.symbols.size(), 6u);
    ASSERT_GE(peer.unwind.size(), 3u);
    std::set<std::uint64_t> symbols;
    for (const auto& s : funcscan::symtab_scan::symbols(
             bytes, slice, *funcscan::text_section_index::text_section_index(slice)))
      symbols.insert(s.addr);
    EXPECT_EQ(symbols, peer.symbols);
    EXPECT_EQ(funcscan::unwind_scan::unwind_addresses(bytes, slice), peer.unwind);
    EXPECT_EQ(funcscan::calltarget_scan::scan_calltargets_for_slice(bytes, slice), peer.calls);
    if (std::string(name) == "x86_64") EXPECT_GE(peer.calls.size(), 3u);
    else EXPECT_TRUE(peer.calls.empty());  // the peer's arm64 calls are bl, not x86 calls
    EXPECT_EQ(funcscan_line({f.string()}), counts_line(peer));
  }
}

TEST_F(MachOPeer, FuncscanChoosesTheSlice) {
  const std::string fat = file("fat").string();
  PeerSets x86 = peer_sets(file("x86_64")), arm = peer_sets(file("arm64"));
  arm.calls.clear();
  EXPECT_EQ(funcscan_line({fat}), counts_line(x86));
  EXPECT_EQ(funcscan_line({fat, "--arch=ppc"}), counts_line(x86));
  EXPECT_EQ(funcscan_line({fat, "--arch="}), counts_line(x86));
  EXPECT_EQ(funcscan_line({fat, "extra", "--arch=arm64"}), counts_line(arm));
  EXPECT_NE(funcscan_line({fat, "--arch=arm64"}).find(" calltarget=0\n"), std::string::npos);
  std::ostringstream out;
  const auto r = run_funcscan::run_funcscan({"--arch=arm64", fat}, out);  // the file name first
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: No such file or directory (os error 2)");
}

void funcscan_in_child(const char* value, const std::string& path) {
  setenv("VESK_FUNCSCAN_DEBUG", value, 1);
  std::ostringstream out;
  const bool ok = run_funcscan::run_funcscan({path}, out).has_value();
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST_F(MachOPeer, DebugLinesOnlyForOne) {
  // The switch is read once per process: each child must start afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto m = macho_parse::parse(bytes_of(file("x86_64")));
  const auto& s = m.slices[0];
  const macho_types::Section* info = nullptr;
  for (const auto& sec : s.sections)
    if (sec.sectname == "__unwind_info") info = &sec;
  ASSERT_TRUE(info);
  const std::string found = fmt::format(
      "^DEBUG unwind: found section addr=0x{:x} size=0x{:x} offset=0x{:x}\nDEBUG unwind: "
      "base_va=0x100000000\n$",
      info->addr, info->size, info->offset);
  EXPECT_EXIT(funcscan_in_child("1", file("x86_64").string()), ::testing::ExitedWithCode(0), found);
  EXPECT_EXIT(funcscan_in_child("true", file("x86_64").string()), ::testing::ExitedWithCode(0), "^$");
  // Without the section: its absence and every section's names.
  testkit::write_file(dir_->path() / "noinfo.c", "int main(void) { return 0; }\n");
  int st = 0;
  const fs::path noinfo = dir_->path() / "noinfo";
  sh("clang-14 -target x86_64-apple-macos11 -fno-asynchronous-unwind-tables -c " +
         q(dir_->path() / "noinfo.c") + " -o " + q(noinfo.string() + ".o") +
         " && ld64.lld-14 -arch x86_64 -platform_version macos 11.0 11.0 -e _main -o " + q(noinfo) +
         " " + q(noinfo.string() + ".o"),
     &st);
  ASSERT_EQ(st, 0);
  const auto nm = macho_parse::parse(bytes_of(noinfo));
  std::string lines = fmt::format(
      "^DEBUG unwind: no __unwind_info section found, arch=x86_64, sections={}\n",
      nm.slices[0].sections.size());
  for (const auto& sec : nm.slices[0].sections)
    lines += fmt::format("DEBUG   section: seg=\"{}\" sect=\"{}\"\n", sec.segname, sec.sectname);
  EXPECT_EXIT(funcscan_in_child("1", noinfo.string()), ::testing::ExitedWithCode(0), lines + "$");
}

// The program itself: reports on standard output, errors through the top level with status 1.
TEST_F(MachOPeer, ThroughTheProgram) {
  const std::string vesk = q(fs::path(QETA_BINARY_DIR) / "vesk");
  testkit::write_file(dir_->path() / "notes.txt", "just some notes, not a binary\n");
  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  const std::string fat = file("fat").string(), notes = (dir_->path() / "notes.txt").string();
  const auto m = macho_parse::parse(bytes_of(file("fat")));
  const auto& text = m.slices[0].sections[0];
  const std::vector<Case> cases = {
      {"re info " + q(fat) + " 2>/dev/null", 0, info_of(fat)},
      {"re addr " + q(fat) + " " + fmt::format("va:{:#x}", text.addr) + " 2>/dev/null", 0,
       fmt::format("off={:#x}  va={:#x}  section=__TEXT.__text  arch=x86_64\n",
                   m.slices[0].offset + text.offset, text.addr)},
      {"re funcscan " + q(fat) + " --arch=arm64 2>/dev/null", 0, funcscan_line({fat, "--arch=arm64"})},
      {"re ADDR " + q(fat) + " 2>&1", 1,
       "error: unknown `vesk re` subcommand 'ADDR'. Use: addr | info | funcscan | locate | save | new\n"},
      {"re info " + q(notes) + " 2>&1", 1, "error: " + notes + ": not a Mach-O\n"},
      {"re addr " + q(fat) + " 'va:' 2>&1", 1, "error: cannot parse address 'va:'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int st = 0;
    const std::string out = sh(vesk + " " + c.args, &st);
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    EXPECT_EQ(out, c.out);
  }
  int st = 0;
  const std::string dbg = sh("VESK_FUNCSCAN_DEBUG=1 " + vesk + " re funcscan " + q(fat) + " 2>&1 >/dev/null | cat", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(dbg.starts_with("DEBUG unwind: found section addr=0x")) << dbg;
}

}  // namespace
}  // namespace vesk::re
