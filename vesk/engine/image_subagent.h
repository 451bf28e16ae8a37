// Image questions for a provider that cannot see images: answered by a second copy of the
// program running against an image-capable model.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/model_catalog/catalog.h"
#include "vesk/tool/tool.h"

namespace vesk::engine::image_subagent {

// "read", "image_view" or "view_image" with a "path" that names an image file (any case).
bool tool_involves_image(std::string_view tool_name, const nlohmann::json& input);
// The "path" string of a read, image_view or view_image call, whatever its extension.
std::optional<std::string> extract_image_path(std::string_view tool_name,
                                              const nlohmann::json& input);
std::string extract_image_prompt(const nlohmann::json& input);
// The image-name test of image_view.
bool is_image_path(std::string_view path);
// Among the available entries that accept images, the first local one, else the first.
std::optional<model_catalog::ModelEntry> pick_vision_model(
    const std::vector<model_catalog::ModelEntry>& entries);
// pick_vision_model over the catalogue: (provider identifier of the entry's provider, model id).
std::optional<std::pair<std::string, std::string>> find_image_capable_model();
// VESK_IMAGE_SUBAGENT is set (to valid UTF-8, the empty text included): this process is itself
// answering an image question.
bool in_image_subagent();
// The "content" of the "text" lines of a JSON-mode run, concatenated.
std::string parse_json_text(std::string_view stdout_text);

// The question goes to the child as the value of --prompt, so a question that begins with a
// dash is never read as an option; the child's standard input is /dev/null and the whole
// process group is killed when the 60 s limit passes.
tool::ToolOutput spawn_image_subagent(const std::string& path, const std::string& prompt,
                                      std::stop_token stop);

// The program the child runs: this process's own executable unless a host that embeds the
// engine (a test binary) names the program; empty puts the default back.
void set_child_program(std::string program);

// The child run itself, with the program, the chosen (provider id, model id) and the limit
// given.
tool::ToolOutput run_image_child(const std::string& program,
                                 const std::pair<std::string, std::string>& model,
                                 const std::string& path, const std::string& prompt,
                                 std::chrono::milliseconds limit, std::stop_token stop);

}  // namespace vesk::engine::image_subagent
