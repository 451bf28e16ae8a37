// Discovery of the model a local server should serve by default, the test that keeps vision
// projector files from being taken for models, and the readers of served model lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::provider::mlx::config::discover {

namespace served {
// The string "id"s the server at `url` (ending in "/v1/models") lists; empty on any failure.
std::vector<std::string> curl_model_ids(const std::string& url);
std::vector<std::string> openai_compat_served_ids(std::uint16_t port);
std::vector<std::string> mlx_tarvo_served_ids();
}  // namespace served

namespace lmstudio {
// The LLMs the configured `lms_bin` lists with `ls --json` (path, else location, else key).
std::vector<std::string> lmstudio_disk_ids();
std::optional<std::string> discover_lmstudio_model_id();
}  // namespace lmstudio

namespace projector {
// Begins with "mmproj", ASCII case ignored.
bool is_projector_name(std::string_view name);
bool is_projector_path(const std::filesystem::path& path);
// The text's last path component, or the whole text, is a projector name.
bool is_projector_model(std::string_view text);
}  // namespace projector

namespace walk {
struct Best {
  std::filesystem::file_time_type time;
  std::string path;
};
// The newest "*.gguf" (not a projector) at most `max_depth` levels below `dir` replaces `best`
// when strictly newer.
void walk_files(const std::filesystem::path& dir, int depth, int max_depth,
                std::optional<Best>& best);
}  // namespace walk

namespace gguf {
std::optional<std::string> newest_gguf_among_roots();
}  // namespace gguf

namespace default_ {
// First hit: the staging lifecycle's served directory, a staging lane, the local inference
// server's first model, the newest GGUF among the model roots, LM Studio's first download,
// Ollama's first model.
std::optional<std::string> discover_default_model_id();
// The same, with the "No local model found on this machine." text when nothing is found.
std::expected<std::string, std::string> discover_default_model_id_or_err();
}  // namespace default_

}  // namespace vesk::provider::mlx::config::discover
