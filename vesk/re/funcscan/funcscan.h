// The function scan: function start addresses in a slice's __TEXT,__text from the symbol table,
// the compact unwind information and the targets of direct x86 calls, merged without
// duplicates. Every read is bounded by the file; damaged tables contribute nothing further.
#pragma once

#include <capstone/capstone.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/re/macho.h"

namespace vesk::re::funcscan {

namespace symtab_types {
struct FuncSymbol {
  std::string name;
  std::uint64_t addr = 0;
};
}  // namespace symtab_types

namespace types {
enum class FuncSource { Symbol, Unwind, CallTarget };

struct DiscoveredFunc {
  std::optional<std::string> name;  // the symbol's name for Symbol
  std::uint64_t addr = 0;
  FuncSource source = FuncSource::Symbol;
};

struct FuncScanReport {
  std::vector<DiscoveredFunc> funcs;  // ascending by address, each address once
  std::uint64_t symbol = 0;
  std::uint64_t unwind = 0;
  std::uint64_t cflow = 0;  // no source of this kind: always 0
  std::uint64_t calltarget = 0;
};
}  // namespace types

using types::FuncScanReport;
using types::FuncSource;

// The scan of slice `index` (an index past the last slice gives an empty report).
FuncScanReport scan(Bytes bytes, const macho_types::MachO& m, std::size_t index);

namespace symtab_header {
struct HeaderPrefix {
  std::uint32_t ncmds = 0;
  bool is64 = false;
  bool le = true;
  std::uint64_t header_size = 0;
};
// The image header at `image_offset`; none when it is cut short or its signature is unknown.
std::optional<HeaderPrefix> header_prefix(Bytes bytes, std::uint64_t image_offset);
}  // namespace symtab_header

namespace symtab_locate {
struct SymtabInfo {
  std::uint32_t symoff = 0;
  std::uint32_t nsyms = 0;
  std::uint32_t stroff = 0;
};
// The first LC_SYMTAB among at most `ncmds` load commands after the header.
std::optional<SymtabInfo> locate_symtab(Bytes bytes, std::uint64_t image_offset, bool le,
                                        std::uint32_t ncmds, std::uint64_t header_size);
}  // namespace symtab_locate

namespace symtab_entry {
// The entry at `pos` when it names a defined symbol in section `text_sect` with a non-zero value.
std::optional<symtab_types::FuncSymbol> parse_entry(Bytes bytes, std::uint64_t pos, bool is64,
                                                    bool le, std::uint32_t stroff,
                                                    std::uint64_t image_offset,
                                                    std::uint32_t text_sect);
}  // namespace symtab_entry

namespace text_section_index {
// The 1-based number of the slice's first __TEXT,__text section.
std::optional<std::uint32_t> text_section_index(const macho_types::Slice& slice);
}  // namespace text_section_index

namespace unwind_header {
struct UnwindHeader {
  std::uint32_t index_offset = 0;
  std::uint32_t index_count = 0;
};
// The first-level index of a version-1 section of at least 28 bytes.
std::optional<UnwindHeader> parse_header(Bytes section);
}  // namespace unwind_header

namespace unwind_first_level {
struct FirstLevelEntry {
  std::uint32_t function_offset = 0;
  std::uint32_t second_level_offset = 0;
};
std::vector<FirstLevelEntry> parse_first_level(Bytes section, std::uint32_t index_offset,
                                               std::uint32_t index_count);
}  // namespace unwind_first_level

namespace unwind_second_level {
// The function offsets of the regular or compressed page at `page_offset`.
std::vector<std::uint32_t> parse_second_level(Bytes section, std::uint32_t page_offset,
                                              std::uint32_t function_offset);
}  // namespace unwind_second_level

namespace symtab_scan {
// The slice's symbols in section `text_sect`, in symbol-table order.
std::vector<symtab_types::FuncSymbol> symbols(Bytes bytes, const macho_types::Slice& slice,
                                              std::uint32_t text_sect);
}  // namespace symtab_scan

namespace unwind_scan {
// The function starts in __text that the slice's __TEXT,__unwind_info names (with the DEBUG
// lines on standard error while the debug switch is on).
std::set<std::uint64_t> unwind_addresses(Bytes bytes, const macho_types::Slice& slice);
}  // namespace unwind_scan

namespace calltarget_scan {
std::set<std::uint64_t> scan_calltargets_for_slice(Bytes bytes, const macho_types::Slice& slice);
}  // namespace calltarget_scan

namespace cflow_x86 {
// Targets of direct calls in `code`, whose first byte is at `addr`.
std::set<std::uint64_t> scan_call_targets(Bytes code, std::uint64_t addr, bool is64);
// Adds every immediate operand above zero of a decoded instruction with details.
void push_call_targets(const cs_insn& insn, std::set<std::uint64_t>& out);
}  // namespace cflow_x86

namespace debug {
// On when VESK_FUNCSCAN_DEBUG is exactly "1"; read once per process.
bool scan_debug();
}  // namespace debug

}  // namespace vesk::re::funcscan
