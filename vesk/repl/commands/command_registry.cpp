// User-command registry.
#include "vesk/repl/commands/command_registry.h"

#include <fstream>
#include <set>
#include <sstream>

#include "vesk/repl/commands/text.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands {

namespace fs = std::filesystem;

namespace commands_fs::loader {

namespace {

// Finds Markdown command files, parses them into entries and fills in their bodies with a caller's
// arguments. A reload collects the existing command directories, walks them recursively and loads
// each .md file through the front matter parser; files that cannot be read or parsed are left out
// silently. Lookup then goes through commands_ in scan order, so the order of the directories
// decides which of two equal names wins. Rendering works on a copy of the body and leaves the
// entry unchanged.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    if (start == text.size()) break;  // a final line end opens no further line
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Walks one level; `active` holds the canonical directories on the way down, so a link that
// leads back up the tree is not entered again.
void walk(const fs::path& dir, std::vector<CommandEntry>& out, std::set<fs::path>& active) {
  std::error_code ec;
  const fs::path canon = fs::canonical(dir, ec);
  // The insert fails when this directory is already open further up the walk, which ends a link
  // cycle. The erase at the end keeps the set to the current path, so a directory reached through
  // two sibling links is walked both times.
  if (ec || !active.insert(canon).second) return;
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      std::error_code ec2;
      if (fs::is_directory(p, ec2)) {
        walk(p, out, active);
      } else if (p.extension() == ".md") {
        if (auto e = load_command(p)) out.push_back(std::move(*e));
      }
    }
  }
  active.erase(canon);
}

}  // namespace

std::optional<Frontmatter> parse_frontmatter(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty() || lines[0] != "---") return std::nullopt;
  std::size_t close = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == "---") {
      close = i;
      break;
    }
  }
  // Zero means no closing fence was found and 1 means the fences enclose nothing; neither can
  // supply a name.
  if (close <= 1) return std::nullopt;
  Frontmatter f;
  for (std::size_t i = 1; i < close; ++i) {
    // The first colon splits the line, so "name: a: b" gives the name "a: b". Lines without a
    // colon are skipped, and a repeated key overwrites the earlier value.
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(lines[i].substr(0, colon));
    const std::string_view value = trim(lines[i].substr(colon + 1));
    if (key == "name") f.name = value;
    if (key == "description") f.description = value;
  }
  if (f.name.empty()) return std::nullopt;
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    // Rejoining the split lines turns CRLF into LF and drops one final line end: "l1\r\nl2\r\n"
    // becomes "l1\nl2".
    if (i > close + 1) f.body += '\n';
    f.body += lines[i];
  }
  return f;
}

std::optional<CommandEntry> load_command(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = std::move(ss).str();
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto f = parse_frontmatter(text);
  if (!f) return std::nullopt;
  return CommandEntry{std::move(f->name), std::move(f->description), path, std::move(f->body)};
}

void scan_recursive(const fs::path& dir, std::vector<CommandEntry>& out) {
  std::set<fs::path> active;
  walk(dir, out, active);
}

std::vector<CommandEntry> scan(const fs::path& dir) {
  std::vector<CommandEntry> out;
  scan_recursive(dir, out);
  return out;
}

std::vector<CommandEntry> scan_dirs(const std::vector<fs::path>& dirs) {
  std::vector<CommandEntry> out;
  for (const auto& d : dirs) {
    auto part = scan(d);
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

}  // namespace commands_fs::loader

CommandRegistry CommandRegistry::load(const fs::path& workdir) {
  CommandRegistry r;
  r.reload(workdir);
  return r;
}

void CommandRegistry::reload(const fs::path& workdir) {
  // The working directory goes in before the home directory, and find returns the first match, so
  // a project command hides a personal one of the same name.
  std::vector<fs::path> dirs;
  std::error_code ec;
  if (fs::exists(workdir / ".vesk" / "commands", ec))
    dirs.push_back(workdir / ".vesk" / "commands");
  if (auto home = platform::home_dir()) {
    if (fs::exists(*home / ".vesk" / "commands", ec)) dirs.push_back(*home / ".vesk" / "commands");
  }
  commands_ = commands_fs::loader::scan_dirs(dirs);
}

// The pointer refers into commands_ and dangles after the next reload.
const CommandEntry* CommandRegistry::find(std::string_view name) const {
  for (const auto& e : commands_)
    if (e.name == name) return &e;
  return nullptr;
}

namespace {
// The result is built in a separate string, so inserted text is not searched again within this
// pass. An empty `from` would match at the same place forever, hence the early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}
}  // namespace

std::string CommandRegistry::render(const CommandEntry& entry, std::string_view args) {
  std::string text = entry.body;
  replace_all(text, "$ARGUMENTS", args);
  std::size_t i = 0;
  // A placeholder with no matching word stays in the text: "keep $1" with the single argument
  // "one" is unchanged.
  for (std::string_view w : text::words(args)) replace_all(text, "$" + std::to_string(i++), w);
  return text;
}

}  // namespace vesk::repl::commands
