// Reading and writing ~/.vesk/tui.toml.
#include "vesk/repl/rendering/tui_prefs.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "vesk/repl/rendering/toml_text.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"

namespace vesk::repl::rendering::tui_prefs {

namespace {

// Looks up and changes values below the `tui` table of the preferences file. A getter goes through
// load and read_doc to a type check, and the functions in the named groups add defaults and ranges
// on top. A setter goes through modify, which parses the whole document, applies one edit and
// writes everything back, so unrelated tables survive. Read keeps Missing apart from Unusable
// because a write may start from an absent file but must not replace one it could not understand.
// No parsed document is kept between calls.
enum class Read { Ok, Missing, Unusable };

// The file as a document: Missing when there is no file, Unusable when it cannot be read or
// does not parse.
Read read_doc(const std::filesystem::path& p, toml::table& doc) {
  std::error_code ec;
  // exists returns false both for an absent file and for a failed query; only the second sets
  // `ec`, and it must not pass for Missing, or a setter would write over the file.
  if (!std::filesystem::exists(p, ec)) return ec ? Read::Unusable : Read::Missing;
  std::ifstream f(p, std::ios::binary);
  if (!f) return Read::Unusable;
  std::stringstream ss;
  // An empty file inserts no characters, which sets the failbit of `ss` but not of `f`; the text
  // is then empty and parses to an empty table.
  ss << f.rdbuf();
  if (f.bad()) return Read::Unusable;
  try {
    doc = toml::parse(ss.str());
  } catch (const toml::parse_error&) {
    return Read::Unusable;
  }
  return Read::Ok;
}

std::optional<toml::table> load() {
  std::optional<std::filesystem::path> p = io::path();
  if (!p) return std::nullopt;
  toml::table doc;
  if (read_doc(*p, doc) != Read::Ok) return std::nullopt;
  return doc;
}

// The result points into `doc`, so the caller must keep the document alive while using it. A `tui`
// that is absent or not a table gives nullptr.
const toml::node* tui_key(const toml::table& doc, std::string_view key) {
  const toml::table* tui = doc["tui"].as_table();
  return tui == nullptr ? nullptr : tui->get(key);
}

std::optional<std::string> tui_sub_string(std::string_view table, std::string_view key) {
  std::optional<toml::table> doc = load();
  if (!doc) return std::nullopt;
  const toml::node* t = tui_key(*doc, table);
  if (t == nullptr || !t->is_table()) return std::nullopt;
  const toml::node* v = t->as_table()->get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string()->get();
}

// Read, change with `edit`, write back; see io::set_key for when nothing is written.
template <class Edit>
void modify(Edit edit) {
  std::optional<std::filesystem::path> p = io::path();
  if (!p) return;
  std::error_code ec;
  // Checked before anything is parsed, so a setter never brings the directory into being.
  if (!std::filesystem::is_directory(p->parent_path(), ec)) return;
  toml::table doc;
  // Missing passes this test with `doc` still empty, so the new file holds just what `edit` adds.
  if (read_doc(*p, doc) == Read::Unusable) return;
  edit(doc);
  (void)util::atomic_write(*p, detail::to_toml_text(doc));
}

void insert_value(toml::table& t, std::string_view key, const io::Value& v) {
  // The alternative held by the variant decides the TOML type, so a bool is written as a boolean
  // and not as an integer.
  std::visit([&](const auto& x) { t.insert_or_assign(key, x); }, v);
}

// The `tui` table, created when missing; nullptr when `tui` holds something else.
toml::table* tui_table(toml::table& doc) {
  // Inserting only when the key is absent keeps a `tui` of another type as it is; as_table then
  // returns nullptr.
  if (!doc.contains("tui")) doc.insert("tui", toml::table{});
  return doc["tui"].as_table();
}

}  // namespace

namespace io {

std::optional<std::filesystem::path> path() {
  std::optional<std::filesystem::path> home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "tui.toml";
}

std::optional<std::int64_t> get_int(std::string_view key) {
  std::optional<toml::table> doc = load();
  if (!doc) return std::nullopt;
  const toml::node* v = tui_key(*doc, key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->as_integer()->get();
}

std::optional<std::string> get_str(std::string_view key) {
  std::optional<toml::table> doc = load();
  if (!doc) return std::nullopt;
  const toml::node* v = tui_key(*doc, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string()->get();
}

std::optional<bool> get_bool(std::string_view key) {
  std::optional<toml::table> doc = load();
  if (!doc) return std::nullopt;
  const toml::node* v = tui_key(*doc, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->as_boolean()->get();
}

void set_key(std::string_view key, const Value& value) {
  modify([&](toml::table& doc) {
    if (toml::table* tui = tui_table(doc)) insert_value(*tui, key, value);
  });
}

}  // namespace io

namespace status {
std::uint64_t load_status_refresh_ms() {
  std::optional<std::int64_t> v = io::get_int("status_refresh_ms");
  // Tested before the lower bound, so -3 gives 16 and not 8, and no negative value reaches the
  // unsigned cast.
  if (!v || *v <= 0) return 16;
  if (*v <= 8) return 8;
  return std::uint64_t(*v);
}
}  // namespace status

namespace docks {

std::uint8_t load_docks_visible() {
  std::optional<std::int64_t> v = io::get_int("docks_visible");
  // The range test must come before the cast, which would turn 300 into 44.
  if (!v || *v < 0 || *v > 255) return 0;
  return std::uint8_t(*v);
}

void save_docks_visible(std::uint8_t set) { io::set_key("docks_visible", std::int64_t(set)); }

std::vector<std::pair<std::string, std::string>> load_dock_keys() {
  static const std::pair<const char*, const char*> defaults[] = {
      {"todo", "alt+1"}, {"question", "alt+2"}, {"permission", "alt+3"}, {"revert", "alt+4"}};
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [name, combo] : defaults)
    out.emplace_back(name, tui_sub_string("docks", name).value_or(combo));
  return out;
}

}  // namespace docks

namespace layout {
bool load_auto_scroll() { return io::get_bool("auto_scroll").value_or(true); }
// An empty optional compares unequal to the string, so a missing key gives false.
bool load_layout_mode() { return io::get_str("layout_mode") == "focus"; }
void save_layout_mode(bool focus) {
  io::set_key("layout_mode", std::string(focus ? "focus" : "normal"));
}
}  // namespace layout

namespace render {
bool load_render_mode() { return io::get_str("render_mode") == "raw"; }
void save_render_mode(bool raw) { io::set_key("render_mode", std::string(raw ? "raw" : "rich")); }
}  // namespace render

namespace stash {

std::optional<std::string> load_composer_stash() {
  std::optional<std::string> s = io::get_str("composer_stash");
  if (!s || s->empty()) return std::nullopt;
  return s;
}

void save_composer_stash(std::optional<std::string_view> text) {
  // Goes to modify directly because set_key can only assign, and an empty stash has to erase its
  // key.
  modify([&](toml::table& doc) {
    toml::table* tui = tui_table(doc);
    if (tui == nullptr) return;
    if (text && !text->empty())
      tui->insert_or_assign("composer_stash", std::string(*text));
    else
      tui->erase("composer_stash");
  });
}

}  // namespace stash

namespace keybindings {

std::string load_keybinding(std::string_view action, std::string_view fallback) {
  // An empty string in the file counts as a value and is returned; the fallback serves only a
  // missing or non-string entry.
  return tui_sub_string("keybindings", action).value_or(std::string(fallback));
}

void save_keybinding(std::string_view action, std::string_view combination) {
  modify([&](toml::table& doc) {
    toml::table* tui = tui_table(doc);
    if (tui == nullptr) return;
    // If `keybindings` exists but is no table, the combination is dropped and the document is
    // still written back.
    if (!tui->contains("keybindings")) tui->insert("keybindings", toml::table{});
    if (toml::table* kb = (*tui)["keybindings"].as_table())
      kb->insert_or_assign(action, std::string(combination));
  });
}

}  // namespace keybindings

}  // namespace vesk::repl::rendering::tui_prefs
