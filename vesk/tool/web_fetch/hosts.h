// The hosts, or host and path prefixes, that web_fetch may contact without asking
// (~/.vesk/tools/webfetch.toml, key `hosts`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tool::web_fetch::hosts {

std::optional<std::filesystem::path> config_path();

// Read afresh on every call; no home, no file or a file that does not read as a list of
// strings under `hosts`: the empty list.
std::vector<std::string> load_preapproved_hosts();
std::vector<std::string> parse_preapproved_hosts(std::string_view toml_text);

// An entry without "/" matches the host exactly; "host/prefix" matches that host and a path
// equal to the prefix or continuing it after a "/". Byte for byte.
bool is_preapproved_host(std::string_view host, std::string_view path,
                         const std::vector<std::string>& entries);

// The sandbox policy's verdict on the host.
bool allows_network(std::string_view host);

}  // namespace vesk::tool::web_fetch::hosts
