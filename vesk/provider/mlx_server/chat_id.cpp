// Served ids of local models, and the Python server start for the configured endpoint.
#include "vesk/provider/mlx_server/chat_id.h"

#include <fmt/format.h>

#include "vesk/provider/mlx/discover.h"
#include "vesk/provider/mlx_server/config.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::mlx_server {

namespace fs = std::filesystem;

namespace chat_id {

std::optional<std::string> checkpoint_folder_name(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path / "config.json", ec)) return std::nullopt;
  fs::path p = path;
  if (p.filename().empty()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string align(std::string_view model) {
  if (model.empty()) return {};
  // The local inference server always listens on its own port for this mapping.
  const auto ids = mlx::config::discover::served::curl_model_ids("http://127.0.0.1:8765/v1/models");
  for (const auto& id : ids) {
    if (id == model) return std::string(model);
  }
  for (const auto& id : ids) {
    if (!id.empty() && model.ends_with(id)) return id;
  }
  if (auto name = checkpoint_folder_name(fs::path(model))) return *name;
  return std::string(model);
}

}  // namespace chat_id

std::string config::resolve_model(std::string_view configured) {
  return chat_id::align(resolve_raw(configured));
}

Result<void> spawn::spawn_server(std::string_view configured) {
  rt::Command c;
  c.argv = {
      "python3", "-m",           "mlx_lm.server", "--model",     config::resolve_model(configured),
      "--host",  config::host(), "--port",        config::port()};
  c.in = rt::Stdio::Null;
  c.out = rt::Stdio::Null;
  // No log in a shared temporary directory under a predictable name: the stream is discarded.
  c.err = rt::Stdio::Null;
  auto pid = rt::spawn_detached(c);
  if (!pid) {
    return fail(
        Error::provider(fmt::format("failed to spawn mlx_lm.server: {}", pid.error().message())));
  }
  return {};
}

}  // namespace vesk::provider::mlx_server
