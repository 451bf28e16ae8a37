// Hand-built Mach-O images for the tests: byte-exact headers, load commands and sections in
// either byte order, so damaged forms can be made by cutting or patching the result.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vesk::re::test_image {

class ByteWriter {
 public:
  explicit ByteWriter(bool le = true) : le_(le) {}
  std::vector<std::uint8_t>& bytes() { return b_; }
  std::size_t size() const { return b_.size(); }
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void name16(const std::string& s) {
    for (std::size_t i = 0; i < 16; ++i) b_.push_back(i < s.size() ? std::uint8_t(s[i]) : 0);
  }
  void pad_to(std::size_t n) {
    if (b_.size() < n) b_.resize(n, 0);
  }
  void patch32(std::size_t pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      const int shift = le_ ? 8 * i : 8 * (3 - i);
      b_[pos + std::size_t(i)] = std::uint8_t(v >> shift);
    }
  }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = le_ ? 8 * i : 8 * (n - 1 - i);
      b_.push_back(std::uint8_t(v >> shift));
    }
  }
  bool le_;
  std::vector<std::uint8_t> b_;
};

struct TestSection {
  std::string sectname;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::uint32_t offset = 0;
};

struct TestSegment {
  std::string segname;
  std::vector<TestSection> sections;
  std::uint32_t cmd = 0;  // 0: the image's own segment kind
};

// An image header followed by one segment command per entry and, when `symtab` is given, an
// LC_SYMTAB command with those three fields. The file is padded to `file_size`.
struct TestImage {
  bool is64 = true;
  bool le = true;
  std::uint32_t cputype = 0x01000007u;
  std::vector<TestSegment> segments;
  bool has_symtab = false;
  std::uint32_t symoff = 0, nsyms = 0, stroff = 0;
  std::size_t file_size = 0;
};

inline std::vector<std::uint8_t> build_image(const TestImage& img) {
  ByteWriter w(img.le);
  w.u32(img.is64 ? 0xFEEDFACFu : 0xFEEDFACEu);
  w.u32(img.cputype);
  w.u32(3);  // cpusubtype
  w.u32(2);  // MH_EXECUTE
  const std::uint32_t ncmds = std::uint32_t(img.segments.size()) + (img.has_symtab ? 1 : 0);
  w.u32(ncmds);
  const std::size_t sizeofcmds_at = w.size();
  w.u32(0);
  w.u32(0);  // flags
  if (img.is64) w.u32(0);
  const std::size_t cmds_start = w.size();
  for (const TestSegment& seg : img.segments) {
    const bool seg64 = seg.cmd ? seg.cmd == 0x19 : img.is64;
    const std::uint32_t cmd = seg.cmd ? seg.cmd : (img.is64 ? 0x19u : 0x1u);
    const std::uint32_t rec = seg64 ? 80 : 68;
    const std::uint32_t head = seg64 ? 72 : 56;
    w.u32(cmd);
    w.u32(head + rec * std::uint32_t(seg.sections.size()));
    w.name16(seg.segname);
    if (seg64) {
      w.u64(0); w.u64(0); w.u64(0); w.u64(0);  // vmaddr vmsize fileoff filesize
    } else {
      w.u32(0); w.u32(0); w.u32(0); w.u32(0);
    }
    w.u32(7); w.u32(5);  // maxprot initprot
    w.u32(std::uint32_t(seg.sections.size()));
    w.u32(0);  // flags
    for (const TestSection& s : seg.sections) {
      w.name16(s.sectname);
      w.name16(seg.segname);
      if (seg64) {
        w.u64(s.addr); w.u64(s.size);
      } else {
        w.u32(std::uint32_t(s.addr)); w.u32(std::uint32_t(s.size));
      }
      w.u32(s.offset);
      w.u32(0); w.u32(0); w.u32(0); w.u32(0); w.u32(0); w.u32(0);
      if (seg64) w.u32(0);
    }
  }
  if (img.has_symtab) {
    w.u32(2);
    w.u32(24);
    w.u32(img.symoff); w.u32(img.nsyms); w.u32(img.stroff); w.u32(0);
  }
  w.patch32(sizeofcmds_at, std::uint32_t(w.size() - cmds_start));
  w.pad_to(img.file_size);
  return w.bytes();
}

struct TestFatEntry {
  std::uint32_t cputype = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A universal header (big-endian unless `le`, fat_arch_64 entries when `wide`).
inline std::vector<std::uint8_t> build_fat(const std::vector<TestFatEntry>& entries, bool wide,
                                           bool le = false, std::uint32_t nfat = 0xFFFFFFFFu) {
  ByteWriter w(le);
  w.u32(wide ? 0xCAFEBABFu : 0xCAFEBABEu);
  w.u32(nfat == 0xFFFFFFFFu ? std::uint32_t(entries.size()) : nfat);
  for (const TestFatEntry& e : entries) {
    w.u32(e.cputype);
    w.u32(0);
    if (wide) {
      w.u64(e.offset); w.u64(e.size); w.u32(12); w.u32(0);
    } else {
      w.u32(std::uint32_t(e.offset)); w.u32(std::uint32_t(e.size)); w.u32(12);
    }
  }
  return w.bytes();
}

// `image` copied into `file` at `at`, growing it as needed.
inline void place(std::vector<std::uint8_t>& file, std::size_t at,
                  const std::vector<std::uint8_t>& image) {
  if (file.size() < at + image.size()) file.resize(at + image.size(), 0);
  std::memcpy(file.data() + at, image.data(), image.size());
}

}  // namespace vesk::re::test_image
