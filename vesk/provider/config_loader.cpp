// Reading the provider definition files.
#include "vesk/provider/config_loader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vesk/util/record/record.h"

namespace vesk::provider {

namespace {
// Turns the YAML files of one folder below the working directory into provider records. The loader
// gathers the matching paths, sorts them, parses each text into this private record, whose field
// list names the keys to read, and copies the result into the public struct.
struct ProviderConfigRecord {
  std::string id;
  std::string display_name;
  std::string transport;
  static void describe(record::Fields<ProviderConfigRecord>& f) {
    f.name("ProviderConfig");
    f.field("id", &ProviderConfigRecord::id);
    f.field("display_name", &ProviderConfigRecord::display_name);
    f.field("transport", &ProviderConfigRecord::transport);
  }
};
}  // namespace

namespace config_loader {
std::vector<ProviderConfig> load_provider_specs() {
  std::vector<ProviderConfig> out;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec) / "src" / "provider" / "configs";
  if (ec) return out;
  std::vector<std::filesystem::path> files;
  // With an error_code a missing folder sets ec instead of throwing, so the loop body does not run
  // and the list stays empty.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto ext = it->path().extension().string();
    if (ext == ".yml" || ext == ".yaml") files.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the result the same on each run.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    auto rec = record::read_yaml<ProviderConfigRecord>(text.str());
    if (!rec) continue;
    out.push_back({rec->id, rec->display_name, rec->transport});
  }
  return out;
}
}  // namespace config_loader

}  // namespace vesk::provider
