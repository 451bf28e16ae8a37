// Reading and caching of the model-roots file.
#include "vesk/model_catalog/roots/roots.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "vesk/util/platform.h"
#include "vesk/util/record/record.h"

namespace vesk::model_catalog::roots {
namespace {

namespace fs = std::filesystem;

struct RootRecord {
  std::string path;
  bool enabled = true;
  static void describe(record::Fields<RootRecord>& f) {
    f.name("Root");
    f.field("path", &RootRecord::path);
    f.field("enabled", &RootRecord::enabled).or_default();
  }
};

struct FileRecord {
  std::optional<std::string> lms_bin;
  std::optional<std::string> raziduvo_root;
  std::vector<RootRecord> roots;
  static void describe(record::Fields<FileRecord>& f) {
    f.name("RootsFile");
    f.field("lms_bin", &FileRecord::lms_bin);
    f.field("raziduvo_root", &FileRecord::raziduvo_root);
    f.field("roots", &FileRecord::roots).or_default();
  }
};

fs::path file_path() {
  auto home = platform::home_dir();
  return (home ? *home : fs::path(".")) / ".vesk" / "model-roots.toml";
}

RootsFile read_from_disk() {
  std::ifstream in(file_path(), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = record::read_toml<FileRecord>(text.str());
  if (!parsed) return {};
  RootsFile out;
  out.lms_bin = std::move(parsed->lms_bin);
  out.raziduvo_root = std::move(parsed->raziduvo_root);
  for (RootRecord& r : parsed->roots) out.roots.push_back(Root{std::move(r.path), r.enabled});
  return out;
}

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::optional<RootsFile>& cache() {
  static std::optional<RootsFile> c;
  return c;
}

}  // namespace

RootsFile file() {
  std::lock_guard lock(cache_mutex());
  if (!cache()) cache() = read_from_disk();
  return *cache();
}

void reload() {
  std::lock_guard lock(cache_mutex());
  cache().reset();
}

fs::path expand(std::string_view text) {
  if (text.starts_with("~/")) {
    auto home = platform::home_dir();
    return (home ? *home : fs::path(".")) / fs::path(text.substr(2));
  }
  return fs::path(text);
}

std::optional<fs::path> raziduvo_root() {
  RootsFile f = file();
  if (!f.raziduvo_root) return std::nullopt;
  fs::path p = expand(*f.raziduvo_root);
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

std::vector<fs::path> scan_root_paths() {
  std::vector<fs::path> out;
  for (const Root& r : file().roots) {
    if (r.enabled) out.push_back(expand(r.path));
  }
  return out;
}

}  // namespace vesk::model_catalog::roots
