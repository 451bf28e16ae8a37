// The model-roots file is rewritten through a temporary file, so a failed write leaves the old
// list in place. Edits go through the TOML document, which keeps the keys this code does not
// know (labels, depths, the LM Studio and staging entries).
#include "vesk/model_catalog/roots/edit.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "vesk/model_catalog/roots/roots.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"

namespace vesk::model_catalog::roots {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

std::string read_text() {
  std::ifstream in(file_path(), std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::expected<void, std::string> write_text(const std::string& text) {
  auto w = util::atomic_write(file_path(), text);
  reload();
  if (!w) return std::unexpected(w.error().message());
  return {};
}

// The folder a text names, or the "not a folder" error.
std::expected<std::string, std::string> folder_of(std::string_view text) {
  const fs::path p = expand(trim(text));
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::unexpected("not a folder: " + p.string());
  return p.string();
}

std::string toml_quoted(std::string_view s) {
  std::ostringstream out;
  out << toml::value<std::string>(std::string(s));
  return out.str();
}

// The document and its roots array; an unreadable document edits as an empty one.
struct Doc {
  toml::table table;
  toml::array* roots = nullptr;
};
Doc load_doc() {
  Doc d;
  try {
    d.table = toml::parse(read_text());
  } catch (const toml::parse_error&) {
  }
  d.roots = d.table["roots"].as_array();
  return d;
}

std::expected<void, std::string> save_doc(const Doc& d) {
  std::ostringstream out;
  out << d.table << "\n";
  return write_text(out.str());
}

toml::table* root_at(Doc& d, std::size_t index) {
  if (!d.roots || index >= d.roots->size()) return nullptr;
  return (*d.roots)[index].as_table();
}

}  // namespace

fs::path file_path() {
  auto home = platform::home_dir();
  return (home ? *home : fs::path(".")) / ".vesk" / "model-roots.toml";
}

std::expected<std::string, std::string> add_root(std::string_view text) {
  auto folder = folder_of(text);
  if (!folder) return folder;
  std::string file = read_text();
  const std::string q = toml_quoted(*folder);
  // Written by hand the path is double-quoted; rewritten by the TOML writer, single-quoted.
  if (file.find(q) != std::string::npos || file.find("\"" + *folder + "\"") != std::string::npos)
    return std::unexpected("already a scan root");
  std::string label = fs::path(*folder).filename().string();
  if (label.empty()) label = "Local";
  if (!file.empty() && file.back() != '\n') file += "\n";
  if (!file.empty()) file += "\n";
  file += "[[roots]]\npath = " + q + "\nlabel = " + toml_quoted(label) + "\ndepth = 2\n";
  if (auto w = write_text(file); !w) return std::unexpected(w.error());
  return *folder;
}

std::expected<void, std::string> set_path(std::size_t index, std::string_view text) {
  auto folder = folder_of(text);
  if (!folder) return std::unexpected(folder.error());
  Doc d = load_doc();
  toml::table* root = root_at(d, index);
  if (!root) return std::unexpected("no such root");
  root->insert_or_assign("path", *folder);
  return save_doc(d);
}

std::expected<bool, std::string> toggle_enabled(std::size_t index) {
  Doc d = load_doc();
  toml::table* root = root_at(d, index);
  if (!root) return std::unexpected("no such root");
  const bool now = !(*root)["enabled"].value_or(true);
  root->insert_or_assign("enabled", now);
  if (auto w = save_doc(d); !w) return std::unexpected(w.error());
  return now;
}

std::expected<void, std::string> remove(std::size_t index) {
  Doc d = load_doc();
  if (!root_at(d, index)) return std::unexpected("no such root");
  d.roots->erase(d.roots->begin() + static_cast<std::ptrdiff_t>(index));
  return save_doc(d);
}

}  // namespace vesk::model_catalog::roots
