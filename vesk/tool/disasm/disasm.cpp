#include "vesk/tool/disasm/disasm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "vesk/tool/disasm_slice/disasm_slice.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/path.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::disasm {

using nlohmann::json;

std::string_view DisasmTool::description() const {
  return "Disassemble a Mach-O binary with otool -tvV. With `symbol`, returns just that function "
         "(substring of its mangled label) — no address arithmetic. Immediates and string loads "
         "are shown inline, ready to decode.";
}

std::optional<std::string_view> DisasmTool::search_hint() const {
  return "disassemble a Mach-O function by symbol name (otool -tvV, no address math)";
}

json DisasmTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"binary",
             {{"type", "string"},
              {"description", "Path to the Mach-O executable inside the .app bundle."}}},
            {"path",
             {{"type", "string"}, {"description", "Alias for binary (Claude-style field name)."}}},
            {"symbol",
             {{"type", "string"},
              {"description",
               "Optional substring of the function's mangled symbol, e.g. 'verify'. Omit to get "
               "the FUNCTION LIST (menu of symbols); then call again with a symbol to see that "
               "one function's code."}}},
            {"max_lines",
             {{"type", "integer"},
              {"description", "Cap on returned lines (default 300)."},
              {"default", 300}}}}},
          {"required", json::array({"binary"})}};
}

ToolOutput DisasmTool::call(json input, const std::filesystem::path& cwd, std::stop_token) const {
  return disasm_run::run(input, cwd);
}

namespace {
const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<DisasmTool>(); }

}  // namespace vesk::tool::disasm

namespace vesk::tool::disasm_run {

using nlohmann::json;

std::size_t line_cap(const json& input) {
  const auto v = helpers::get_u64(input, "max_lines");
  if (!v) return 300;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*v, 4000));
}

std::vector<std::string> otool_candidates() { return {"otool", "llvm-otool-14"}; }

namespace {

std::string join(const std::vector<std::string_view>& lines, std::size_t cap) {
  std::string out;
  const std::size_t n = std::min(cap, lines.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string cap_note(std::size_t total, std::size_t cap) {
  return total > cap ? fmt::format("\n... ({}-line cap)", cap) : std::string();
}

}  // namespace

ToolOutput run(const json& input, const std::filesystem::path& cwd) {
  const auto binary = helpers::get_str_aliased(input, {"binary", "path"});
  if (!binary) return ToolOutput::err(binary.error().display());
  const std::string path = util::expand_path(*binary, cwd).string();
  const std::size_t cap = line_cap(input);

  // otool when it is on the search path; else the same disassembly from llvm-otool-14.
  Result<rt::Output> ran = fail(Error::io(ENOENT));
  for (const std::string& program : otool_candidates()) {
    rt::Command cmd;
    cmd.argv = {program, "-tvV", path};
    cmd.output_cap = std::size_t{1} << 30;
    ran = rt::run(cmd, {});
    if (ran || ran.error().kind() != Error::Kind::Io ||
        ran.error().message() != Error::io(ENOENT).message())
      break;
  }
  if (!ran) return ToolOutput::err(fmt::format("failed to spawn otool: {}", ran.error().message()));
  if (!ran->status.success())
    return ToolOutput::err(fmt::format("otool failed: {}", util::to_utf8_lossy(ran->err)));

  const std::string text = util::to_utf8_lossy(ran->out);
  const auto lines = disasm_slice::split_lines(text);
  if (input.is_object() && input.contains("symbol") && input["symbol"].is_string()) {
    const std::string symbol = input["symbol"].get<std::string>();
    const auto block = disasm_slice::disasm_slice_slice_fn::slice_fn(lines, symbol);
    if (!block) return ToolOutput::ok(fmt::format("no function label matching '{}' in {}", symbol, path));
    return ToolOutput::ok(fmt::format("{}{}", join(*block, cap), cap_note(block->size(), cap)));
  }
  const auto labels = disasm_slice::disasm_slice_list_labels::list_labels(lines);
  return ToolOutput::ok(fmt::format(
      "{} functions in {}. Call disasm again with symbol=<substr> for one function's code:\n{}{}",
      labels.size(), path, join(labels, cap), cap_note(labels.size(), cap)));
}

}  // namespace vesk::tool::disasm_run
