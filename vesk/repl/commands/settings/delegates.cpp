/*
 * Reads the choices offered for a setting from YAML files below .vesk in the home folder. The key
 * "mlx.model" uses the models folder, where one file can list several models; any other key names
 * a subfolder of delegates with one choice per file. Files are listed, parsed and reduced to text
 * fields, and whatever does not fit is skipped without a message, so callers see a shorter or
 * empty list and no error.
 */
#include "vesk/repl/commands/settings/delegates.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string_view>

#include "vesk/config/paths.h"

namespace vesk::repl::commands::settings {
namespace fs = std::filesystem;

namespace {

// False for an empty text, which the number checks rely on: "0x" or "1e" without digits after it
// is not a number.
bool all_of_chars(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// [-+]? ( \.digits | digits ( \. digits? )? ) ( [eE] [-+]? digits )?
bool core_float(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  const size_t e = s.find_first_of("eE");
  // Without an exponent `e` is npos, and substr then yields the whole text.
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    if (!all_of_chars(exp, "0123456789")) return false;
  }
  const size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_of_chars(mantissa, "0123456789");
  const std::string_view whole = mantissa.substr(0, dot), frac = mantissa.substr(dot + 1);
  // ".5" is a number, but a lone "." is not, as digits are needed on at least one side.
  if (whole.empty()) return all_of_chars(frac, "0123456789");
  // "1." and "1.5" are numbers. In "1.2.3" the part after the first dot is "2.3", which is not all
  // digits, so a version string stays a text.
  return all_of_chars(whole, "0123456789") && (frac.empty() || all_of_chars(frac, "0123456789"));
}

// A plain scalar that the core schema reads as null, a boolean or a number is not a text.
bool plain_non_text(std::string_view s) {
  // Only these spellings count: "True" is a boolean, "tRue" a text.
  for (std::string_view w : {"~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false",
                             "False", "FALSE", ".nan",  ".NaN",  ".NAN",  ".inf", ".Inf", ".INF",
                             "-.inf", "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF"})
    if (s == w) return true;
  // "0o17" is a number and "0o9" a text. A sign is not handled for these two forms, so "-0x1F" is
  // a text as well.
  if (s.starts_with("0o")) return all_of_chars(s.substr(2), "01234567");
  if (s.starts_with("0x")) return all_of_chars(s.substr(2), "0123456789abcdefABCDEF");
  // An empty plain scalar is null in YAML.
  return s.empty() || core_float(s);
}

// Returns an empty string for a missing field, a list or map, and a scalar that is not a text;
// callers treat all of these as absent.
std::string text_field(const YAML::Node& map, const char* name) {
  if (!map.IsMap()) return {};
  const YAML::Node n = map[name];
  if (!n || !n.IsScalar()) return {};
  const std::string s = n.Scalar();
  // yaml-cpp tags plain scalars "?" and quoted ones "!", so an unquoted 42 is dropped while "42"
  // in quotes is kept.
  if (n.Tag() == "?" && plain_non_text(s)) return {};
  return s;
}

std::optional<YAML::Node> read_yaml(const fs::path& file) {
  auto text = config::read_utf8_file(file);
  if (!text) return std::nullopt;
  // YAML::Load throws on malformed input; caught here, one broken file costs only its own entries.
  try {
    return YAML::Load(*text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::vector<fs::path> yaml_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder sets `ec` and gives an empty list. increment(ec) is used because ++ would
  // throw; an error midway keeps the files found so far. Only ".yaml" matches, not ".yml", and the
  // order is whatever the file system gives.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".yaml") out.push_back(it->path());
  return out;
}

std::optional<fs::path> models_dir() {
  auto home = config::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/models";
}

}  // namespace

namespace delegates {

std::optional<fs::path> delegates_dir() {
  auto home = config::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/delegates";
}

// Counts files without opening them, so the number can differ from the length of load_delegates: a
// broken file still counts, and a models file counts once however many models it lists.
std::size_t delegate_count(std::string_view key) {
  if (key == "mlx.model") {
    auto dir = models_dir();
    return dir ? yaml_files(*dir).size() : 0;
  }
  auto dir = delegates_dir();
  return dir ? yaml_files(*dir / std::string(key)).size() : 0;
}

std::vector<DelegateEntry> load_delegates(std::string_view key) {
  if (key == "mlx.model") return model_delegates::load();
  auto dir = delegates_dir();
  if (!dir) return {};
  std::vector<DelegateEntry> out;
  for (const fs::path& file : yaml_files(*dir / std::string(key))) {
    auto doc = read_yaml(file);
    if (!doc) continue;
    DelegateEntry e{text_field(*doc, "label"), text_field(*doc, "value"),
                    text_field(*doc, "description")};
    // Only the value is required; an entry without a label or description is still offered.
    if (!e.value.empty()) out.push_back(std::move(e));
  }
  // Plain byte order, so "Zeta" comes before "alpha"; equal labels stay in the order their files
  // were listed.
  std::stable_sort(out.begin(), out.end(), [](const DelegateEntry& a, const DelegateEntry& b) {
    return a.label < b.label;
  });
  return out;
}

}  // namespace delegates

namespace model_delegates {

std::vector<delegates::DelegateEntry> load() {
  auto dir = models_dir();
  if (!dir) return {};
  std::vector<delegates::DelegateEntry> out;
  for (const fs::path& file : yaml_files(*dir)) {
    auto doc = read_yaml(file);
    // The map check comes before the lookup, as yaml-cpp throws when a scalar is indexed by key.
    if (!doc || !doc->IsMap()) continue;
    const YAML::Node models = (*doc)["models"];
    if (!models || !models.IsSequence()) continue;
    for (const YAML::Node& m : models) {
      const std::string id = text_field(m, "model_id");
      // An item that is not a map also ends here, as text_field returns an empty string for it.
      if (id.empty()) continue;
      const std::string name = text_field(m, "display_name");
      // The id serves as label when there is no display name; the description stays empty.
      out.push_back({name.empty() ? id : name, id, {}});
    }
  }
  // Not sorted, unlike the other lists: models keep their order within a file, and files the order
  // of the folder listing.
  return out;
}

}  // namespace model_delegates
}  // namespace vesk::repl::commands::settings
