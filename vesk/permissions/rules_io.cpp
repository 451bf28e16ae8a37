// The permission rules files: loading, the effective mode, and saving.
#include "vesk/permissions/rules_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/record/toml_order.h"
#include "vesk/util/small_file.h"
#include "vesk/util/utf8.h"

namespace vesk::permissions {
namespace fs = std::filesystem;

namespace {

// A rules file is a few lines; anything larger is not one.
constexpr std::size_t kMaxRulesFileBytes = std::size_t{1} << 20;

// A TOML basic string through the record writer, which refuses text that is not UTF-8.
std::optional<std::string> toml_quoted(std::string_view s) {
  std::string out, err;
  if (!record::detail::toml_string(s, out, err)) return std::nullopt;
  return out;
}

// The written form: "[]" when empty, otherwise one element a line.
std::optional<std::string> toml_array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& i : items) {
    auto q = toml_quoted(i);
    // One element that cannot be quoted discards the whole list, so a caller never writes a list
    // with a rule silently dropped.
    if (!q) return std::nullopt;
    // The last element gets a comma too, so a later insertion by allow_insertion finds it and can
    // add lines without touching this one.
    out += "    " + *q + ",\n";
  }
  out += "]";
  return out;
}

bool all_utf8(const std::vector<std::string>& rules) {
  return std::all_of(rules.begin(), rules.end(),
                     [](const std::string& r) { return util::is_valid_utf8(r); });
}

using FileState = util::SmallFileState;
using FileText = util::SmallFile;

// The TOML files and their older JSON siblings are both read through here, so one size limit holds
// for both.
FileText read_rules_file(const fs::path& path) {
  return util::read_small_file(path, kMaxRulesFileBytes, "larger than a rules file can be");
}

// Drops the parser's message and position. read_rules_state calls the parser itself because it
// needs both for its warning.
std::optional<toml::table> parse_table(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<PermissionMode> file_mode(std::string_view t) {
  // Only the four written forms; the aliases the command line takes make a file unreadable.
  if (t == "ask") return PermissionMode::Ask;
  if (t == "accept-edits") return PermissionMode::AcceptEdits;
  if (t == "auto") return PermissionMode::Auto;
  if (t == "bypass") return PermissionMode::Bypass;
  return std::nullopt;
}

// An absent key gives an empty list, while an empty optional means the key holds something other
// than an array of strings. Callers must keep the two apart, since only the second makes the file
// invalid.
std::optional<std::vector<std::string>> string_list(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::vector<std::string>{};
  const toml::array* a = n->as_array();
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const toml::node& e : *a) {
    const auto* s = e.as_string();
    if (s == nullptr) return std::nullopt;
    out.push_back(s->get());
  }
  return out;
}

// All or nothing: one bad key rejects the whole table, so half-read rules are never returned.
// Without a mode key the default of PermissionRules stays, and keys other than the three are
// ignored here.
std::optional<PermissionRules> rules_of(const toml::table& t) {
  PermissionRules r;
  if (const toml::node* m = t.get("mode")) {
    const auto* s = m->as_string();
    if (s == nullptr) return std::nullopt;
    auto mode = file_mode(s->get());
    if (!mode) return std::nullopt;
    r.mode = *mode;
  }
  auto allow = string_list(t, "allow");
  auto deny = string_list(t, "deny");
  if (!allow || !deny) return std::nullopt;
  r.allow = std::move(*allow);
  r.deny = std::move(*deny);
  return r;
}

// Byte offset of a parser position (1-based line, 1-based column counted in code points).
std::optional<std::size_t> offset_of(std::string_view text, const toml::source_position& pos) {
  std::size_t i = 0;
  for (toml::source_index line = 1; line < pos.line; ++line) {
    i = text.find('\n', i);
    if (i == std::string_view::npos) return std::nullopt;
    ++i;
  }
  for (toml::source_index col = 1; col < pos.column; ++col) {
    // The test comes before the step, so a position just past the last character of a line is
    // still valid, while one beyond that gives nothing.
    if (i >= text.size() || text[i] == '\n') return std::nullopt;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::size_t line_start(std::string_view text, std::size_t at) {
  // The search starts one byte before the position, so a line break standing at the position
  // itself is not taken for the start of its own line. For offset 3 in "a\nbc" it finds the break
  // at 1 and returns 2.
  const std::size_t nl = text.rfind('\n', at == 0 ? 0 : at - 1);
  return at == 0 || nl == std::string_view::npos ? 0 : nl + 1;
}

// One insertion into the file's text.
struct Insert {
  // An offset into the original text, not shifted by earlier insertions; with_allow_rules copies
  // the original between these offsets.
  std::size_t at;
  std::string text;
};

// The callers check the rules are UTF-8 first, so quoting cannot fail here.
std::string toml_string(std::string_view s) { return toml_quoted(s).value_or("\"\""); }

std::string join_quoted(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& r : items) {
    // A quoted rule has at least its two quotes, so an empty result can only mean that no element
    // has been written yet.
    if (!out.empty()) out += sep;
    out += toml_string(r);
  }
  return out;
}

// What to insert, in ascending order of position, so that `added` ends the allow list.
std::optional<std::vector<Insert>> allow_insertion(std::string_view text, const toml::table& t,
                                                   const std::vector<std::string>& added,
                                                   std::string_view nl) {
  if (const toml::node* node = t.get("allow")) {
    // The dereference relies on with_allow_rules having run rules_of on this table first, which
    // rejects an allow key that is not an array.
    const toml::array& arr = *node->as_array();
    const bool multi_line = arr.source().begin.line != arr.source().end.line;
    if (!arr.empty()) {
      auto end = offset_of(text, arr.back().source().end);
      auto begin = offset_of(text, arr.back().source().begin);
      if (!end || !begin) return std::nullopt;
      std::size_t after = *end;
      while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
      const bool comma = after < text.size() && text[after] == ',';
      const std::size_t eol = std::min(text.find('\n', *end), text.size());
      // What follows the last element, and its comma if it has one, on the same line. Only nothing
      // or a comment there permits whole new lines; a closing bracket or other text leads to the
      // inline insertion further down.
      std::string_view rest =
          text.substr(comma ? after + 1 : after, eol - (comma ? after + 1 : after));
      rest = rest.substr(std::min(rest.find_first_not_of(" \t\r"), rest.size()));
      if (multi_line && eol < text.size() && (rest.empty() || rest.front() == '#')) {
        // One element a line: the new ones go on lines of their own after the last one's line,
        // so a comment on that line stays with its element.
        std::string indent;
        // Copies the blanks that lead the last element's line. When the element shares its line
        // with "allow = [", the loop stops at the first letter and the new lines get no indent.
        for (std::size_t i = line_start(text, *begin); i < *begin; ++i) {
          if (text[i] != ' ' && text[i] != '\t') break;
          indent += text[i];
        }
        std::size_t line_end = eol;
        // Each new line brings its own break in front, so the insertion has to land before the
        // whole "\r\n"; going between the two characters would split it.
        if (line_end > 0 && text[line_end - 1] == '\r') --line_end;
        std::string lines;
        for (std::size_t i = 0; i < added.size(); ++i) {
          lines += std::string(nl) + indent + toml_string(added[i]);
          // The final new element ends with a comma only if the old last element had one, which
          // keeps the style of the list.
          if (comma || i + 1 < added.size()) lines += ",";
        }
        std::vector<Insert> out;
        // The missing comma goes right after the element, ahead of any comment on its line; after
        // the comment it would be part of the comment. Adding "b" to a line holding "a" # x gives
        // "a", # x and then a line with "b".
        if (!comma) out.push_back({*end, ","});
        out.push_back({line_end, lines});
        return out;
      }
      // Inserting directly after the element works with or without a trailing comma: ["a"] becomes
      // ["a", "b"], and ["a",] becomes ["a", "b",].
      return std::vector<Insert>{{*end, ", " + join_quoted(added, ", ")}};
    }
    auto end = offset_of(text, arr.source().end);
    // Confirms that the parser's end position maps to just past the closing bracket; if it does
    // not, the edit is given up rather than placed by guess.
    if (!end || *end == 0 || text[*end - 1] != ']') return std::nullopt;
    const std::size_t close = *end - 1;
    const std::size_t ls = line_start(text, close);
    // True when only blanks precede the closing bracket on its line. The new lines then go in at
    // the start of that line, below any comments the empty list holds.
    const bool alone = multi_line && text.substr(ls, close - ls).find_first_not_of(" \t") ==
                                         std::string_view::npos;
    if (alone) {
      std::string lines;
      for (const auto& r : added) lines += "    " + toml_string(r) + "," + std::string(nl);
      return std::vector<Insert>{{ls, lines}};
    }
    return std::vector<Insert>{{close, join_quoted(added, ", ")}};
  }

  // No allow key: a new one after the mode's line, else before the first key or table.
  std::string block = "allow = [" + std::string(nl);
  for (const auto& r : added) block += "    " + toml_string(r) + "," + std::string(nl);
  block += "]" + std::string(nl);
  auto at_end = [&]() -> std::vector<Insert> {
    // Without a break at the end of the text, the block would otherwise continue the last line.
    if (!text.empty() && text.back() != '\n') return {{text.size(), std::string(nl) + block}};
    return {{text.size(), block}};
  };
  if (const toml::node* mode = t.get("mode")) {
    auto end = offset_of(text, mode->source().end);
    if (!end) return std::nullopt;
    const std::size_t eol = text.find('\n', *end);
    if (eol == std::string_view::npos) return at_end();
    return std::vector<Insert>{{eol + 1, block}};
  }
  std::optional<toml::source_index> first_line;
  // The table iterates in key order, not file order, so the smallest line has to be searched for.
  // The block must come before any table header, because a key written after one would belong to
  // that table.
  for (auto&& [key, value] : t) {
    const auto l = value.source().begin.line;
    if (!first_line || l < *first_line) first_line = l;
  }
  // An empty file, or one with only comments, has no key to stand before.
  if (!first_line) return at_end();
  auto at = offset_of(text, {*first_line, 1});
  if (!at) return std::nullopt;
  return std::vector<Insert>{{*at, block}};
}

}  // namespace

std::optional<PermissionRules> parse_rules_toml(std::string_view text) {
  auto t = parse_table(text);
  if (!t) return std::nullopt;
  return rules_of(*t);
}

// Missing, unreadable and invalid files all give the same empty result here; read_rules_state is
// the function that tells them apart.
std::optional<PermissionRules> read_toml(const fs::path& path) {
  FileText f = read_rules_file(path);
  if (f.state != FileState::Read) return std::nullopt;
  return parse_rules_toml(f.text);
}

// Edits the text in place instead of writing the rules out afresh, so comments, layout and unknown
// keys survive. An empty result means the text could not be edited with certainty, and the caller
// then leaves the file as it is.
std::optional<std::string> with_allow_rules(std::string_view text,
                                            const std::vector<std::string>& rules) {
  if (!all_utf8(rules)) return std::nullopt;
  auto t = parse_table(text);
  if (!t) return std::nullopt;
  auto old = rules_of(*t);
  if (!old) return std::nullopt;
  PermissionRules want = *old;
  std::vector<std::string> added;
  for (const auto& r : rules) {
    // Only rules that add_allow reports as new are inserted, while `want` becomes the result that
    // the edited text must parse to.
    if (want.add_allow(r)) added.push_back(r);
  }
  if (added.empty()) return std::string(text);

  // A single "\r\n" anywhere in the file decides the line break for everything inserted.
  const std::string_view nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  auto inserts = allow_insertion(text, *t, added, nl);
  if (!inserts) return std::nullopt;
  std::string out;
  std::size_t from = 0;
  for (const Insert& i : *inserts) {
    // Needs the insertions in ascending order: a position below `from` would make the unsigned
    // length wrap around and copy far too much.
    out += text.substr(from, i.at - from);
    out += i.text;
    from = i.at;
  }
  out += text.substr(from);

  // The edit must read back as the same document with only the allow list grown.
  auto after = parse_table(out);
  if (!after) return std::nullopt;
  auto got = rules_of(*after);
  if (!got || *got != want) return std::nullopt;
  // The comparison above covers mode, allow and deny only. Comparing the tables without their
  // allow key also catches damage to keys that rules_of ignores.
  toml::table before_rest = *t;
  toml::table after_rest = *after;
  before_rest.erase("allow");
  after_rest.erase("allow");
  if (before_rest != after_rest) return std::nullopt;
  return out;
}

// Returns the path written, or an empty optional when nothing had to be saved. A file that exists
// but cannot be read or parsed is an error and is never replaced.
Result<std::optional<fs::path>> add_allow_rules_to_file(const fs::path& file,
                                                        const std::vector<std::string>& rules,
                                                        PermissionMode mode_if_new) {
  if (!all_utf8(rules)) {
    return fail(Error::config("a permission rule that is not valid UTF-8 cannot be saved"));
  }
  FileText f = read_rules_file(file);
  switch (f.state) {
    case FileState::Missing: {
      PermissionRules fresh;
      fresh.mode = mode_if_new;
      for (const auto& r : rules) fresh.add_allow(r);
      // With no rule to store, no file is created merely to record the mode.
      if (fresh.allow.empty()) return std::optional<fs::path>();
      if (auto w = write_toml(file, fresh); !w) return fail(std::move(w.error()));
      return std::optional<fs::path>(file);
    }
    case FileState::Unreadable:
      return fail(Error::io_message(
          fmt::format("cannot read {}: {}; it was left unchanged", file.string(), f.problem)));
    case FileState::Read:
      break;
  }
  auto updated = with_allow_rules(f.text, rules);
  if (!updated) {
    return fail(Error::config(fmt::format(
        "{} does not read as a permission rules file; it was left unchanged", file.string())));
  }
  // with_allow_rules returns the text unchanged when every rule was already listed, so the file is
  // not rewritten for nothing.
  if (*updated == f.text) return std::optional<fs::path>();
  // A rules file kept elsewhere behind a link stays there, and the link stays a link.
  fs::path target = file;
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    target = fs::canonical(file, ec);
    if (ec) return fail(Error::io(ec));
  }
  if (auto w = util::atomic_write(target, *updated); !w) return fail(Error::io(w.error()));
  // For a linked file this is the link's resolved target, not the path the caller passed in.
  return std::optional<fs::path>(target);
}

Result<std::string> PermissionRules::to_toml() const {
  auto a = toml_array(allow);
  auto d = toml_array(deny);
  if (!a || !d) {
    return fail(Error::config("a permission rule that is not valid UTF-8 cannot be saved"));
  }
  return fmt::format("mode = \"{}\"\nallow = {}\ndeny = {}\n", to_string(mode), *a, *d);
}

// Replaces the whole file, so comments and unknown keys in an existing one are lost;
// add_allow_rules_to_file is the way to extend a file and keep them.
Result<void> write_toml(const fs::path& path, const PermissionRules& rules) {
  if (!path.has_parent_path()) return fail(Error::io_message("permissions path has no parent"));
  auto text = rules.to_toml();
  // Conversion comes before the directories are created, so a rule that cannot be written leaves
  // nothing behind on disk.
  if (!text) return fail(std::move(text.error()));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::io(ec));
  if (auto w = util::atomic_write(path, *text); !w) return fail(Error::io(w.error()));
  return {};
}

std::optional<PermissionRules> parse_rules_json(std::string_view text) {
  // nlohmann's parser already refuses anything but white space after the value.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, a syntax error arrives as a discarded value and has to be tested
  // for.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  PermissionRules r;
  if (auto it = j.find("mode"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    auto m = file_mode(it->get<std::string>());
    if (!m) return std::nullopt;
    r.mode = *m;
  }
  // Each key is paired with the list it fills, and a missing key leaves that list empty, as in the
  // TOML form.
  for (auto [key, list] : {std::pair{"allow", &r.allow}, std::pair{"deny", &r.deny}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      if (!e.is_string()) return std::nullopt;
      list->push_back(e.get<std::string>());
    }
  }
  return r;
}

void migrate_json_sibling(const fs::path& toml_path) {
  struct stat st {};
  // lstat does not follow links, so even a link whose target is gone counts as an existing TOML
  // file and stops the migration.
  if (::lstat(toml_path.c_str(), &st) == 0) return;
  fs::path json_path = toml_path;
  json_path.replace_extension("json");
  FileText f = read_rules_file(json_path);
  // A JSON file that is absent, unreadable or invalid ends the migration silently, and the caller
  // then simply finds no TOML file. The JSON file is not removed; once the TOML file exists, it is
  // no longer consulted.
  if (f.state != FileState::Read) return;
  auto rules = parse_rules_json(f.text);
  if (!rules) return;
  (void)write_toml(toml_path, *rules);
}

RulesFileRead read_rules_state(const fs::path& path) {
  // Must run before the read, so that rules kept only in the JSON file are found in the same call.
  migrate_json_sibling(path);
  FileText f = read_rules_file(path);
  RulesFileRead out;
  switch (f.state) {
    case FileState::Missing:
      return out;
    case FileState::Unreadable:
      out.state = RulesFileRead::State::Broken;
      out.problem = f.problem;
      return out;
    case FileState::Read:
      break;
  }
  // The place of the fault goes into the warning, so the user finds it in the file.
  std::optional<toml::table> t;
  try {
    t = toml::parse(f.text);
  } catch (const toml::parse_error& e) {
    out.state = RulesFileRead::State::Broken;
    out.problem = fmt::format("not valid TOML: {} at line {} column {}", e.description(),
                              e.source().begin.line, e.source().begin.column);
    return out;
  }
  // Collected before the known keys are checked, so unknown ones are reported for a broken file
  // too. On their own they do not make the file broken.
  for (const record::TomlEntry& e : record::in_file_order(*t)) {
    if (e.key != "mode" && e.key != "allow" && e.key != "deny")
      out.unknown_keys.push_back(fmt::format("`{}` at line {} column {}", e.key, e.line, e.column));
  }
  auto r = rules_of(*t);
  if (!r) {
    out.state = RulesFileRead::State::Broken;
    out.problem = "not a permission rules file (a key of the wrong type or an unknown mode)";
    // rules_of does not say which key failed, so each is tested again. Only the first misfit in
    // this order is named: with a bad mode and a bad deny, the message points at mode.
    for (const char* key : {"mode", "allow", "deny"}) {
      const toml::node* n = t->get(key);
      if (n == nullptr) continue;
      const bool fits = std::string_view(key) == "mode"
                            ? n->as_string() != nullptr && file_mode(n->as_string()->get())
                            : string_list(*t, key).has_value();
      if (fits) continue;
      out.problem += fmt::format(": `{}` at line {} column {}", key, n->source().begin.line,
                                 n->source().begin.column);
      break;
    }
    return out;
  }
  out.state = RulesFileRead::State::Read;
  out.rules = std::move(*r);
  out.text = std::move(f.text);
  return out;
}

Result<fs::path> PermissionRules::save_global() const {
  auto home = platform::home_dir();
  if (!home) return fail(Error::io_message("no home dir"));
  fs::path target = *home / ".vesk" / "permissions.toml";
  if (auto w = write_toml(target, *this); !w) return fail(std::move(w.error()));
  return target;
}

Result<fs::path> PermissionRules::save_effective(const fs::path& project_dir) const {
  auto home = platform::home_dir();
  if (!home) return fail(Error::io_message("no home dir"));
  const fs::path global = *home / ".vesk" / "permissions.toml";
  const fs::path project = project_dir / ".vesk" / "permissions.toml";
  // Loads again only to learn which file supplies the rules. The project file is the target when
  // it does; in every other case, including when neither file could be loaded, the global one is
  // written.
  auto loaded = load_with_source_from(project_dir, global);
  const fs::path target = loaded.source && loaded.source->compare(project) == 0 ? project : global;
  if (auto w = write_toml(target, *this); !w) return fail(std::move(w.error()));
  return target;
}

Result<std::optional<fs::path>> PermissionRules::save_global_additions(
    const std::vector<std::string>& rules, PermissionMode mode_if_new) {
  auto home = platform::home_dir();
  if (!home) return fail(Error::io_message("no home dir"));
  return add_allow_rules_to_file(*home / ".vesk" / "permissions.toml", rules, mode_if_new);
}

// The first file that reads wins whole: project and global rules are never merged. If neither
// reads, the result carries no source.
PermissionRulesLoad PermissionRules::load_with_source_from(const fs::path& project_dir,
                                                           const fs::path& global_file) {
  const fs::path project = project_dir / ".vesk" / "permissions.toml";
  migrate_json_sibling(project);
  if (auto r = read_toml(project)) return {std::move(*r), project};
  migrate_json_sibling(global_file);
  if (auto r = read_toml(global_file)) return {std::move(*r), global_file};
  return {};
}

PermissionRulesLoad PermissionRules::load_with_source(const fs::path& project_dir) {
  if (auto home = platform::home_dir()) {
    return load_with_source_from(project_dir, *home / ".vesk" / "permissions.toml");
  }
  // Without a home directory there is no global file to fall back on, so only the project file is
  // tried.
  const fs::path project = project_dir / ".vesk" / "permissions.toml";
  migrate_json_sibling(project);
  if (auto r = read_toml(project)) return {std::move(*r), project};
  return {};
}

// The command line beats the file, and the file beats the configuration. With "ask" from a file
// and "auto" configured the mode stays ask, unless the command line names another. A mode name
// that is not recognised changes nothing.
PermissionRules PermissionRules::apply_effective_mode(PermissionRules rules, bool from_file,
                                                      std::string_view configured_mode,
                                                      std::optional<std::string_view> cli_mode) {
  if (!from_file) {
    if (auto m = permission_mode_from_str(configured_mode)) rules.mode = *m;
  }
  if (cli_mode) {
    if (auto m = permission_mode_from_str(*cli_mode)) rules.mode = *m;
  }
  return rules;
}

}  // namespace vesk::permissions
