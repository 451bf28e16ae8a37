// `vesk re addr` and `vesk re info`.
#include <fmt/format.h>

#include "vesk/re/addr/addr.h"
#include "vesk/re/macho.h"
#include "vesk/re/run.h"

namespace vesk::re {

namespace {

// The file read and parsed, or the failure the command reports.
Result<macho_types::MachO> load(const std::string& path) {
  auto bytes = read_binary::read_binary(path);
  if (!bytes) return fail(bytes.error());
  macho_types::MachO m = macho_parse::parse(*bytes);
  if (m.error) return fail(Error::cli(fmt::format("{}: {}", path, *m.error)));
  return m;
}

}  // namespace

namespace run_addr {

Result<void> run_addr(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() < 2) return fail(Error::cli("usage: vesk re addr <bin> <va:0x… | off:0x…>"));
  auto m = load(args[0]);
  if (!m) return fail(m.error());
  const auto spec = addr_parse::parse_spec(args[1], AddrKind::FileOffset);
  if (!spec) return fail(Error::cli(fmt::format("cannot parse address '{}'", args[1])));
  const auto t = addr::translate::translate(*m, 0, spec->kind, spec->value);
  if (!t) return fail(Error::cli(fmt::format("{}: outside every section", args[1])));
  out << fmt::format("off=0x{:x}  va=0x{:x}  section={}  arch={}\n", t->file_offset, t->vaddr,
                     t->section, t->arch);
  out.flush();
  return {};
}

}  // namespace run_addr

namespace run_info {

Result<void> run_info(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return fail(Error::cli("usage: vesk re info <bin>"));
  auto m = load(args[0]);
  if (!m) return fail(m.error());
  std::string text = fmt::format("fat={} slices={}\n", m->is_fat, m->slices.size());
  for (std::size_t i = 0; i < m->slices.size(); ++i) {
    const macho_types::Slice& s = m->slices[i];
    text += fmt::format("slice[{}] arch={} offset=0x{:x} size=0x{:x} sections={}\n", i, s.arch,
                        s.offset, s.size, s.sections.size());
    for (const macho_types::Section& sec : s.sections)
      text += fmt::format("  {}.{} va=0x{:x} off=0x{:x} size=0x{:x}\n", sec.segname, sec.sectname,
                          sec.addr, s.offset + sec.offset, sec.size);
  }
  out << text;
  out.flush();
  return {};
}

}  // namespace run_info

}  // namespace vesk::re
