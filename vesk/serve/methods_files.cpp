// "files.read" and "files.list" over the serve root.
#include <fmt/format.h>

#include "vesk/serve/envelope.h"
#include "vesk/serve/files.h"
#include "vesk/util/utf8.h"

namespace vesk::serve::methods::files {
namespace {

using nlohmann::json;

std::expected<json, RpcError> files_read(json params) {
  auto path = method::str_param(params, "path");
  if (!path) return std::unexpected(path.error());
  auto text = serve::files::read_text(*path);
  if (!text)
    return std::unexpected(
        RpcError{kInvalidParams, fmt::format("read {}: {}", *path, text.error())});
  return json{{"content", std::move(*text)}, {"path", *path}};
}

std::expected<json, RpcError> files_list(json params) {
  auto dir = method::str_param(params, "dir");
  if (!dir) return std::unexpected(dir.error());
  auto entries = serve::files::list_dir(*dir, true);
  if (!entries)
    return std::unexpected(
        RpcError{kInvalidParams, fmt::format("list {}: {}", *dir, entries.error())});
  json names = json::array();
  for (const auto& e : *entries) names.push_back(util::to_utf8_lossy(e.name));
  return json{{"dir", *dir}, {"entries", std::move(names)}};
}

const method::MethodDescriptor kRead{"files.read", files_read};
const method::MethodDescriptor kList{"files.list", files_list};
const method::MethodRegistration r1(kRead), r2(kList);

}  // namespace
}  // namespace vesk::serve::methods::files
