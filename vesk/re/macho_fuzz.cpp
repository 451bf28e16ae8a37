// Fuzz target for the Mach-O reader, the address translation and the function scan: whatever
// the bytes claim, nothing is read outside the buffer and the results keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vesk/re/addr/addr.h"
#include "vesk/re/funcscan/funcscan.h"
#include "vesk/re/macho.h"

using namespace vesk::re;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  const macho_types::MachO m = macho_parse::parse(bytes);
  if (m.error && !m.slices.empty()) std::abort();
  if (!m.is_fat && !m.error && m.slices.size() != 1) std::abort();
  for (std::size_t i = 0; i < m.slices.size(); ++i) {
    const macho_types::Slice& s = m.slices[i];
    for (const macho_types::Section& sec : s.sections) {
      for (const std::uint64_t v : {sec.addr, sec.addr + sec.size / 2}) {
        const auto t = addr::translate::translate(m, i, AddrKind::VirtualAddress, v);
        if (t && t->vaddr != v) std::abort();
      }
      const auto t = addr::translate::translate(m, i, AddrKind::FileOffset, s.offset + sec.offset);
      if (t && t->file_offset != s.offset + sec.offset) std::abort();
    }
    const funcscan::FuncScanReport r = funcscan::scan(bytes, m, i);
    if (r.funcs.size() != r.symbol + r.unwind + r.calltarget || r.cflow != 0) std::abort();
    for (std::size_t k = 1; k < r.funcs.size(); ++k)
      if (r.funcs[k - 1].addr >= r.funcs[k].addr) std::abort();
  }
  return 0;
}
