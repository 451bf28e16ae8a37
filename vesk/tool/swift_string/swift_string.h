// The swift_string tool: a Swift small string from the two immediates of a movabsq pair.
#pragma once

#include <memory>

#include "vesk/tool/tool.h"

namespace vesk::tool::swift_string {

class SwiftStringTool final : public Tool {
 public:
  std::string_view name() const override { return "swift_string"; }
  std::string_view description() const override;
  std::optional<std::string_view> search_hint() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& cwd,
                  std::stop_token stop) const override;
};

std::unique_ptr<Tool> factory();

}  // namespace vesk::tool::swift_string
