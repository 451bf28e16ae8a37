// The files a tool's call shows or changes beyond the one path of its formatted call, named by
// the tool itself, so that the path rules meet every one of them: a patch names many files, an
// edit without a path changes the file read last.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::permissions {

struct FileUse {
  // As the tool will open it: absolute, or relative to the working directory.
  std::string path;
  bool reads = false;    // its contents reach the model (a read, the diff of an edit)
  bool changes = false;  // written, replaced, renamed or removed
  bool operator==(const FileUse&) const = default;
};

// Never fails: input the tool would refuse names no file.
using FileUseReader = std::vector<FileUse> (*)(const nlohmann::json& input);

// Made by a namespace-scope object beside the tool, in the same file as its own registration,
// so that wherever the tool can run its files are known:
//   const permissions::FileUseRegistration kUses{"multi_edit", &uses};
struct FileUseRegistration {
  FileUseRegistration(std::string_view tool, FileUseReader reader);
};

// What the reader registered for `tool` names for this input; nothing for a tool without one.
std::vector<FileUse> file_uses(std::string_view tool, const nlohmann::json& input);

}  // namespace vesk::permissions
