// Palette construction and colour conversion.
#include "vesk/repl/rendering/theme.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vesk/repl/rendering/tui_prefs.h"
#include "vesk/repl/widgets/brand/brand.h"
#include "vesk/util/env_lock.h"

namespace vesk::repl::rendering::theme {

namespace {

// Turns role names into terminal colours. build_palette parses one of the two TOML texts below and
// lays the user's table over it, and palette() keeps that result for the life of the process.
// resolve::rgb looks a role up there, with a grey for unknown names, and safe_color and safe_ansi
// convert what it finds. Both ask truecolor(), so toolkit colours and escape texts agree on the
// form; while it answers false, each colour passes through rgb_to_256.
constexpr char kRedTheme[] =
    R"toml(# Red theme. RGB values; terminals without true colour get the nearest
# colour of the 256-colour palette.
verb = [220, 30, 30]          # command verbs
verb_shimmer = [255, 75, 75]  # lighter shimmer on hover
warn = [180, 50, 0]           # warnings
success = [44, 122, 57]       # success, distinct from errors
error = [210, 0, 0]           # errors
dim = [70, 70, 70]            # dim and secondary text
accent = [200, 0, 0]
notice = [200, 0, 0]
prompt = [220, 30, 30]        # the prompt indicator
queued = [45, 45, 45]         # queued items
)toml";

// Holds the same ten roles as the red text; a role present in only one of them would turn into the
// fallback grey under the other theme.
constexpr char kBlueTheme[] =
    R"toml(# Blue theme. RGB values; terminals without true colour get the nearest
# colour of the 256-colour palette, which keeps the blue accents blue.
verb = [0, 100, 210]          # command verbs
verb_shimmer = [74, 162, 255] # lighter shimmer on hover
warn = [200, 120, 0]          # warnings
success = [44, 122, 57]       # success, distinct from errors
error = [210, 0, 0]           # errors
dim = [70, 70, 70]            # dim and secondary text
accent = [0, 100, 210]
notice = [0, 100, 210]
prompt = [40, 120, 220]       # the prompt indicator
queued = [45, 45, 45]         # queued items
)toml";

// Role → colour from a table, or nothing when any entry is not three integers 0 to 255.
std::optional<Palette> read_triples(const toml::table& t) {
  Palette out;
  for (const auto& [key, node] : t) {
    const toml::array* a = node.as_array();
    // The size test also guarantees that a->get(i) below is not null.
    if (a == nullptr || a->size() != 3) return std::nullopt;
    Rgb c{};
    for (std::size_t i = 0; i < 3; ++i) {
      // as_integer gives null for a float or a string, so 1.5 is refused, not rounded.
      const toml::value<std::int64_t>* v = a->get(i)->as_integer();
      // The range must be tested before the narrowing: 300 would otherwise wrap to 44 and -1 to
      // 255.
      if (v == nullptr || v->get() < 0 || v->get() > 255) return std::nullopt;
      c[i] = std::uint8_t(v->get());
    }
    out.emplace(std::string(key.str()), c);
  }
  return out;
}

}  // namespace

namespace detail {

std::string_view theme_text(std::string_view theme_name) {
  return theme_name == "blue" ? kBlueTheme : kRedTheme;
}

Palette build_palette(std::string_view theme_name) {
  Palette p;
  try {
    // If the text does not parse or holds a bad entry, p stays empty and roles without an override
    // resolve to kFallback.
    if (auto base = read_triples(toml::parse(theme_text(theme_name)))) p = std::move(*base);
  } catch (const toml::parse_error&) {
  }
  // insert_or_assign replaces built-in roles and also adds new ones; emplace would keep the
  // built-in colour.
  if (std::optional<Palette> user = overrides::user())
    for (auto& [role, c] : *user) p.insert_or_assign(role, c);
  return p;
}

}  // namespace detail

const Palette& palette() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // returned reference stays valid afterwards.
  static const Palette p = detail::build_palette(widgets::brand::theme());
  return p;
}

namespace resolve {
Rgb rgb(std::string_view role) {
  const Palette& p = palette();
  auto it = p.find(std::string(role));
  return it == p.end() ? kFallback : it->second;
}
}  // namespace resolve

bool truecolor() {
  // Read once, as a later real decision will; every terminal gets 256 colours for now.
  static const bool on = [] {
    (void)vesk::util::env::get("TERM_PROGRAM");
    return false;
  }();
  return on;
}

// Finds the best colour of the 6x6x6 cube and the best of the 24 greys, then takes whichever has
// the smaller squared distance to c.
std::uint8_t rgb_to_256(Rgb c) {
  static constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
  int idx[3];
  int cube_dist = 0;
  for (int ch = 0; ch < 3; ++ch) {
    int v = c[std::size_t(ch)], best = 0;
    // The strict comparison leaves a tie with the lower level: 115 is 20 away from both 95 and 135
    // and becomes 95.
    for (int k = 1; k < 6; ++k)
      if (std::abs(levels[k] - v) < std::abs(levels[best] - v)) best = k;
    idx[ch] = best;
    cube_dist += (levels[best] - v) * (levels[best] - v);
  }
  // {0, 100, 210} picks levels 0, 95 and 215, indexes 0, 1 and 4, so 16 + 0 + 6 + 4 = 26.
  const int cube = 16 + 36 * idx[0] + 6 * idx[1] + idx[2];
  // The grey ramp runs from 8 to 238 in steps of 10; the entry nearest to the truncated mean is
  // the candidate.
  const int avg = (c[0] + c[1] + c[2]) / 3;
  int k = 0;
  for (int j = 1; j < 24; ++j)
    if (std::abs(8 + 10 * j - avg) < std::abs(8 + 10 * k - avg)) k = j;
  const int grey = 8 + 10 * k;
  int grey_dist = 0;
  for (int ch = 0; ch < 3; ++ch)
    grey_dist += (grey - c[std::size_t(ch)]) * (grey - c[std::size_t(ch)]);
  // Equal distances go to the cube. The cube ends at 231 and the greys at 232 + 23 = 255, so the
  // result fits a byte.
  return std::uint8_t(grey_dist < cube_dist ? 232 + k : cube);
}

tui::Color safe_color(Rgb c) {
  if (truecolor()) return tui::Color::rgb(c[0], c[1], c[2]);
  return tui::Color::indexed(rgb_to_256(c));
}

std::string safe_ansi(Rgb c) {
  if (truecolor()) return fmt::format("\x1b[38;2;{};{};{}m", c[0], c[1], c[2]);
  // fmt prints a uint8_t as a number, where a stream would write a character.
  return fmt::format("\x1b[38;5;{}m", rgb_to_256(c));
}

namespace to_toolkit {
tui::Color color(std::string_view role) { return safe_color(resolve::rgb(role)); }
}  // namespace to_toolkit

namespace to_ansi {
std::string fg(std::string_view role) { return safe_ansi(resolve::rgb(role)); }
}  // namespace to_ansi

namespace overrides {
std::optional<Palette> user() {
  std::optional<std::filesystem::path> p = tui_prefs::io::path();
  if (!p) return std::nullopt;
  std::ifstream f(*p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    toml::table doc = toml::parse(ss.str());
    // Null both when the key is absent and when it is something else, as in `theme = 3`.
    const toml::table* t = doc["theme"].as_table();
    if (t == nullptr) return std::nullopt;
    // t points into doc, which dies on return; read_triples copies the keys and numbers out.
    return read_triples(*t);
  } catch (const toml::parse_error&) {
    // The whole file is parsed, so a syntax error outside [theme] loses the colours too.
    return std::nullopt;
  }
}
}  // namespace overrides

}  // namespace vesk::repl::rendering::theme
