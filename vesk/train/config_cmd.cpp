// `train config`: show, save, load and reset the default recipe.
#include <filesystem>

#include <fmt/format.h>

#include "vesk/train/commands.h"
#include "vesk/train/paths.h"

namespace vesk::train::config_cmd {

namespace fs = std::filesystem;
namespace io = recipe::io;

// Output starts only after the recipe has loaded and encoded, so a failure leaves out untouched.
// The two extra lines begin with #, a TOML comment, so the printed text can still be read back as
// a recipe.
Result<void> show::run(std::ostream& out) {
  const fs::path path = paths::recipe_path();
  auto r = io::load_or_default(path);
  if (!r) return fail(std::move(r.error()));
  auto text = io::to_toml(*r);
  if (!text) return fail(Error::cli(fmt::format("encode recipe: {}", text.error())));
  out << "# " << path.string() << '\n';
  std::error_code ec;
  // The ec overload keeps a failed status query from throwing; such a failure counts as a file not
  // written.
  if (!fs::is_regular_file(path, ec)) out << "# (file not written yet — showing defaults)\n";
  out << *text;
  return {};
}

Result<void> save::run(const std::string& dest, std::ostream& out) {
  auto r = io::load_or_default(paths::recipe_path());
  if (!r) return fail(std::move(r.error()));
  if (auto s = io::save(dest, *r); !s) return fail(std::move(s.error()));
  out << "train config save: " << dest << '\n';
  return {};
}

// Parses src before touching the stored recipe, so a source that fails to load leaves the current
// recipe as it was.
Result<void> load::run(const std::string& src, std::ostream& out) {
  auto r = io::load(src);
  if (!r) return fail(std::move(r.error()));
  const fs::path path = paths::recipe_path();
  if (auto s = io::save(path, *r); !s) return fail(std::move(s.error()));
  out << "train config load: " << src << " -> " << path.string() << '\n';
  return {};
}

// Writes a default-constructed recipe without reading the stored one, so reset still works when
// that file no longer parses.
Result<void> reset::run(std::ostream& out) {
  const fs::path path = paths::recipe_path();
  if (auto s = io::save(path, TrainRecipe{}); !s) return fail(std::move(s.error()));
  out << "train config reset: " << path.string() << '\n';
  return {};
}

Result<void> run(const Words& words, std::ostream& out) {
  // The empty test must come first because words[0] needs at least one element. Words beyond those
  // a subcommand uses are ignored.
  if (words.empty() || words[0] == "show") return show::run(out);
  const std::string& w = words[0];
  if (w == "save") {
    if (words.size() < 2) return fail(Error::cli("Usage: vesk train config save <path>"));
    return save::run(words[1], out);
  }
  if (w == "load") {
    if (words.size() < 2) return fail(Error::cli("Usage: vesk train config load <path>"));
    return load::run(words[1], out);
  }
  if (w == "reset") return reset::run(out);
  return fail(Error::cli(fmt::format(
      "Unknown train config subcommand '{}'. Use: show | save <path> | load <path> | reset", w)));
}

}  // namespace vesk::train::config_cmd
