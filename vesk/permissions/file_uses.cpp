// The registry of the tools' file-use readers.
#include "vesk/permissions/file_uses.h"

#include <map>
#include <mutex>

namespace vesk::permissions {
namespace {

struct Readers {
  std::mutex mutex;
  std::map<std::string, FileUseReader, std::less<>> by_tool;
};

// Filled by static initialisers of other files, so it must exist before any of them runs.
Readers& readers() {
  static Readers r;
  return r;
}

}  // namespace

FileUseRegistration::FileUseRegistration(std::string_view tool, FileUseReader reader) {
  Readers& r = readers();
  std::lock_guard lock(r.mutex);
  r.by_tool.insert_or_assign(std::string(tool), reader);
}

std::vector<FileUse> file_uses(std::string_view tool, const nlohmann::json& input) {
  FileUseReader reader = nullptr;
  {
    Readers& r = readers();
    std::lock_guard lock(r.mutex);
    auto it = r.by_tool.find(tool);
    if (it != r.by_tool.end()) reader = it->second;
  }
  return reader ? reader(input) : std::vector<FileUse>{};
}

}  // namespace vesk::permissions
