// Reading and matching the preapproved hosts of web_fetch.
#include "vesk/tool/web_fetch/hosts.h"

#include <toml++/toml.h>

#include "vesk/sandbox/policy.h"
#include "vesk/util/platform.h"
#include "vesk/util/small_file.h"

namespace vesk::tool::web_fetch::hosts {

std::optional<std::filesystem::path> config_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "tools" / "webfetch.toml";
}

std::vector<std::string> parse_preapproved_hosts(std::string_view toml_text) {
  toml::table t;
  try {
    t = toml::parse(toml_text);
  } catch (const toml::parse_error&) {
    return {};
  }
  // Null when the key is missing or holds something other than an array.
  const toml::array* list = t["hosts"].as_array();
  if (list == nullptr) return {};
  std::vector<std::string> out;
  for (const toml::node& n : *list) {
    const auto* s = n.as_string();
    // One entry that is not a string discards the whole list, so ["a.test", 7] yields nothing
    // rather than a.test alone.
    if (s == nullptr) return {};
    out.push_back(s->get());
  }
  return out;
}

std::vector<std::string> load_preapproved_hosts() {
  auto path = config_path();
  if (!path) return {};
  util::SmallFile f = util::read_small_file(*path, std::size_t{1} << 20, "larger than 1 MiB");
  // Any outcome but a complete read, such as a file above the limit of 1048576 bytes, leaves no
  // host preapproved.
  if (f.state != util::SmallFileState::Read) return {};
  return parse_preapproved_hosts(f.text);
}

bool is_preapproved_host(std::string_view host, std::string_view path,
                         const std::vector<std::string>& entries) {
  // The first entry that fits decides; a mismatch only moves on to the next. With the entry
  // a.test/docs, the paths /docs and /docs/x match and /docsx does not.
  for (std::string_view entry : entries) {
    const std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) {
      if (host == entry) return true;
      continue;
    }
    const std::string_view entry_host = entry.substr(0, slash);
    const std::string_view entry_path = entry.substr(slash);
    if (host != entry_host) continue;
    if (path == entry_path) return true;
    // The length test comes first because it makes the index just past the prefix valid.
    if (path.size() > entry_path.size() && path.starts_with(entry_path) &&
        path[entry_path.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool allows_network(std::string_view host) { return sandbox::policy::allows_network_host(host); }

}  // namespace vesk::tool::web_fetch::hosts
