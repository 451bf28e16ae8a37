#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "vesk/re/funcscan/funcscan.h"

namespace vesk::re::funcscan {

namespace debug {

bool scan_debug() {
  static const bool on = [] {
    const char* v = std::getenv("VESK_FUNCSCAN_DEBUG");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

}  // namespace debug

namespace {

void debug_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

// A name in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

namespace symtab_scan {

std::vector<symtab_types::FuncSymbol> symbols(Bytes bytes, const macho_types::Slice& slice,
                                              std::uint32_t text_sect) {
  std::vector<symtab_types::FuncSymbol> out;
  const auto header = symtab_header::header_prefix(bytes, slice.offset);
  if (!header) return out;
  const auto symtab = symtab_locate::locate_symtab(bytes, slice.offset, header->le, header->ncmds,
                                                   header->header_size);
  if (!symtab || symtab->nsyms == 0) return out;
  const std::uint64_t entry_size = header->is64 ? 16 : 12;
  std::uint64_t pos = 0;
  if (__builtin_add_overflow(slice.offset, std::uint64_t{symtab->symoff}, &pos)) return out;
  for (std::uint32_t i = 0; i < symtab->nsyms; ++i, pos += entry_size) {
    if (!macho_read::fits(pos, entry_size, bytes.size())) break;
    auto sym = symtab_entry::parse_entry(bytes, pos, header->is64, header->le, symtab->stroff,
                                         slice.offset, text_sect);
    if (sym) out.push_back(std::move(*sym));
  }
  return out;
}

}  // namespace symtab_scan

namespace unwind_scan {

std::set<std::uint64_t> unwind_addresses(Bytes bytes, const macho_types::Slice& slice) {
  const bool dbg = debug::scan_debug();
  std::set<std::uint64_t> out;
  const macho_types::Section* info = nullptr;
  for (const macho_types::Section& s : slice.sections) {
    if (s.segname == "__TEXT" && s.sectname == "__unwind_info") {
      info = &s;
      break;
    }
  }
  if (!info) {
    if (dbg) {
      debug_line(fmt::format("DEBUG unwind: no __unwind_info section found, arch={}, sections={}",
                             slice.arch, slice.sections.size()));
      for (const macho_types::Section& s : slice.sections)
        debug_line(fmt::format("DEBUG   section: seg={} sect={}", quoted(s.segname),
                               quoted(s.sectname)));
    }
    return out;
  }
  if (dbg)
    debug_line(fmt::format("DEBUG unwind: found section addr=0x{:x} size=0x{:x} offset=0x{:x}",
                           info->addr, info->size, info->offset));
  const auto text_index = text_section_index::text_section_index(slice);
  if (!text_index) return out;
  const macho_types::Section& text = slice.sections[*text_index - 1];
  const macho_types::Section& first = slice.sections.front();
  if (first.addr < first.offset) {
    if (dbg) debug_line("DEBUG unwind: mach_header_va failed (underflow)");
    return out;
  }
  const std::uint64_t base = first.addr - first.offset;
  if (dbg) debug_line(fmt::format("DEBUG unwind: base_va=0x{:x}", base));
  std::uint64_t start = 0;
  if (__builtin_add_overflow(slice.offset, info->offset, &start) ||
      !macho_read::fits(start, info->size, bytes.size()))
    return out;
  const Bytes section = bytes.subspan(start, info->size);
  const auto header = unwind_header::parse_header(section);
  if (!header) return out;
  for (const auto& entry :
       unwind_first_level::parse_first_level(section, header->index_offset, header->index_count)) {
    if (entry.second_level_offset == 0) continue;
    for (const std::uint32_t off : unwind_second_level::parse_second_level(
             section, entry.second_level_offset, entry.function_offset)) {
      const std::uint64_t a = base + off;
      if (a >= text.addr && a - text.addr < text.size) out.insert(a);
    }
  }
  return out;
}

}  // namespace unwind_scan

FuncScanReport scan(Bytes bytes, const macho_types::MachO& m, std::size_t index) {
  FuncScanReport report;
  if (index >= m.slices.size()) return report;
  const macho_types::Slice& slice = m.slices[index];
  const auto text_sect = text_section_index::text_section_index(slice);
  std::vector<symtab_types::FuncSymbol> syms;
  if (text_sect) syms = symtab_scan::symbols(bytes, slice, *text_sect);
  // The unwind source runs (and reports in debug mode) even without __text.
  const std::set<std::uint64_t> unwind = unwind_scan::unwind_addresses(bytes, slice);
  std::set<std::uint64_t> calls;
  if (text_sect) calls = calltarget_scan::scan_calltargets_for_slice(bytes, slice);

  std::unordered_set<std::uint64_t> seen;
  for (auto& s : syms) {
    if (!seen.insert(s.addr).second) continue;
    report.funcs.push_back({std::move(s.name), s.addr, FuncSource::Symbol});
    ++report.symbol;
  }
  for (const std::uint64_t a : unwind) {
    if (!seen.insert(a).second) continue;
    report.funcs.push_back({std::nullopt, a, FuncSource::Unwind});
    ++report.unwind;
  }
  for (const std::uint64_t a : calls) {
    if (!seen.insert(a).second) continue;
    report.funcs.push_back({std::nullopt, a, FuncSource::CallTarget});
    ++report.calltarget;
  }
  std::stable_sort(report.funcs.begin(), report.funcs.end(),
                   [](const auto& a, const auto& b) { return a.addr < b.addr; });
  return report;
}

}  // namespace vesk::re::funcscan
