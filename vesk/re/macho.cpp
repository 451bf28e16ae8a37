#include "vesk/re/macho.h"

#include <string_view>

#include "vesk/util/utf8.h"

namespace vesk::re {

using macho_read::fits;

HeaderMagic header_magic(Bytes bytes, std::uint64_t pos) {
  if (!fits(pos, 4, bytes.size())) return {};
  const std::uint32_t be = macho_read::u32_at(bytes, pos, false);
  switch (be) {
    case 0xCAFEBABEu: return {HeaderKind::Fat32, false};
    case 0xBEBAFECAu: return {HeaderKind::Fat32, true};
    case 0xCAFEBABFu: return {HeaderKind::Fat64, false};
    case 0xBFBAFECAu: return {HeaderKind::Fat64, true};
    case 0xCEFAEDFEu: return {HeaderKind::Image32, true};
    case 0xCFFAEDFEu: return {HeaderKind::Image64, true};
    case 0xFEEDFACEu: return {HeaderKind::Image32, false};
    case 0xFEEDFACFu: return {HeaderKind::Image64, false};
    default: return {};
  }
}

namespace macho_read {

std::uint32_t u32_at(Bytes bytes, std::uint64_t pos, bool le) {
  if (!fits(pos, 4, bytes.size())) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t b = bytes[pos + static_cast<std::uint64_t>(le ? 3 - i : i)];
    v = (v << 8) | b;
  }
  return v;
}

std::uint64_t u64_at(Bytes bytes, std::uint64_t pos, bool le) {
  if (!fits(pos, 8, bytes.size())) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t b = bytes[pos + static_cast<std::uint64_t>(le ? 7 - i : i)];
    v = (v << 8) | b;
  }
  return v;
}

std::string name16(Bytes bytes, std::uint64_t pos) {
  if (!fits(pos, 16, bytes.size())) return {};
  std::size_t n = 0;
  while (n < 16 && bytes[pos + n] != 0) ++n;
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data() + pos), n);
  const std::string text = util::to_utf8_lossy(raw);
  return std::string(util::trim_white_space(text));
}

std::string cpu_type_name(std::uint32_t cputype) {
  switch (cputype) {
    case 7: return "i386";
    case 0x01000007u: return "x86_64";
    case 12: return "arm";
    case 0x0100000Cu: return "arm64";
    default: return "unknown";
  }
}

}  // namespace macho_read

namespace macho_segment {

void parse_segment(Bytes bytes, std::uint64_t cmd, bool is64, bool le, macho_types::Slice& slice) {
  using macho_read::u32_at;
  using macho_read::u64_at;
  const std::string segname = macho_read::name16(bytes, cmd + 8);
  const std::uint32_t nsects = u32_at(bytes, cmd + (is64 ? 64 : 48), le);
  const std::uint64_t record_size = is64 ? 80 : 68;
  std::uint64_t rec = cmd + (is64 ? 72 : 56);
  for (std::uint32_t i = 0; i < nsects; ++i, rec += record_size) {
    if (!fits(rec, record_size, bytes.size())) break;
    macho_types::Section s;
    s.segname = segname;
    s.sectname = macho_read::name16(bytes, rec);
    if (is64) {
      s.addr = u64_at(bytes, rec + 32, le);
      s.size = u64_at(bytes, rec + 40, le);
      s.offset = u32_at(bytes, rec + 48, le);
    } else {
      s.addr = u32_at(bytes, rec + 32, le);
      s.size = u32_at(bytes, rec + 36, le);
      s.offset = u32_at(bytes, rec + 40, le);
    }
    slice.sections.push_back(std::move(s));
  }
}

}  // namespace macho_segment

namespace macho_thin {

void parse_thin(Bytes bytes, std::uint64_t offset, macho_types::Slice& slice) {
  const std::uint64_t len = bytes.size();
  if (!fits(offset, 8, len)) return;
  const HeaderMagic magic = header_magic(bytes, offset);
  if (magic.kind != HeaderKind::Image32 && magic.kind != HeaderKind::Image64) return;
  const bool is64 = magic.kind == HeaderKind::Image64;
  const std::uint64_t header_size = is64 ? 32 : 28;
  if (!fits(offset, header_size, len)) return;
  const bool le = magic.le;
  const std::uint32_t ncmds = macho_read::u32_at(bytes, offset + 16, le);
  slice.arch = macho_read::cpu_type_name(macho_read::u32_at(bytes, offset + 4, le));
  const std::uint32_t wanted = is64 ? 0x19 : 0x1;
  std::uint64_t pos = offset + header_size;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (!fits(pos, 8, len)) break;
    const std::uint32_t cmd = macho_read::u32_at(bytes, pos, le);
    const std::uint32_t cmdsize = macho_read::u32_at(bytes, pos + 4, le);
    if (cmdsize < 8 || !fits(pos, cmdsize, len)) break;
    if (cmd == wanted) macho_segment::parse_segment(bytes, pos, is64, le, slice);
    pos += cmdsize;
  }
}

}  // namespace macho_thin

namespace macho_parse {

macho_types::MachO parse(Bytes bytes) {
  macho_types::MachO out;
  const std::uint64_t len = bytes.size();
  if (len < 8) {
    out.error = "file too small";
    return out;
  }
  const HeaderMagic magic = header_magic(bytes, 0);
  if (magic.kind == HeaderKind::Fat32 || magic.kind == HeaderKind::Fat64) {
    out.is_fat = true;
    const bool wide = magic.kind == HeaderKind::Fat64;
    const std::uint64_t entry_size = wide ? 32 : 20;
    const std::uint32_t nfat = macho_read::u32_at(bytes, 4, magic.le);
    std::uint64_t entry = 8;
    for (std::uint32_t i = 0; i < nfat; ++i, entry += entry_size) {
      if (!fits(entry, entry_size, len)) break;
      macho_types::Slice slice;
      slice.arch = macho_read::cpu_type_name(macho_read::u32_at(bytes, entry, magic.le));
      if (wide) {
        slice.offset = macho_read::u64_at(bytes, entry + 8, magic.le);
        slice.size = macho_read::u64_at(bytes, entry + 16, magic.le);
      } else {
        slice.offset = macho_read::u32_at(bytes, entry + 8, magic.le);
        slice.size = macho_read::u32_at(bytes, entry + 12, magic.le);
      }
      macho_thin::parse_thin(bytes, slice.offset, slice);
      out.slices.push_back(std::move(slice));
    }
    return out;
  }
  macho_types::Slice slice;
  slice.size = len;
  macho_thin::parse_thin(bytes, 0, slice);
  if (slice.arch.empty()) {
    out.error = "not a Mach-O";
    return out;
  }
  out.slices.push_back(std::move(slice));
  return out;
}

}  // namespace macho_parse

}  // namespace vesk::re
