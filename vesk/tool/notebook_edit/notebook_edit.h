// The notebook_edit tool: one cell of a Jupyter notebook replaced, inserted or deleted.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/tool/tool.h"

namespace vesk::tool::notebook_edit {

std::unique_ptr<Tool> factory();

enum class EditMode { Replace, Insert, Delete };

// An absent or non-string mode is a replace; any text but the three names is refused.
std::expected<EditMode, std::string> parse_edit_mode(const nlohmann::json& value);

// nbformat above 4, or 4 (or absent) with nbformat_minor 5 or more.
bool supports_cell_ids(const nlohmann::json& notebook);
std::string notebook_language(const nlohmann::json& notebook);
// Lower-case hex of (nanoseconds since the epoch XOR process id), as a 128-bit number.
std::string new_cell_id();
// The first cell whose "id" equals `id`, else the position N of "cell-N" when it exists.
std::optional<std::size_t> find_cell_index(const nlohmann::json& cells, std::string_view id);

}  // namespace vesk::tool::notebook_edit
