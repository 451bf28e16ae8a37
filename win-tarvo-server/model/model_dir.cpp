// Model directory resolution over the user's model folders.
#include "win-tarvo-server/model/model_dir.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "win-tarvo-server/foundation/os.h"

namespace quon {

namespace fs = std::filesystem;

namespace {

// Any kind of entry counts, a dangling link included. Errors other than "missing" propagate.
bool has_entry(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// On an error the status has type none, which exists() treats as absent, so an unreadable entry
// reads as missing and does not abort the walk by throwing.
bool has_entry_nothrow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// Lowercases ASCII letters, then cuts at the last '-' if "bit" occurs after it: "Qwen3-8B-4bit"
// becomes "qwen3-8b", while "a-4bit-mlx" keeps its ending. Both sides of a comparison must pass
// through here, and the bit width plays no part in a match.
std::string norm_model_id(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t d = name.rfind('-');
  if (d != std::string::npos && name.find("bit", d) != std::string::npos) name.resize(d);
  return name;
}

bool resolve_same_device(const fs::path& a, const fs::path& b) { return os::same_device(a, b); }

// The key must already be normalised. Any component may match, not just the last, so a model
// stored in subfolders below its named folder is still found.
bool resolve_path_names_model(const fs::path& dir, const std::string& key) {
  for (const fs::path& part : dir) {
    if (norm_model_id(part.string()) == key) return true;
  }
  return false;
}

void resolve_raziduvo_roots(const fs::path& home, std::vector<fs::path>& roots) {
  std::error_code ec;
  fs::directory_iterator it(home, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.empty() || name[0] != '.') continue;
    static const std::string kSuffix = "-raziduvo";
    // The size test comes first so that the subtraction cannot wrap. The entry itself may be a
    // plain file; resolve_raziduvo_walk drops roots that are not directories.
    if (name.size() > 8 && name.size() >= kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      roots.push_back(p);
    }
    std::error_code dir_ec;
    if (fs::is_directory(p / "raziduvo", dir_ec)) roots.push_back(p / "raziduvo");
  }
}

void resolve_raziduvo_walk(const fs::path& home, const fs::path& root, const std::string& key,
                           std::vector<fs::path>& matches) {
  std::error_code ec;
  if (!fs::is_directory(root, ec) || !resolve_same_device(home, root)) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  const fs::recursive_directory_iterator end;
  while (it != end) {
    // A copy, because the reference from path() does not survive the increment below.
    const fs::path p = it->path();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && has_entry_nothrow(p / "config.json") &&
        resolve_path_names_model(p, key)) {
      std::error_code canon_ec;
      fs::path canon = fs::weakly_canonical(p, canon_ec);
      // The device is checked again after links are resolved, since a link under the root can lead
      // to another volume.
      if (!canon_ec && resolve_same_device(home, canon)) matches.push_back(canon);
    }
    it.increment(ec);
    if (ec) ec.clear();  // the entry is skipped; the iterator has moved on or reached the end
  }
}

std::string find_internal_raziduvo(const fs::path& home, const std::string& key) {
  std::vector<fs::path> roots;
  resolve_raziduvo_roots(home, roots);
  std::vector<fs::path> matches;
  for (const fs::path& root : roots) resolve_raziduvo_walk(home, root, key, matches);
  if (matches.empty()) return "";
  // Directory iteration order is unspecified, so sorting makes the choice repeatable.
  std::sort(matches.begin(), matches.end());  // component-wise: the first lane name wins
  return matches.front().string();
}

// Tries the text as a path, then the staged folders, then the LM Studio folder. When nothing
// matches it returns the text unchanged, so a caller cannot take a non-empty result as proof that
// a model exists.
std::string resolve_model_dir(const std::string& text) {
  fs::path given(text);
  if (has_entry(given / "config.json")) {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(given, ec);
    return ec ? text : canon.string();
  }
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr) return text;
  fs::path home(home_env);

  size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // Only the part after the last slash counts: "org/Name-4bit" gives the key "name".
  std::string key = norm_model_id(name);

  std::string staged = find_internal_raziduvo(home, key);
  if (!staged.empty()) return staged;

  fs::path lms = home / ".lmstudio" / "models";
  std::error_code ec;
  if (fs::is_directory(lms, ec)) {
    fs::recursive_directory_iterator it(lms, fs::directory_options::none, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
      const fs::path p = it->path();
      // Unlike the staged walk, this compares just the folder's own name and returns the first hit
      // in iteration order, without resolving links.
      if (it->is_directory() && has_entry(p / "config.json") &&
          norm_model_id(p.filename().string()) == key) {
        return p.string();
      }
      it.increment(ec);  // any walk error ends the search here
    }
  }
  return text;
}

}  // namespace quon
