#include <fmt/format.h>

#include "vesk/re/addr/addr.h"
#include "vesk/re/funcscan/funcscan.h"
#include "vesk/re/run.h"

namespace vesk::re::run_funcscan {

Result<void> run_funcscan(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return fail(Error::cli("usage: vesk re funcscan <bin> [--arch=x86_64]"));
  const std::string& path = args[0];
  std::string arch;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("--arch=")) {
      arch = args[i].substr(7);
      break;
    }
  }
  auto bytes = read_binary::read_binary(path);
  if (!bytes) return fail(bytes.error());
  const macho_types::MachO m = macho_parse::parse(*bytes);
  if (m.error) return fail(Error::cli(fmt::format("{}: {}", path, *m.error)));
  const std::size_t index = addr::slice_index_for_arch::slice_index_for_arch(m, arch);
  const funcscan::FuncScanReport r = funcscan::scan(*bytes, m, index);
  out << fmt::format("count={} symbol={} unwind={} cflow={} calltarget={}\n", r.funcs.size(),
                     r.symbol, r.unwind, r.cflow, r.calltarget);
  out.flush();
  return {};
}

}  // namespace vesk::re::run_funcscan
