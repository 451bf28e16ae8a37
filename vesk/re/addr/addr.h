// Address specifications ("va:0x…", "off:0x…", bare hexadecimal) and the translation between
// file offsets and virtual addresses through a slice's sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/re/macho.h"

namespace vesk::re {

enum class AddrKind { VirtualAddress, FileOffset };

namespace addr_parse {
struct Spec {
  AddrKind kind;
  std::uint64_t value;
};
// "va:" / "vaddr:" / "off:" / "fileoff:" (case-sensitive) choose the kind, else `default_kind`;
// the number is always hexadecimal, "0x" optional. None when the text is not such a number.
std::optional<Spec> parse_spec(std::string_view text, AddrKind default_kind);
}  // namespace addr_parse

namespace addr {

struct Translation {
  std::string section;  // "__TEXT.__text"
  std::string arch;
  std::uint64_t file_offset = 0;  // absolute in the file
  std::uint64_t vaddr = 0;
};

namespace slice_for {
// The slice at `index` when there is one, else the first slice, else none.
const macho_types::Slice* slice_for(const macho_types::MachO& m, std::size_t index);
}  // namespace slice_for

namespace slice_index_for_arch {
// The first slice named exactly `arch`; 0 when the name is empty or no slice matches.
std::size_t slice_index_for_arch(const macho_types::MachO& m, std::string_view arch);
}  // namespace slice_index_for_arch

namespace translate {
std::optional<Translation> translate(const macho_types::MachO& m, std::size_t index, AddrKind kind,
                                     std::uint64_t value);
}  // namespace translate

}  // namespace addr

}  // namespace vesk::re
