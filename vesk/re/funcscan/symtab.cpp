#include <string_view>

#include "vesk/re/funcscan/funcscan.h"
#include "vesk/util/utf8.h"

namespace vesk::re::funcscan {

using macho_read::fits;
using macho_read::u32_at;

namespace symtab_header {

std::optional<HeaderPrefix> header_prefix(Bytes bytes, std::uint64_t image_offset) {
  const HeaderMagic magic = header_magic(bytes, image_offset);
  if (magic.kind != HeaderKind::Image32 && magic.kind != HeaderKind::Image64) return std::nullopt;
  HeaderPrefix h;
  h.is64 = magic.kind == HeaderKind::Image64;
  h.le = magic.le;
  h.header_size = h.is64 ? 32 : 28;
  if (!fits(image_offset, h.header_size, bytes.size())) return std::nullopt;
  h.ncmds = u32_at(bytes, image_offset + 16, h.le);
  return h;
}

}  // namespace symtab_header

namespace symtab_locate {

std::optional<SymtabInfo> locate_symtab(Bytes bytes, std::uint64_t image_offset, bool le,
                                        std::uint32_t ncmds, std::uint64_t header_size) {
  const std::uint64_t len = bytes.size();
  if (!fits(image_offset, header_size, len)) return std::nullopt;
  std::uint64_t pos = image_offset + header_size;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (!fits(pos, 8, len)) break;
    const std::uint32_t cmd = u32_at(bytes, pos, le);
    const std::uint32_t cmdsize = u32_at(bytes, pos + 4, le);
    if (cmdsize < 8 || !fits(pos, cmdsize, len)) break;
    if (cmd == 2)
      return SymtabInfo{u32_at(bytes, pos + 8, le), u32_at(bytes, pos + 12, le),
                        u32_at(bytes, pos + 16, le)};
    pos += cmdsize;
  }
  return std::nullopt;
}

}  // namespace symtab_locate

namespace symtab_entry {

std::optional<symtab_types::FuncSymbol> parse_entry(Bytes bytes, std::uint64_t pos, bool is64,
                                                    bool le, std::uint32_t stroff,
                                                    std::uint64_t image_offset,
                                                    std::uint32_t text_sect) {
  const std::uint64_t len = bytes.size();
  if (!fits(pos, is64 ? 16 : 12, len)) return std::nullopt;
  const std::uint32_t strx = u32_at(bytes, pos, le);
  const std::uint8_t n_type = bytes[pos + 4];
  const std::uint8_t n_sect = bytes[pos + 5];
  const std::uint64_t value = is64 ? macho_read::u64_at(bytes, pos + 8, le) : u32_at(bytes, pos + 8, le);
  if (n_type > 0x1F || (n_type & 0x0E) != 0x0E || n_sect != text_sect || value == 0)
    return std::nullopt;
  symtab_types::FuncSymbol sym;
  sym.addr = value;
  // stroff + image offset + n_strx, where any overflow lies past the end of the file.
  std::uint64_t at = image_offset;
  const bool past = __builtin_add_overflow(at, std::uint64_t{stroff}, &at) ||
                    __builtin_add_overflow(at, std::uint64_t{strx}, &at) || at >= len;
  if (!past) {
    std::uint64_t end = at;
    while (end < len && bytes[end] != 0) ++end;
    sym.name = util::to_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data() + at), end - at));
  }
  return sym;
}

}  // namespace symtab_entry

namespace text_section_index {

std::optional<std::uint32_t> text_section_index(const macho_types::Slice& slice) {
  for (std::size_t i = 0; i < slice.sections.size(); ++i)
    if (slice.sections[i].segname == "__TEXT" && slice.sections[i].sectname == "__text")
      return static_cast<std::uint32_t>(i + 1);
  return std::nullopt;
}

}  // namespace text_section_index

}  // namespace vesk::re::funcscan
