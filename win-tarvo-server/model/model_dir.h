// Turning the --model text into the directory that holds the model's config.json: a real
// directory as is, else a staged model under the home directory, else an LM Studio download.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quon {

// The model directory for a path or a model name; the text unchanged when nothing matches.
std::string resolve_model_dir(const std::string& name_or_path);

// Lower-cased name with a trailing "-...bit..." quantisation suffix (after the last '-') cut.
std::string norm_model_id(std::string name);

// The staged model directory whose path names the key (smallest path first), or "".
std::string find_internal_raziduvo(const std::filesystem::path& home, const std::string& key);
// Appends the staging roots under `home`: dot-entries named "*-raziduvo" and "<dot-dir>/raziduvo".
void resolve_raziduvo_roots(const std::filesystem::path& home,
                            std::vector<std::filesystem::path>& roots);
// Appends the canonical model directories under `root` (same file system as `home`) whose path
// has a component with the key.
void resolve_raziduvo_walk(const std::filesystem::path& home, const std::filesystem::path& root,
                           const std::string& key, std::vector<std::filesystem::path>& matches);
bool resolve_path_names_model(const std::filesystem::path& dir, const std::string& key);
bool resolve_same_device(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quon
