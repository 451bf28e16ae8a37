// Reading of the staging state for the served model directory.
#include "vesk/raziduvo/serve_path.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "vesk/model_files/roots/roots.h"
#include "vesk/util/record/record.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo {
namespace {

namespace fs = std::filesystem;

struct LaneRoots {
  std::optional<std::string> base;
  std::optional<std::string> test;
  std::optional<std::string> final_;
  static void describe(record::Fields<LaneRoots>& f) {
    f.name("LaneRoots");
    f.field("base", &LaneRoots::base);
    f.field("test", &LaneRoots::test);
    f.field("final", &LaneRoots::final_);
  }
};

// The part of the staging state that says what is served.
struct ServeState {
  bool enabled = false;
  std::optional<std::string> active_model;
  LaneRoots lanes;
  static void describe(record::Fields<ServeState>& f) {
    f.name("RaziduvoFile");
    f.field("enabled", &ServeState::enabled).or_default();
    f.field("active_model", &ServeState::active_model);
    f.field("lanes", &ServeState::lanes).or_default();
  }
};

std::optional<std::string> env_text(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A missing file is the default record; an unreadable or invalid one is none.
std::optional<ServeState> load_state() {
  const fs::path p = paths::config_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return ec ? std::nullopt : std::optional<ServeState>(ServeState{});
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = record::read_toml<ServeState>(text.str());
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

namespace paths {

fs::path raziduvo_root() {
  if (auto v = env_text("VESK_RAZIDUVO_ROOT")) return fs::path(*v);
  auto roots = model_catalog::roots::file();
  if (roots.raziduvo_root) return model_catalog::roots::expand(*roots.raziduvo_root);
  return fs::path(".");
}

fs::path config_path() { return raziduvo_root() / "raziduvo.toml"; }

}  // namespace paths

namespace config {

bool effective_enabled(bool stored) {
  auto v = env_text("VESK_RAZIDUVO_ENABLED");
  if (!v) return stored;
  if (v->size() == 1) return *v != "0";
  if (v->size() == 5) {
    std::string lower = *v;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower != "false";
  }
  return true;
}

bool enabled() {
  auto s = load_state();
  return effective_enabled(s && s->enabled);
}

}  // namespace config

namespace serve_path {

std::optional<fs::path> resolve_from(const fs::path& final_lane,
                                     const std::optional<std::string>& active_model) {
  std::vector<fs::path> candidates;
  if (active_model) candidates.push_back(final_lane / *active_model / "active");
  candidates.push_back(final_lane / "_auto" / "active");
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) return c;  // follows the link: a dangling one does not count
  }
  return std::nullopt;
}

std::optional<fs::path> active_served_path() {
  auto s = load_state();
  if (!s || !config::effective_enabled(s->enabled)) return std::nullopt;
  const fs::path root = paths::raziduvo_root();
  const fs::path final_lane = s->lanes.final_ ? root / *s->lanes.final_ : root / "3_final";
  return resolve_from(final_lane, s->active_model);
}

}  // namespace serve_path
}  // namespace vesk::raziduvo
