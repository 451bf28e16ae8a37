// The ten computer-use tools: one tool type under ten names, their schemas, the snapshot rule of
// validation and the dispatcher that routes a call to the observing operations or the action
// pipeline.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool::computer {

// The shared frame of the action tools: snapshot_id and app, then the tool's own properties.
nlohmann::json action_schema(const nlohmann::json& own, const std::vector<std::string>& required);
nlohmann::json input_schema_for(std::string_view name);

// The one entry of a call: the disabled refusal, then list_apps, get_app_state or an action.
ToolOutput call(std::string_view name, const nlohmann::json& input);

std::unique_ptr<Tool> factory_list_apps();
std::unique_ptr<Tool> factory_get_app_state();
std::unique_ptr<Tool> factory_click();
std::unique_ptr<Tool> factory_drag();
std::unique_ptr<Tool> factory_scroll();
std::unique_ptr<Tool> factory_press_key();
std::unique_ptr<Tool> factory_type_text();
std::unique_ptr<Tool> factory_set_value();
std::unique_ptr<Tool> factory_select_text();
std::unique_ptr<Tool> factory_secondary();

}  // namespace vesk::tool::computer
