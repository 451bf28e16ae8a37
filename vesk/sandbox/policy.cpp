// Reading the sandbox file and classifying shell commands against its patterns.
#include "vesk/sandbox/policy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "vesk/util/platform.h"
#include "vesk/util/small_file.h"

namespace vesk::sandbox {
namespace fs = std::filesystem;

namespace classifier {
namespace {

// Reads the deny, ask and network_allow lists of the sandbox file and applies them to shell
// commands and host names. For a command, evaluate_shell_with cuts the text into segments and
// tries each pattern on a segment, its lines, its pipeline stages and those stages without
// wrappers. A file that exists but cannot be used sets PolicyLoad::invalid, which must be tested
// before the lists because it refuses everything. The variants without a PolicyLoad argument load
// the file again at each call, so an edit applies from the next one.
constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

const RE2& split_re() {
  // The operators take the white space around them into the match. Quotes are not considered, so
  // an operator inside a quoted string splits the command too.
  static const RE2 re(R"(\s*&&\s*|\s*\|\|\s*|\s*;\s*)");
  if (!re.ok()) {
    fmt::print(stderr, "split re\n");
    std::abort();
  }
  return re;
}

std::vector<std::string> split_on(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    // When no separator is left, at is npos and substr takes the rest. Blank pieces are dropped,
    // so "a||b" split on '|' gives "a" and "b".
    std::string_view piece = trim(text.substr(from, at == std::string_view::npos ? at : at - from));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

bool is_name_char(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (!first && c >= '0' && c <= '9');
}

// The first word of `s` (up to white space, quotes skipped over) and the rest after it.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  // quote holds the quote character that opened, so the other kind inside it is plain text and
  // white space there does not end the word. An unclosed quote runs to the end of the input.
  std::size_t i = 0;
  char quote = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < s.size()) {
      ++i;
    } else if (kBlank.find(c) != std::string_view::npos) {
      break;
    }
  }
  return {s.substr(0, i), trim(s.substr(i))};
}

// The commands that run the command after them (with their own options first).
constexpr std::array<std::string_view, 7> kWrappers = {"sudo",  "env",  "command", "exec",
                                                       "nohup", "time", "nice"};

// Recognises a leading "NAME=value" by a valid name before the first "=": "A1=x" counts, "1A=x"
// and "=x" do not.
bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    if (!is_name_char(word[i], i == 0)) return false;
  }
  return true;
}

}  // namespace

bool is_wrapper(std::string_view word) {
  return std::find(kWrappers.begin(), kWrappers.end(), word) != kWrappers.end();
}

// Tells strip_wrappers whether the word after an option is its value. The comparison is exact, so
// "-n" of nice takes the next word, but "-n5" already holds its value and takes none.
bool wrapper_takes_value(std::string_view wrapper, std::string_view option) {
  if (wrapper == "sudo") {
    return option == "-u" || option == "-g" || option == "-h" || option == "-p" || option == "-C" ||
           option == "-D" || option == "-r" || option == "-t" || option == "-U" || option == "-T";
  }
  if (wrapper == "nice") return option == "-n";
  if (wrapper == "env") return option == "-u" || option == "-C" || option == "-S";
  if (wrapper == "exec") return option == "-a";
  return false;
}

std::vector<std::string> split_compound(std::string_view command) {
  std::vector<std::string> out;
  re2::StringPiece input(command.data(), command.size());
  re2::StringPiece m;
  std::size_t from = 0;
  while (from <= command.size()) {
    // An empty match would leave from where it is and loop for ever, so it ends the search.
    if (!split_re().Match(input, from, command.size(), RE2::UNANCHORED, &m, 1) || m.empty()) {
      break;
    }
    // m points into command's own buffer, so subtracting the pointers gives the operator's offset.
    const std::size_t at = static_cast<std::size_t>(m.data() - command.data());
    std::string_view piece = trim(command.substr(from, at - from));
    if (!piece.empty()) out.emplace_back(piece);
    from = at + m.size();
  }
  if (from <= command.size()) {
    std::string_view piece = trim(command.substr(from));
    if (!piece.empty()) out.emplace_back(piece);
  }
  // The result has at least one element, even for an empty command or one made only of operators,
  // so callers have something to match.
  if (out.empty()) out.emplace_back(trim(command));
  return out;
}

std::expected<std::unique_ptr<RE2>, std::string> pattern_to_regex(std::string_view pattern) {
  std::string body;
  std::size_t stars = 0;
  for (char c : pattern) {
    if (c == '*') {
      body += ".*";
      ++stars;
    } else {
      // Everything except "*" is quoted, so dots, brackets and the like in a pattern stand for
      // themselves.
      body += RE2::QuoteMeta(re2::StringPiece(&c, 1));
    }
  }
  // The bare prefix matches as well: "rm -rf *" also stands for "rm -rf". The space was
  // escaped above, so the body ends in "\\ .*".
  if (stars == 1 && pattern.ends_with(" *") && body.ends_with("\\ .*")) {
    body.resize(body.size() - 4);
    body += "( .*)?";
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  // The s flag lets "." match newlines, so a star can span a command of several lines.
  auto re = std::make_unique<RE2>("(?s)^" + body + "$", opts);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

bool matches_text(std::string_view pattern, std::string_view text) {
  pattern = trim(pattern);
  // A blank pattern matches nothing; otherwise its regex would match an empty command.
  if (pattern.empty()) return false;
  auto re = pattern_to_regex(pattern);
  if (!re) return false;
  const std::string_view t = trim(text);
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), **re);
}

std::vector<std::string> shell_stages(std::string_view command) {
  std::vector<std::string> out;
  for (const std::string& segment : split_compound(command)) {
    for (const std::string& line : split_on(segment, '\n')) {
      // split_compound has already consumed each "||", so a "|" found here separates pipeline
      // stages. "a && b | c" yields "a", "b" and "c".
      for (std::string& stage : split_on(line, '|')) {
        // "|&" pipes standard error as well; the "&" belongs to the separator.
        std::string_view s = stage;
        if (s.starts_with('&')) s = trim(s.substr(1));
        if (!s.empty()) out.emplace_back(s);
      }
    }
  }
  if (out.empty()) out.emplace_back(trim(command));
  return out;
}

std::string strip_wrappers(std::string_view stage) {
  std::string_view s = trim(stage);
  std::size_t opened = 0;
  // Repeats until a pass removes nothing, because prefixes nest: "sudo -u root env A=1 rm x" loses
  // sudo with its option and value, then env, then the assignment, and leaves "rm x".
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    while (s.starts_with('(') || s.starts_with('{')) {
      s = trim(s.substr(1));
      ++opened;
      changed = true;
    }
    auto [word, rest] = first_word(s);
    if (is_assignment(word)) {
      s = rest;
      changed = true;
      continue;
    }
    if (is_wrapper(word)) {
      const std::string_view wrapper = word;
      s = rest;
      // Its options, and the value of those that take one.
      for (;;) {
        auto [opt, after] = first_word(s);
        // A lone "-" or a word without a leading dash is not an option, so the wrapped command
        // starts there.
        if (opt.size() < 2 || opt.front() != '-') break;
        s = after;
        // "--" ends the options, so a following word is kept even if it starts with a dash.
        if (opt == "--") break;
        if (wrapper_takes_value(wrapper, opt)) s = first_word(s).second;
      }
      changed = true;
    }
  }
  // Removes no more closing brackets than were opened at the front: "(rm x)" becomes "rm x", while
  // "echo )" keeps its bracket.
  while (opened > 0 && (s.ends_with(')') || s.ends_with('}'))) {
    s = trim(s.substr(0, s.size() - 1));
    --opened;
  }
  return std::string(s);
}

// Goes from the widest text to the narrowest and stops at the first hit. The whole segment comes
// first so that a pattern containing a pipe can still match; the later forms find a command behind
// a pipe or a wrapper, so "rm *" matches "ls | sudo rm x".
bool matches_pattern(std::string_view pattern, std::string_view segment) {
  if (matches_text(pattern, segment)) return true;
  for (const std::string& line : split_on(segment, '\n')) {
    if (matches_text(pattern, line)) return true;
    for (const std::string& stage : shell_stages(line)) {
      if (matches_text(pattern, stage)) return true;
      const std::string bare = strip_wrappers(stage);
      // When stripping changed nothing, the same text was tried just above.
      if (bare != stage && matches_text(pattern, bare)) return true;
    }
  }
  return false;
}

}  // namespace classifier

namespace policy {
namespace {

using FileState = util::SmallFileState;
using FileText = util::SmallFile;

FileText read_file(const fs::path& path) {
  return util::read_small_file(path, std::size_t{1} << 20, "larger than 1 MiB");
}

std::string invalid_text(const fs::path& path, std::string_view reason) {
  return fmt::format("sandbox policy {} is invalid: {}", path.string(), reason);
}

// The strings of one array of tables; an error text when its shape is wrong.
std::expected<std::vector<std::string>, std::string> entries(const toml::table& t,
                                                             std::string_view key,
                                                             std::string_view field) {
  std::vector<std::string> out;
  const toml::node* n = t.get(key);
  // A missing key is an empty list, not an error.
  if (n == nullptr) return out;
  const toml::array* a = n->as_array();
  if (a == nullptr) return std::unexpected(fmt::format("`{}` is not an array of tables", key));
  std::size_t i = 0;
  for (const toml::node& e : *a) {
    // Counted up before use, so messages number the entries from 1.
    ++i;
    const toml::table* entry = e.as_table();
    if (entry == nullptr) {
      return std::unexpected(fmt::format("`{}` entry {} is not a table", key, i));
    }
    const toml::node* v = entry->get(field);
    if (v == nullptr) {
      return std::unexpected(fmt::format("`{}` entry {} has no `{}`", key, i, field));
    }
    const auto* s = v->as_string();
    if (s == nullptr) {
      return std::unexpected(fmt::format("`{}` entry {}: `{}` is not a string", key, i, field));
    }
    out.push_back(s->get());
  }
  return out;
}

}  // namespace

std::optional<fs::path> policy_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "sandbox.toml";
}

PolicyLoad parse_policy(std::string_view text, const fs::path& path) {
  PolicyLoad out;
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    out.invalid = invalid_text(path, fmt::format("{} (line {}, column {})", e.description(),
                                                 e.source().begin.line, e.source().begin.column));
    return out;
  }
  auto deny = entries(t, "deny", "pattern");
  auto ask = entries(t, "ask", "pattern");
  auto hosts = entries(t, "network_allow", "host");
  // The first failure in the order deny, ask, network_allow is the one reported, even if several
  // lists are malformed.
  for (auto* r : {&deny, &ask, &hosts}) {
    if (!*r) {
      out.invalid = invalid_text(path, r->error());
      return out;
    }
  }
  // Filled only after all three lists were read, so an invalid load carries no partial policy.
  out.policy = {std::move(*deny), std::move(*ask), std::move(*hosts)};
  return out;
}

PolicyLoad load_policy_from(const fs::path& path) {
  FileText f = read_file(path);
  switch (f.state) {
    case FileState::Missing:
      // No file means an empty policy that is not marked invalid: no patterns, and no limit on
      // hosts.
      return {};
    case FileState::Unreadable:
      return {{}, invalid_text(path, f.problem)};
    case FileState::Read:
      break;
  }
  return parse_policy(f.text, path);
}

PolicyLoad load_policy() {
  auto path = policy_path();
  // Without a home directory the result is the same as for a missing file.
  if (!path) return {};
  return load_policy_from(*path);
}

ShellVerdict evaluate_shell_with(const PolicyLoad& loaded, std::string_view command) {
  using Kind = ShellVerdict::Kind;
  // Comes before matching, since the empty lists of an invalid load would otherwise let the
  // command through.
  if (loaded.invalid) return {Kind::Deny, *loaded.invalid};
  const auto segments = classifier::split_compound(command);
  // Deny patterns are tried on all segments before any ask pattern. With ask "ls *" and deny "rm
  // *", "ls a && rm b" is denied, although its first segment alone would only ask.
  for (const auto& seg : segments) {
    for (const auto& p : loaded.policy.deny) {
      if (classifier::matches_pattern(p, seg)) {
        return {Kind::Deny, fmt::format("sandbox deny: matches '{}'", p)};
      }
    }
  }
  for (const auto& seg : segments) {
    for (const auto& p : loaded.policy.ask) {
      if (classifier::matches_pattern(p, seg)) {
        return {Kind::Ask, fmt::format("sandbox ask: command matches '{}'", p)};
      }
    }
  }
  return {};
}

ShellVerdict evaluate_shell(std::string_view command) {
  return evaluate_shell_with(load_policy(), command);
}

std::optional<std::string> invalid_policy_refusal() { return load_policy().invalid; }

bool host_matches(std::string_view host, std::string_view entry) {
  if (host == entry) return true;
  // The size test comes first so that the index below cannot wrap. For host "a.example.org" and
  // entry "example.org" the index is 13 - 11 - 1 = 1, which is the dot.
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

bool allows_network_host_with(const PolicyLoad& loaded, std::string_view host) {
  if (loaded.invalid) return false;
  const auto& list = loaded.policy.network_allow;
  // An empty list allows every host; the first entry added turns it into a strict allow list.
  if (list.empty()) return true;
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return host_matches(host, entry); });
}

bool allows_network_host(std::string_view host) {
  return allows_network_host_with(load_policy(), host);
}

std::optional<std::string> network_refusal_with(const PolicyLoad& loaded, std::string_view host) {
  // The file's own error is returned here, because allows_network_host_with would also say no, but
  // without telling why.
  if (loaded.invalid) return *loaded.invalid;
  if (allows_network_host_with(loaded, host)) return std::nullopt;
  return fmt::format("network access denied for host '{}' (sandbox policy)", host);
}

std::optional<std::string> network_refusal(std::string_view host) {
  return network_refusal_with(load_policy(), host);
}

}  // namespace policy
}  // namespace vesk::sandbox
