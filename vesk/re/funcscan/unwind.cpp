#include "vesk/re/funcscan/funcscan.h"

namespace vesk::re::funcscan {

using macho_read::fits;

namespace {
std::uint32_t u32le(Bytes b, std::uint64_t pos) { return macho_read::u32_at(b, pos, true); }
std::uint16_t u16le(Bytes b, std::uint64_t pos) {
  if (!fits(pos, 2, b.size())) return 0;
  return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
}
}  // namespace

namespace unwind_header {

std::optional<UnwindHeader> parse_header(Bytes section) {
  if (section.size() < 28 || u32le(section, 0) != 1) return std::nullopt;
  return UnwindHeader{u32le(section, 20), u32le(section, 24)};
}

}  // namespace unwind_header

namespace unwind_first_level {

std::vector<FirstLevelEntry> parse_first_level(Bytes section, std::uint32_t index_offset,
                                               std::uint32_t index_count) {
  std::vector<FirstLevelEntry> out;
  std::uint64_t pos = index_offset;
  for (std::uint32_t i = 0; i < index_count; ++i, pos += 12) {
    if (!fits(pos, 12, section.size())) break;
    out.push_back({u32le(section, pos), u32le(section, pos + 4)});
  }
  return out;
}

}  // namespace unwind_first_level

namespace unwind_second_level {

std::vector<std::uint32_t> parse_second_level(Bytes section, std::uint32_t page_offset,
                                              std::uint32_t function_offset) {
  std::vector<std::uint32_t> out;
  const std::uint64_t page = page_offset;
  if (!fits(page, 8, section.size())) return out;
  const std::uint32_t kind = u32le(section, page);
  const std::uint16_t entry_page_offset = u16le(section, page + 4);
  const std::uint16_t entry_count = u16le(section, page + 6);
  std::uint64_t stride;
  if (kind == 2) stride = 8;
  else if (kind == 3) stride = 4;
  else return out;
  std::uint64_t pos = page + entry_page_offset;
  for (std::uint32_t i = 0; i < entry_count; ++i, pos += stride) {
    if (!fits(pos, 4, section.size())) break;
    const std::uint32_t v = u32le(section, pos);
    out.push_back(kind == 2 ? v : function_offset + (v & 0x00FFFFFFu));
  }
  return out;
}

}  // namespace unwind_second_level

}  // namespace vesk::re::funcscan
