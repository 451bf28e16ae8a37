// Throughput of the function scan: `vesk re funcscan` over a generated x86-64 executable with
// tens of MB of __text (a symbol per function and a direct call in each), beside
// `llvm-objdump-14 -d` of the same file in the same run. Figures are MB of __text per second.
//
// usage: vesk_re_funcscan [MB of __text] [path to vesk]
//   Without a program path the command's own entry point runs in this process (the same code
//   as the subcommand: read, parse, scan, print); with one, that program runs as a child too.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/re/run.h"
#include "vesk/util/rt/process.h"

namespace fs = std::filesystem;

namespace {

struct Writer {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    u32(std::uint32_t(v));
    u32(std::uint32_t(v >> 32));
  }
  void name16(const char* s) {
    std::string n(s);
    n.resize(16, '\0');
    b.insert(b.end(), n.begin(), n.end());
  }
  void patch32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  }
};

constexpr std::uint64_t kVmBase = 0x100000000;
constexpr std::uint64_t kTextOff = 0x1000;
constexpr std::uint64_t kFuncSize = 64;

// A thin x86-64 image: one __TEXT segment holding __text, and a symbol table naming every
// other function, so that the calls name the rest.
std::vector<std::uint8_t> generate(std::uint64_t text_bytes) {
  const std::uint64_t nfunc = text_bytes / kFuncSize;
  const std::uint64_t text_size = nfunc * kFuncSize;
  const std::uint64_t nsyms = (nfunc + 1) / 2;
  const std::uint64_t symoff = kTextOff + text_size;
  const std::uint64_t stroff = symoff + nsyms * 16;
  std::string strtab(1, '\0');
  std::vector<std::uint32_t> strx(nsyms);
  for (std::uint64_t i = 0; i < nsyms; ++i) {
    strx[i] = std::uint32_t(strtab.size());
    strtab += fmt::format("_fn_{}", 2 * i);
    strtab += '\0';
  }
  const std::uint64_t file_size = stroff + strtab.size();

  Writer w;
  w.u32(0xFEEDFACF);
  w.u32(0x01000007);
  w.u32(3);
  w.u32(2);  // MH_EXECUTE
  w.u32(2);  // ncmds
  w.u32(0);  // sizeofcmds, patched
  w.u32(0);
  w.u32(0);
  w.u32(0x19);
  w.u32(72 + 80);
  w.name16("__TEXT");
  w.u64(kVmBase);
  w.u64(file_size);
  w.u64(0);
  w.u64(file_size);
  w.u32(5);
  w.u32(5);
  w.u32(1);
  w.u32(0);
  w.name16("__text");
  w.name16("__TEXT");
  w.u64(kVmBase + kTextOff);
  w.u64(text_size);
  w.u32(std::uint32_t(kTextOff));
  w.u32(4);  // align
  w.u32(0);
  w.u32(0);
  w.u32(0x80000400);  // pure and some instructions
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.u32(2);  // LC_SYMTAB
  w.u32(24);
  w.u32(std::uint32_t(symoff));
  w.u32(std::uint32_t(nsyms));
  w.u32(std::uint32_t(stroff));
  w.u32(std::uint32_t(strtab.size()));
  w.patch32(20, std::uint32_t(w.b.size() - 32));
  w.b.resize(kTextOff, 0);

  for (std::uint64_t i = 0; i < nfunc; ++i) {
    const std::uint64_t at = kVmBase + kTextOff + i * kFuncSize;
    const std::uint64_t callee = kVmBase + kTextOff + ((i * 7 + 3) % nfunc) * kFuncSize;
    const std::size_t start = w.b.size();
    for (std::uint8_t c : {0x55, 0x48, 0x89, 0xe5, 0x48, 0x83, 0xec, 0x10, 0x89, 0x7d, 0xfc, 0x8b,
                           0x45, 0xfc, 0x05, 0x78, 0x56, 0x34, 0x12, 0xe8})
      w.u8(c);
    const std::uint64_t next = at + (w.b.size() - start) + 4;
    w.u32(std::uint32_t(std::int32_t(std::int64_t(callee) - std::int64_t(next))));
    for (std::uint8_t c : {0x48, 0xc7, 0xc1, 0x2a, 0x00, 0x00, 0x00, 0x48, 0x01, 0xc8, 0x48, 0x83,
                           0xc4, 0x10, 0x5d, 0xc3})
      w.u8(c);
    w.b.resize(start + kFuncSize, 0x90);
  }
  for (std::uint64_t i = 0; i < nsyms; ++i) {
    w.u32(strx[i]);
    w.u8(0x0F);  // external, defined in a section
    w.u8(1);
    w.u8(0);
    w.u8(0);
    w.u64(kVmBase + kTextOff + 2 * i * kFuncSize);
  }
  w.b.insert(w.b.end(), strtab.begin(), strtab.end());
  return w.b;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double run_child(const std::vector<std::string>& argv, std::string* out) {
  vesk::rt::Command cmd;
  cmd.argv = argv;
  cmd.output_cap = 1 << 16;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = vesk::rt::run(cmd, {});
  const double s = seconds_since(t0);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->err.c_str() : "could not start");
    std::exit(1);
  }
  if (out) *out = r->out;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const std::string program = argc > 2 ? argv[2] : "";
  const fs::path dir = fs::temp_directory_path() / fmt::format("vesk-re-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path file = dir / "big";
  {
    const auto bytes = generate(mb << 20);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  const double text_mb = double((mb << 20) / kFuncSize * kFuncSize) / double(1 << 20);
  std::printf("__text: %.1f MB in %s (%.1f MB file)\n", text_mb, file.c_str(),
              double(fs::file_size(file)) / double(1 << 20));

  // The command's entry point, in process: three runs, the best one counts.
  double best = 1e30;
  std::string line;
  for (int i = 0; i < 3; ++i) {
    std::ostringstream out;
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = vesk::re::run_funcscan::run_funcscan({file.string()}, out);
    best = std::min(best, seconds_since(t0));
    if (!r) {
      std::fprintf(stderr, "funcscan failed: %s\n", r.error().display().c_str());
      return 1;
    }
    line = out.str();
  }
  std::printf("re funcscan (in process):  %8.3f s  %8.1f MB/s   %s", best, text_mb / best,
              line.c_str());
  if (!program.empty()) {
    std::string out;
    const double s = run_child({program, "re", "funcscan", file.string()}, &out);
    std::printf("vesk re funcscan (%s):  %8.3f s  %8.1f MB/s   %s", program.c_str(), s,
                text_mb / s, out.c_str());
  }
  const double objdump = run_child({"/bin/sh", "-c",
                                    "llvm-objdump-14 -d '" + file.string() + "' > /dev/null"},
                                   nullptr);
  std::printf("llvm-objdump-14 -d:        %8.3f s  %8.1f MB/s\n", objdump, text_mb / objdump);
  fs::remove_all(dir);
  return 0;
}
