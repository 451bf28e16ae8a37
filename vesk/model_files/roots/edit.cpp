// The edits of the model-roots file; see edit.h. `add_root` appends to the file's own text so
// the user's comments survive; the other edits rewrite the whole file from the cached copy.
#include "vesk/model_files/roots/edit.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "vesk/model_files/roots/roots.h"
#include "vesk/util/atomic.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::model_catalog::roots {
namespace {

namespace fs = std::filesystem;

std::expected<std::string, std::string> folder_of(std::string_view text) {
  const fs::path p = expand(trim(text));
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::unexpected("not a folder: " + p.string());
  return util::to_utf8_lossy(p.string());
}

// The current text: empty only when the file is missing; an existing file that cannot be read
// refuses the edit rather than being replaced by a single root.
std::expected<std::string, std::string> current_text() {
  const fs::path path = config_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::string();
  auto text = util::read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return std::move(*text);
}

}  // namespace

std::expected<std::string, std::string> add_root(std::string_view text) {
  auto folder = folder_of(text);
  if (!folder) return folder;
  auto file_text = current_text();
  if (!file_text) return std::unexpected(file_text.error());
  std::string& t = *file_text;
  if (t.find(util::toml_basic(*folder)) != std::string::npos)
    return std::unexpected("already a scan root");
  std::string label = util::to_utf8_lossy(fs::path(*folder).filename().string());
  if (label.empty()) label = "Local";
  if (!t.empty() && t.back() != '\n') t += "\n";
  t += fmt::format("\n[[roots]]\npath  = {}\nlabel = {}\ndepth = 2\n", util::toml_basic(*folder),
                   util::toml_basic(label));
  if (auto w = util::atomic_write(config_path(), t); !w)
    return std::unexpected(w.error().message());
  return label;
}

std::expected<void, std::string> set_path(std::size_t index, std::string_view text) {
  auto folder = folder_of(text);
  if (!folder) return std::unexpected(folder.error());
  RootsFile f = file();
  if (index >= f.roots.size()) return std::unexpected("no such root");
  f.roots[index].path = *folder;
  return write(f);
}

std::expected<bool, std::string> toggle_enabled(std::size_t index) {
  RootsFile f = file();
  if (index >= f.roots.size()) return std::unexpected("no such root");
  f.roots[index].enabled = !f.roots[index].enabled;
  if (auto w = write(f); !w) return std::unexpected(w.error());
  return f.roots[index].enabled;
}

std::expected<void, std::string> remove(std::size_t index) {
  RootsFile f = file();
  if (index >= f.roots.size()) return std::unexpected("no such root");
  f.roots.erase(f.roots.begin() + static_cast<std::ptrdiff_t>(index));
  return write(f);
}

}  // namespace vesk::model_catalog::roots
