// The start-up banner: block-letter logo, optional colour animation, title and info lines.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vesk/tui/control.h"
#include "vesk/ui/ui.h"
#include "vesk/util/dev.h"
#include "vesk/util/env_lock.h"

namespace vesk::ui {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kIndent = "                     ";  // 21 blanks

// Three letters, five rows, each row six columns wide.
constexpr std::array<std::array<std::string_view, 5>, 3> kLetters = {{
    {"█    █", "█    █", "█    █", " █  █ ", "  ██  "},
    {" ████ ", "█     ", " ████ ", "     █", " ████ "},
    {"█▌  █▌", "█▌ █▌ ", "██▌   ", "█▌ █▌ ", "█▌  █▌"},
}};

std::string logo_row(std::size_t r, std::string_view c0, std::string_view c1, std::string_view c2,
                     std::string_view bold, std::string_view reset) {
  const std::array<std::string_view, 3> colours = {c0, c1, c2};
  std::string row;
  for (std::size_t l = 0; l < 3; ++l) {
    row += "  ";
    row += colours[l];
    row += bold;
    row += kLetters[l][r];
    row += reset;
  }
  return row;
}

// The first n characters (Unicode scalar values) of s.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string title() {
  if (util::is_dev()) return "\x1b[35mVesk Code [DEV]\x1b[0m";
  return "\x1b[36mVesk Code\x1b[0m";
}

// Steps 2 to 7 of the footer: everything after its leading line feed.
void footer_body(const banner::BannerSettings& settings, std::string_view id,
                 std::string_view model, std::ostream& out) {
  out << kIndent << title() << '\n';
  std::optional<std::uint16_t> width;
  if (auto s = tui::control::size(STDOUT_FILENO)) width = s->cols;
  const std::size_t p = banner::animated::footer_limit(width);
  out << kIndent
      << banner::static_banner::truncate_line(
             banner::info_line::build_info_line(settings, model, id), p)
      << '\n';
  out << kIndent << banner::static_banner::truncate_line(settings.directory.string(), p) << '\n';
  out << '\n';
  out << "\x1b[2m"
      << "/help for commands, /exit to quit" << kReset << '\n';
  out.flush();
}

}  // namespace

namespace banner_art::rows {

Rows build_vesk_rows(const Ramp& ramp, std::string_view bold, std::string_view reset) {
  Rows rows;
  for (std::size_t r = 0; r < 5; ++r)
    rows[r] = logo_row(r, ramp[r], ramp[r + 1], ramp[r + 2], bold, reset);
  return rows;
}

Rows build_shimmer_rows(const Ramp& ramp, std::string_view bold, std::string_view reset,
                        std::size_t k) {
  Rows rows;
  for (std::size_t r = 0; r < 4; ++r)
    rows[r] =
        logo_row(r, ramp[(k + r) % 8], ramp[(k + r + 1) % 8], ramp[(k + r + 2) % 8], bold, reset);
  rows[4] = logo_row(4, ramp[(k + 4) % 8], ramp[(k + 5) % 8], ramp[k % 8], bold, reset);
  return rows;
}

Rows build_final_rows(const std::array<std::string_view, 5>& colours, std::string_view bold,
                      std::string_view reset) {
  Rows rows;
  for (std::size_t r = 0; r < 5; ++r)
    rows[r] = logo_row(r, colours[r], colours[r], colours[r], bold, reset);
  return rows;
}

}  // namespace banner_art::rows

namespace banner {

namespace static_banner {
std::string truncate_line(std::string_view text, std::size_t p) {
  if (p > 10 && char_count(text) > p) return std::string(first_chars(text, p - 3)) + "...";
  return std::string(text);
}
}  // namespace static_banner

namespace info_line {
std::string build_info_line(const BannerSettings& settings, std::string_view model,
                            std::string_view id) {
  if (settings.show_version) return fmt::format("v0.1.0 · {}", first_chars(id, 8));
  return fmt::format("{} · {}", model, first_chars(id, 8));
}
}  // namespace info_line

namespace animated {

bool animation_wanted() { return vesk::util::env::get("VESK_ANIMATED_BANNER") == "1"; }

std::size_t footer_limit(std::optional<std::uint16_t> width) {
  if (!width) return 58;
  return *width < 22 ? 0 : *width - 22;
}

void print_row(std::string_view text, std::ostream& out) {
  out << "\x1b[2K\r" << text << '\n';
  out.flush();
}

void animate_squiggles(std::ostream& out) {
  out << "\n\n\n\n";
  for (std::size_t i = 0; i < 35; ++i) {
    out << "\x1b[3A";
    for (std::size_t r = 0; r < 3; ++r)
      print_row(std::string(i, ' ') + std::string(banner_art::kRamp[(i + r) % 8]) +
                    std::string(banner_art::kSquiggles[r]) + std::string(kReset),
                out);
    pause_ms(30);
  }
}

void print_footer(const BannerSettings& settings, std::string_view id, std::string_view model,
                  std::ostream& out) {
  out << '\n';
  footer_body(settings, id, model, out);
}

void print_banner(const BannerSettings& settings, std::string_view id, std::string_view model,
                  std::ostream& out) {
  using namespace banner_art;
  if (!animation_wanted()) {
    out << '\n';
    for (const auto& row : rows::build_final_rows(kFinal, kBold, kReset)) out << row << '\n';
    out << '\n';
    footer_body(settings, id, model, out);
    return;
  }
  animate_squiggles(out);
  pause_ms(150);
  out << "\x1b[3A";
  for (int i = 0; i < 3; ++i) print_row("", out);
  out << "\x1b[3A";
  out.flush();
  pause_ms(100);
  for (const auto& row : rows::build_vesk_rows(kRamp, kBold, kReset)) {
    out << row << '\n';
    out.flush();
    pause_ms(120);
  }
  pause_ms(200);
  for (std::size_t k = 0; k < 8; ++k) {
    out << "\x1b[5A";
    for (const auto& row : rows::build_shimmer_rows(kRamp, kBold, kReset, k)) print_row(row, out);
    pause_ms(120);
  }
  out << "\x1b[5A";
  out.flush();
  for (const auto& row : rows::build_final_rows(kFinal, kBold, kReset)) print_row(row, out);
  print_footer(settings, id, model, out);
}

}  // namespace animated
}  // namespace banner
}  // namespace vesk::ui
