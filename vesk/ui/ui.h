// Plain console output outside both front ends' layouts: the red error line, the provider, tool
// and configuration listings, the authentication help and the start-up banner.
#pragma once

#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::ui {

namespace error {
// "error: {message}" and a line feed in red (256-colour index 9), then a reset.
void print_error(const Error& e, std::ostream& out = std::cout);
}  // namespace error

namespace info {
// "  {id padded to 14} {display name}[ <- active]" per provider spec of the working directory.
void print_providers(std::string_view active_id, std::ostream& out = std::cout);
// "  {name padded to 10} {description}" per registered tool; "computer." tools only while
// computer use is enabled.
void print_tools(std::ostream& out = std::cout);
// The configuration as TOML, a line feed, then its source files (or "defaults only"). On a
// rendering error nothing is printed and the error is returned.
Result<void> print_config(const config::LoadedConfig& loaded, std::ostream& out = std::cout);
void print_repl_help(std::ostream& out = std::cout);
}  // namespace info

namespace banner {

struct BannerSettings {
  bool show_version = false;
  std::filesystem::path directory;
};

namespace static_banner {
// The first p - 3 characters and "..." when p > 10 and the text is longer than p characters.
std::string truncate_line(std::string_view text, std::size_t p);
}  // namespace static_banner

namespace info_line {
std::string build_info_line(const BannerSettings& settings, std::string_view model,
                            std::string_view id);
}  // namespace info_line

namespace animated {
// Whether VESK_ANIMATED_BANNER asks for the animation (exactly "1").
bool animation_wanted();
void print_banner(const BannerSettings& settings, std::string_view id, std::string_view model,
                  std::ostream& out = std::cout);
void print_footer(const BannerSettings& settings, std::string_view id, std::string_view model,
                  std::ostream& out = std::cout);
void print_row(std::string_view text, std::ostream& out = std::cout);
void animate_squiggles(std::ostream& out = std::cout);
// The footer's line limit for a terminal width (absent: unreadable).
std::size_t footer_limit(std::optional<std::uint16_t> width);
}  // namespace animated

}  // namespace banner

namespace banner_art {
using Ramp = std::array<std::string_view, 8>;
inline constexpr Ramp kRamp = {"\x1b[38;5;52m",  "\x1b[38;5;88m",  "\x1b[38;5;124m",
                               "\x1b[38;5;160m", "\x1b[38;5;196m", "\x1b[38;5;203m",
                               "\x1b[38;5;238m", "\x1b[38;5;240m"};
inline constexpr std::array<std::string_view, 5> kFinal = {
    "\x1b[38;5;52m", "\x1b[38;5;124m", "\x1b[38;5;160m", "\x1b[38;5;196m", "\x1b[38;5;203m"};
inline constexpr std::array<std::string_view, 3> kSquiggles = {"░▒▓█▓▒░", "▓█▓▒░░▒▓", "█▓▒░  ░▒▓█"};
namespace rows {
using Rows = std::array<std::string, 5>;
Rows build_vesk_rows(const Ramp& ramp, std::string_view bold, std::string_view reset);
Rows build_shimmer_rows(const Ramp& ramp, std::string_view bold, std::string_view reset,
                        std::size_t k);
Rows build_final_rows(const std::array<std::string_view, 5>& colours, std::string_view bold,
                      std::string_view reset);
}  // namespace rows
}  // namespace banner_art

}  // namespace vesk::ui
