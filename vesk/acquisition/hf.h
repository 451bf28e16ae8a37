// Model references of the form publisher/repo[/path...][/file] and the paths they name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::acquisition {

namespace hf {
struct HfRef {
  std::string publisher;
  std::string repo;
  std::optional<std::string> subdir;
  std::optional<std::string> file;
  bool operator==(const HfRef&) const = default;
};

struct HfRefError {
  enum class Kind { Empty, MissingRepo, EmptySegment, UnsafeSegment } kind;
  std::string segment;  // UnsafeSegment only
  std::string display() const;
  bool operator==(const HfRefError&) const = default;
};

// "{publisher}/{repo}".
std::string repo_id(const HfRef& ref);
// Where the file lies inside the repository; none without a file.
std::optional<std::string> target_path(const HfRef& ref);
// `name` inside the reference's folder.
std::string path_for(const HfRef& ref, std::string_view name);
}  // namespace hf

namespace hf_parse {
// By extension alone (ASCII case ignored): pt, bin, mlx, npz, gguf, json, safetensors.
bool is_artifact_file(std::string_view name);
std::expected<hf::HfRef, hf::HfRefError> parse_ref(std::string_view text);
}  // namespace hf_parse

}  // namespace vesk::acquisition
