#include <cstring>

#include "vesk/re/funcscan/capstone_lib.h"
#include "vesk/re/funcscan/funcscan.h"

namespace vesk::re::funcscan {

namespace cflow_x86 {

void push_call_targets(const cs_insn& insn, std::set<std::uint64_t>& out) {
  if (!insn.detail) return;
  const cs_x86& x86 = insn.detail->x86;
  for (std::uint8_t i = 0; i < x86.op_count; ++i) {
    const cs_x86_op& op = x86.operands[i];
    if (op.type == X86_OP_IMM && op.imm > 0) out.insert(static_cast<std::uint64_t>(op.imm));
  }
}

std::set<std::uint64_t> scan_call_targets(Bytes code, std::uint64_t addr, bool is64) {
  std::set<std::uint64_t> out;
  // Without the library there is nothing to decode with: no targets, as when it cannot open.
  const capstone::Api* cs = capstone::api();
  if (cs == nullptr) return out;
  // Most instructions only need their size; a call is decoded again with its operand details,
  // which costs far more than the plain decode.
  const cs_mode mode = is64 ? CS_MODE_64 : CS_MODE_32;
  csh walk = 0, detail = 0;
  if (cs->open(CS_ARCH_X86, mode, &walk) != CS_ERR_OK) return out;
  if (cs->open(CS_ARCH_X86, mode, &detail) != CS_ERR_OK) {
    cs->close(&walk);
    return out;
  }
  cs->option(detail, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = cs->malloc(walk);
  cs_insn* full = cs->malloc(detail);
  if (insn && full) {
    std::size_t pos = 0;
    while (pos < code.size()) {
      const std::uint8_t* p = code.data() + pos;
      std::size_t left = code.size() - pos;
      std::uint64_t at = addr + pos;
      if (!cs->disasm_iter(walk, &p, &left, &at, insn) || insn->size == 0) {
        ++pos;
        continue;
      }
      if (std::strcmp(insn->mnemonic, "call") == 0) {
        p = code.data() + pos;
        left = code.size() - pos;
        at = addr + pos;
        if (cs->disasm_iter(detail, &p, &left, &at, full)) push_call_targets(*full, out);
      }
      pos += insn->size;
    }
  }
  if (full) cs->free(full, 1);
  if (insn) cs->free(insn, 1);
  cs->close(&detail);
  cs->close(&walk);
  return out;
}

}  // namespace cflow_x86

namespace calltarget_scan {

std::set<std::uint64_t> scan_calltargets_for_slice(Bytes bytes, const macho_types::Slice& slice) {
  const bool is64 = slice.arch == "x86_64";
  if (!is64 && slice.arch != "i386") return {};
  const auto index = text_section_index::text_section_index(slice);
  if (!index) return {};
  const macho_types::Section& text = slice.sections[*index - 1];
  std::uint64_t start = 0;
  if (__builtin_add_overflow(slice.offset, text.offset, &start) ||
      !macho_read::fits(start, text.size, bytes.size()))
    return {};
  return cflow_x86::scan_call_targets(bytes.subspan(start, text.size), text.addr, is64);
}

}  // namespace calltarget_scan

}  // namespace vesk::re::funcscan
