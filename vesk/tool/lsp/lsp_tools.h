// The model's tools over the configured language servers: symbols, references, rename edits
// and diagnostics of one source file.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vesk/tool/tool.h"

namespace vesk::tool {
namespace lsp_symbols {
std::unique_ptr<Tool> factory();
}
namespace lsp_references {
std::unique_ptr<Tool> factory();
}
namespace lsp_rename {
std::unique_ptr<Tool> factory();
}
namespace lsp_diagnostics {
std::unique_ptr<Tool> factory();
}

namespace lsp_common {
// A non-negative JSON integer as its low 32 bits; anything else 0.
std::uint32_t position_arg(const nlohmann::json& args, std::string_view key);
// Two-space indentation, keys in ascending order.
std::string pretty(const nlohmann::json& value);
}  // namespace lsp_common

}  // namespace vesk::tool
