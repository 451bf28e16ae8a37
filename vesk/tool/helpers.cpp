// Argument readers of the tools.
#include "vesk/tool/helpers.h"

#include <fmt/format.h>

namespace vesk::tool::helpers {
namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

}  // namespace

Result<std::string_view> get_str(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v || !v->is_string())
    return fail(Error::tool("input", fmt::format("missing field '{}'", key)));
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::string_view> get_str_aliased(const nlohmann::json& args,
                                         std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const nlohmann::json* v = member(args, key);
    if (v && v->is_string()) return std::string_view(v->get_ref<const std::string&>());
  }
  std::string_view first = keys.empty() ? std::string_view("path") : keys.front();
  return fail(Error::tool(
      "input", fmt::format("missing '{0}' — put the file path at the top level, e.g. {{\"{0}\": "
                           "\"file.txt\", …}}",
                           first)));
}

std::optional<std::uint64_t> get_u64(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  // The JSON reader keeps "5" as an integer and "5.5" or "5e0" as floating point; values built
  // in code may hold a signed integer, so the sign is checked rather than the storage kind.
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<bool> get_bool(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace vesk::tool::helpers
