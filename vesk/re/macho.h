// A small, tolerant Mach-O reader: the slices of a thin or universal file and the sections of
// their segments. Every read is checked against the buffer; damaged structures end a walk
// quietly and keep what was read before them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::re {

// The whole file, as the caller read it into memory.
using Bytes = std::span<const std::uint8_t>;

namespace macho_types {

struct Section {
  std::string segname;
  std::string sectname;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  // Relative to the start of the image: the absolute position is the slice's offset plus this.
  std::uint64_t offset = 0;
};

struct Slice {
  std::string arch;
  // In load-command order; a section's position counted from 1 is its section number.
  std::vector<Section> sections;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct MachO {
  std::vector<Slice> slices;
  // "file too small" or "not a Mach-O"; set only when the file was rejected.
  std::optional<std::string> error;
  bool is_fat = false;
};

}  // namespace macho_types

namespace macho_read {

// True when `n` bytes from `pos` lie wholly inside a buffer of `len` bytes.
constexpr bool fits(std::uint64_t pos, std::uint64_t n, std::uint64_t len) {
  return pos <= len && n <= len - pos;
}

// The field at `pos` in little-endian (`le`) or big-endian order; 0 when it does not lie wholly
// inside the buffer.
std::uint32_t u32_at(Bytes bytes, std::uint64_t pos, bool le);
std::uint64_t u64_at(Bytes bytes, std::uint64_t pos, bool le);

// The 16-byte name field at `pos`: cut at the first zero byte, decoded as UTF-8 with invalid
// sequences replaced, white space trimmed. Empty when the field does not fit.
std::string name16(Bytes bytes, std::uint64_t pos);

// "i386", "x86_64", "arm", "arm64" or "unknown".
std::string cpu_type_name(std::uint32_t cputype);

}  // namespace macho_read

namespace macho_segment {
// Appends the sections of the segment command at `cmd` (LC_SEGMENT_64 when `is64`).
void parse_segment(Bytes bytes, std::uint64_t cmd, bool is64, bool le, macho_types::Slice& slice);
}  // namespace macho_segment

namespace macho_thin {
// Names the slice after the image header at `offset` and appends its sections; leaves the slice
// untouched when no image header is there.
void parse_thin(Bytes bytes, std::uint64_t offset, macho_types::Slice& slice);
}  // namespace macho_thin

namespace macho_parse {
macho_types::MachO parse(Bytes bytes);
}  // namespace macho_parse

// What the first four bytes of a header are.
enum class HeaderKind { None, Fat32, Fat64, Image32, Image64 };
struct HeaderMagic {
  HeaderKind kind = HeaderKind::None;
  bool le = true;  // the byte order of the header's other fields
};
// The kind and byte order of the header at `pos`; kind None when its four bytes do not fit or
// match no signature.
HeaderMagic header_magic(Bytes bytes, std::uint64_t pos);

}  // namespace vesk::re
