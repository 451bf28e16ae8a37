/*
 * Reads the project roots from the user's TOML file, completes them, and reports how each root's
 * path and link relate to its target on disk. Control runs from run() through load() to report().
 * load() gives the file's text to parse(), which builds roots with read_root() and finishes them
 * with normalize(); a text that is unreadable or yields no roots makes load() parse the built-in
 * text instead. report() asks link_kind() about the path and the link and derives the health from
 * both answers. No results are kept between calls.
 */
#include "vesk/targets/targets.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "vesk/util/platform.h"

namespace vesk::targets {

namespace fs = std::filesystem;

// $DRIVE and $HOME are plain text to parse(), which stores the strings as written. A test pins the
// length of this text, so an edit here needs the number there changed as well.
const std::string_view kDefaultRootsText =
    "# Default project roots — embedded fallback when ~/.vesk/projects-roots.toml is absent.\n"
    "# Each [[root]] is scanned for immediate subdirectories; each subdir becomes a card.\n"
    "# path is the stable path Vesk opens. symlink is the link that should point at\n"
    "# target, the directory where the bytes live. When symlink equals path, the\n"
    "# root is not parked behind a separate link. Copy a [[root]] table to add one.\n"
    "# New Chat is a session action, not a root. [[pinned]] entries sit beside cards.\n"
    "\n"
    "[[root]]\n"
    "name = \"Coding\"\n"
    "label = \"New Coding Project\"\n"
    "hint = \"Open a folder\"\n"
    "action = \"open-folder\"\n"
    "path = \"$DRIVE/AppData/Data/.claude/projects-coding\"\n"
    "symlink = \"$HOME/.claude/projects-coding\"\n"
    "target = \"$DRIVE/AppData/Data/.claude/projects-coding\"\n"
    "\n"
    "[[root]]\n"
    "name = \"Reversing\"\n"
    "label = \"New Reversing\"\n"
    "hint = \"Clean RE workspace\"\n"
    "action = \"re-workspace\"\n"
    "path = \"$DRIVE/AppData/Data/.claude/projects-reversing\"\n"
    "symlink = \"$DRIVE/AppData/Data/.claude/projects-reversing\"\n"
    "target = \"$DRIVE/AppData/Data/.claude/projects-reversing\"\n";

namespace {

// The fields in the order a root written as an array of strings gives them.
constexpr std::string Root::*kFields[] = {&Root::name, &Root::label,   &Root::hint,  &Root::action,
                                          &Root::path, &Root::symlink, &Root::target};
// Entry i names the key for the member in kFields[i], so both lists must keep the same order and
// length.
constexpr std::string_view kKeys[] = {"name", "label",   "hint",  "action",
                                      "path", "symlink", "target"};

// Carries a message from read_root() up to parse(), which catches it and returns the text, so it
// does not reach callers.
struct Unreadable {
  std::string message;
};

// Accepts a root as a table with named keys or as an array of strings by position. Keys outside
// kKeys are ignored, while a known key with a value other than a string rejects the root.
Root read_root(const toml::node& node) {
  Root r;
  if (const toml::table* t = node.as_table()) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      const toml::node* v = t->get(kKeys[i]);
      // The member stays empty, which is what normalize() later takes as the sign to fill in a
      // default.
      if (!v) continue;
      const auto* s = v->as_string();
      if (!s)
        throw Unreadable{fmt::format("invalid type: expected a string for key `{}`", kKeys[i])};
      r.*kFields[i] = s->get();
    }
    return r;
  }
  if (const toml::array* a = node.as_array()) {
    // Checked first because the index below goes straight into kFields. A shorter array is fine:
    // five strings set name to path and leave symlink and target empty.
    if (a->size() > std::size(kFields))
      throw Unreadable{fmt::format("invalid length {}, expected at most 7 strings", a->size())};
    for (std::size_t i = 0; i < a->size(); ++i) {
      const auto* s = (*a)[i].as_string();
      if (!s) throw Unreadable{"invalid type: expected a string in a root array"};
      r.*kFields[i] = s->get();
    }
    return r;
  }
  throw Unreadable{"invalid type: expected a table for `root`"};
}

}  // namespace

// Both symlink and target fall back to the path, so a root with its own symlink and no target
// still targets the path. The hint and the path itself get no default.
Root normalize(Root r) {
  if (r.symlink.empty()) r.symlink = r.path;
  if (r.target.empty()) r.target = r.path;
  if (r.label.empty()) r.label = r.name;
  if (r.action.empty()) r.action = "open-folder";
  return r;
}

// One unreadable root fails the whole text, even if the others are sound. A text without a `root`
// key is no error and gives an empty list.
std::variant<std::vector<Root>, std::string> parse(std::string_view text) {
  std::vector<Root> roots;
  try {
    toml::table doc = toml::parse(text);
    if (const toml::node* list = doc.get("root")) {
      const toml::array* a = list->as_array();
      if (!a) return std::string("invalid type: expected an array for key `root`");
      for (const toml::node& n : *a) roots.push_back(read_root(n));
    }
  } catch (const toml::parse_error& e) {
    return std::string(e.description());
  } catch (const Unreadable& e) {
    return e.message;
  }
  std::vector<Root> out;
  // Roots without a path are dropped here, after all have been read, so a wrong type in such a
  // root still counts as an error.
  for (Root& r : roots)
    if (!r.path.empty()) out.push_back(normalize(std::move(r)));
  return out;
}

std::vector<Root> load() {
  if (auto home = platform::home_dir()) {
    std::ifstream in(*home / ".vesk" / "projects-roots.toml", std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      if (in || in.eof()) {
        auto parsed = parse(ss.str());
        // get_if gives null when parse() returned a message. That case and an empty list both fall
        // through to the default text, and the message is discarded.
        if (auto* roots = std::get_if<std::vector<Root>>(&parsed); roots && !roots->empty())
          return std::move(*roots);
      }
    }
  }
  auto fallback = parse(kDefaultRootsText);
  if (auto* roots = std::get_if<std::vector<Root>>(&fallback)) return std::move(*roots);
  return {};
}

// Looks at the path itself first, then at where it leads. Errors come back through ec and turn
// into one of the kinds instead of an exception.
std::string link_kind(const fs::path& path, const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose destination is gone is still seen as a
  // link and can be told apart from a missing path.
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec || own.type() == fs::file_type::not_found) return "missing";
  if (fs::is_symlink(own)) {
    fs::path dest = fs::read_symlink(path, ec);
    if (ec) return "dangling";
    // A relative link counts from the directory that holds it, not from the working directory:
    // links/rel_link holding ../real becomes links/../real. A bare link name has no parent, so "."
    // stands in.
    if (dest.is_relative()) {
      const fs::path parent = path.parent_path();
      dest =
          (parent.empty() ? (path.is_absolute() ? fs::path("/") : fs::path(".")) : parent) / dest;
    }
    if (!fs::exists(dest, ec) || ec) return "dangling";
    // canonical fails if the target does not exist, so a working link is then a mismatch, not
    // dangling.
    const fs::path t = fs::canonical(target, ec);
    if (ec) return "mismatch";
    const fs::path d = fs::canonical(dest, ec);
    if (ec) return "mismatch";
    // Both sides are canonical, so further links or ".." on the way do not affect the comparison.
    return d == t ? "symlink" : "mismatch";
  }
  // A regular file ends here as a mismatch, even if path and target name the same file.
  if (!fs::is_directory(own)) return "mismatch";
  const fs::path p = fs::canonical(path, ec);
  if (ec) return "mismatch";
  const fs::path t = fs::canonical(target, ec);
  if (ec) return "mismatch";
  return p == t ? "directory" : "mismatch";
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string report(const std::vector<Root>& roots) {
  std::string out = "ok targets\n";
  for (const Root& r : roots) {
    const std::string stable = link_kind(r.path, r.target);
    const std::string link = link_kind(r.symlink, r.target);
    const bool stable_ok = stable == "directory" || stable == "symlink";
    // When symlink equals path there is no separate link to check, and the stable path decides
    // alone. Otherwise it must be a real link: a plain directory at that place counts as bad even
    // if it is the target.
    const bool link_ok = r.symlink == r.path || link == "symlink";
    out += fmt::format("name={} path={} symlink={} target={} stable={} link={} health={}\n",
                       quote(r.name), quote(r.path), quote(r.symlink), quote(r.target), stable,
                       link, stable_ok && link_ok ? "ok" : "bad");
  }
  return out;
}

void run(std::ostream& out) {
  out << report(load());
  out.flush();
}

}  // namespace vesk::targets
