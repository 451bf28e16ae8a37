#include "vesk/re/addr/addr.h"

#include <fmt/format.h>

#include "vesk/util/utf8.h"

namespace vesk::re {

namespace {

std::string_view trim(std::string_view s) {
  if (util::is_valid_utf8(s)) return util::trim_white_space(s);
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return std::nullopt;
    if (v > (~std::uint64_t{0} >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace

namespace addr_parse {

std::optional<Spec> parse_spec(std::string_view text, AddrKind default_kind) {
  std::string_view s = trim(text);
  AddrKind kind = default_kind;
  static constexpr std::pair<std::string_view, AddrKind> prefixes[] = {
      {"va:", AddrKind::VirtualAddress},
      {"vaddr:", AddrKind::VirtualAddress},
      {"off:", AddrKind::FileOffset},
      {"fileoff:", AddrKind::FileOffset}};
  for (const auto& [prefix, k] : prefixes) {
    if (s.starts_with(prefix)) {
      s.remove_prefix(prefix.size());
      kind = k;
      break;
    }
  }
  s = trim(s);
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  const auto v = parse_hex(s);
  if (!v) return std::nullopt;
  return Spec{kind, *v};
}

}  // namespace addr_parse

namespace addr {

namespace slice_for {
const macho_types::Slice* slice_for(const macho_types::MachO& m, std::size_t index) {
  if (index < m.slices.size()) return &m.slices[index];
  if (!m.slices.empty()) return &m.slices.front();
  return nullptr;
}
}  // namespace slice_for

namespace slice_index_for_arch {
std::size_t slice_index_for_arch(const macho_types::MachO& m, std::string_view arch) {
  if (arch.empty()) return 0;
  for (std::size_t i = 0; i < m.slices.size(); ++i)
    if (m.slices[i].arch == arch) return i;
  return 0;
}
}  // namespace slice_index_for_arch

namespace translate {

namespace {
// `lo` <= v < `lo` + `size`, without overflowing.
bool in_range(std::uint64_t v, std::uint64_t lo, std::uint64_t size) {
  return v >= lo && v - lo < size;
}
}  // namespace

std::optional<Translation> translate(const macho_types::MachO& m, std::size_t index, AddrKind kind,
                                     std::uint64_t value) {
  const macho_types::Slice* slice = slice_for::slice_for(m, index);
  if (!slice) return std::nullopt;
  for (const macho_types::Section& s : slice->sections) {
    Translation t;
    if (kind == AddrKind::FileOffset) {
      const std::uint64_t start = slice->offset + s.offset;
      if (!in_range(value, start, s.size)) continue;
      t.file_offset = value;
      t.vaddr = value - start + s.addr;
    } else {
      if (s.size == 0 || !in_range(value, s.addr, s.size)) continue;
      t.vaddr = value;
      t.file_offset = value - s.addr + s.offset + slice->offset;
    }
    t.section = fmt::format("{}.{}", s.segname, s.sectname);
    t.arch = slice->arch;
    return t;
  }
  return std::nullopt;
}

}  // namespace translate

}  // namespace addr

}  // namespace vesk::re
