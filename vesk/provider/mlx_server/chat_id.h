// The id the running local inference server knows for a configured model (an id or a path),
// and the start of a Python server for the configured endpoint.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::provider::mlx_server {

namespace chat_id {
// The served id equal to the model, else the first served id the model text ends with, else the
// checkpoint's folder name, else the model unchanged; "" for "".
std::string align(std::string_view model);
// The path's last component when it holds a config.json.
std::optional<std::string> checkpoint_folder_name(const std::filesystem::path& path);
}  // namespace chat_id

namespace config {
// align(resolve_raw(configured)).
std::string resolve_model(std::string_view configured);
}  // namespace config

namespace spawn {
// Starts `python3 -m mlx_lm.server` for the configured endpoint, detached.
Result<void> spawn_server(std::string_view configured);
}  // namespace spawn

}  // namespace vesk::provider::mlx_server
