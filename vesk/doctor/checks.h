// The individual doctor checks and the helpers they share; the runner calls them in order and
// the tests call them one by one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/doctor/doctor.h"

namespace vesk::doctor::checks {

// The build's own record: the full commit id of the source tree (or "unknown") and the source
// directory it was built from, both stamped on every build.
std::string_view recorded_commit();
std::string_view recorded_source_dir();

Check warn18(std::string_view name, std::string detail);
std::string bool_env(bool flag);
bool port_reachable(std::string_view host, std::uint16_t port);

// The entry's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& p);
// The running program's path, when the system tells it.
std::optional<std::filesystem::path> current_exe();

// ~/.vesk joined with `rel`; relative to the current directory when the home is unknown.
std::filesystem::path vesk_path(std::string_view rel);

Check test_build_and_tests();                                // Gate 1
Check test_binary_not_stale();                               // Gate 18
Check test_binary_not_stale_with(std::string_view recorded,  // Gate 18 against a given build
                                 const std::filesystem::path& source_dir);
Check test_no_source_newer_than_binary();  // Gate 18
Check test_memory_dirs_sane();             // Gate 16
Check test_no_hardcoded_lists();           // Gate 3
Check test_yaml_config();                  // Gate 5
Check test_toml_config_presence();         // Gate 14
Check test_vesk_env_vs_config();           // Gate 15
Check test_backup_system();                // Gate 9
Check test_no_tilde_paths();               // Gate 10
Check test_no_tilde_paths_at(std::optional<std::filesystem::path> exe);
Check test_self_contained();           // Gate 11
Check test_vesk_dirs_present();        // Gate 16
Check test_bash_timeouts();            // Gate 12
Check test_provider_errors();          // Gate 1/13
Check test_orvat_vs_mlx_tarvo_port();  // Gate 17
Check test_cua_driver_ready();         // Gate 19
// Gate 19 for the X11 desktop backend ("osascript"): DISPLAY and one row per program it runs,
// found or missing with the package that brings it; a missing one fails while computer use is
// on. No rows when another backend is selected.
std::vector<Check> test_desktop_ready();
Check test_codex_ready();              // Gate 20

// Gate 19's program lookup.
std::optional<std::string> resolve_executable(std::string_view name);
bool is_executable(const std::filesystem::path& path);

// Gate 20's embedded component list and its probe.
struct Components {
  std::string install_dir;
  std::string expected_version;
  std::vector<std::string> executables;
};
extern const std::string_view kComponentsToml;
Components load_components();
// Nothing when the install directory is absent, else the missing executables in list order.
std::optional<std::vector<std::string>> probe(const Components& c);
void collect(const std::filesystem::path& dir, std::set<std::string>& names);
std::set<std::string> basenames(const std::filesystem::path& dir);

}  // namespace vesk::doctor::checks
