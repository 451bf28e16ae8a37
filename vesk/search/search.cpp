// The engine chain of the content search, the two external engines with their output
// parsers, the in-process scan, and the text form of the records.
#include "vesk/search/search.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vesk/search/glob.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::search {
namespace fs = std::filesystem;
namespace {

using vesk::util::split_lines;

// Both engines print whole lines; a run that prints more than this is cut at a line end.
constexpr std::size_t kOutputCap = std::size_t{256} << 20;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, independent of the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Runs one engine to its end and returns its output as text, cut to whole lines if the cap was
// hit. An error means that the engine could not do its job, which run() answers by trying the next
// one.
std::expected<std::string, std::string> run_external(std::vector<std::string> argv,
                                                     std::string_view name, std::stop_token stop) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  cmd.in = rt::Stdio::Null;
  cmd.output_cap = kOutputCap;
  auto out = rt::run(cmd, std::move(stop));
  if (!out) return std::unexpected(std::string(name) + " spawn failed: " + out.error().message());
  // A process that ended without an exit code is reported as -1.
  if (!out->status.code) return std::unexpected(std::string(name) + " exit code -1");
  int code = *out->status.code;
  // Both engines use exit code 1 for "no match", so it is not an error here and simply leaves the
  // text empty.
  if (code >= 2) return std::unexpected(std::string(name) + " exit code " + std::to_string(code));
  std::string text = util::to_utf8_lossy(out->out);
  if (out->out_truncated) {
    // The last line may have been cut in the middle, and a partial JSON record or grep line must
    // not reach the parsers. Without any newline nothing complete remains.
    std::size_t nl = text.rfind('\n');
    text.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  return text;
}

const RE2& grep_match_re() {
  // The path group is lazy, so the earliest number between colons is the line number:
  // "a.cpp:12:x:3:y" splits into a.cpp, 12 and "x:3:y". The static object is compiled once, on
  // first use.
  static const RE2 re(R"(^(.*?):(\d+):(.*)$)");
  return re;
}
const RE2& grep_ctx_re() {
  static const RE2 re(R"(^(.*?)-(\d+)-(.*)$)");
  return re;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both an overflowing number and trailing characters give no value, so 18446744073709551616, one
  // above the largest 64-bit number, is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string pattern_for(const std::string& pattern, bool case_insensitive) {
  // The flag goes into the pattern text itself, so regex_error checks exactly the string that
  // builtin_scan compiles.
  return case_insensitive ? "(?i)" + pattern : pattern;
}

// The whole file; false when it cannot be opened or read.
bool read_whole(const fs::path& file, std::string& out) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO, for instance one that replaced a
  // regular file after the listing.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char buf[1 << 16];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // What was read before the error stays in out, so callers must check the result before using
    // the content.
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

RE2::Options scan_options() {
  RE2::Options o;
  // Patterns come from the query, and a bad one is reported through the error text rather than
  // RE2's log.
  o.set_log_errors(false);
  return o;
}

}  // namespace

Engine engine_from_str(std::string_view word) {
  std::string w = lower_ascii(word);
  if (w == "rg" || w == "ripgrep") return Engine::Rg;
  if (w == "grep") return Engine::Grep;
  if (w == "builtin") return Engine::Builtin;
  // An unknown word is not an error; it selects the automatic choice.
  return Engine::Auto;
}

bool which(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || !util::is_valid_utf8(path)) return false;
  std::string_view all(path);
  std::size_t pos = 0;
  while (true) {
    std::size_t colon = all.find(':', pos);
    // An empty PATH entry yields an empty dir, and joining it with the name gives a path relative
    // to the current directory.
    std::string_view dir =
        all.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    std::error_code ec;
    (void)fs::status(fs::path(dir) / fs::path(name), ec);
    if (!ec) return true;
    if (colon == std::string_view::npos) return false;
    pos = colon + 1;
  }
}

Engine resolve(Engine e) {
  switch (e) {
    case Engine::Builtin:
      return Engine::Builtin;
    case Engine::Grep:
      // A request for grep never moves up to rg, while a request for rg may fall back to grep.
      return which("grep") ? Engine::Grep : Engine::Builtin;
    case Engine::Auto:
    case Engine::Rg:
      break;
  }
  if (which("rg")) return Engine::Rg;
  if (which("grep")) return Engine::Grep;
  return Engine::Builtin;
}

// The resolved engine is only the starting point of a chain. An engine that fails and one that
// finds nothing are treated alike, so a search that starts at rg and has no matches goes through
// grep and the in-process scan before it returns empty.
std::vector<Match> run(const SearchQuery& q, const fs::path& root, std::stop_token stop) {
  Engine start = resolve(q.engine);
  if (start == Engine::Rg) {
    if (auto r = run_rg(q, root, stop); r && !r->empty())
      return apply_limit(std::move(*r), q.max_results);
  }
  if (start == Engine::Rg || start == Engine::Grep) {
    if (auto r = run_grep(q, root, stop); r && !r->empty())
      return apply_limit(std::move(*r), q.max_results);
  }
  return apply_limit(builtin_scan(q, root), q.max_results);
}

std::expected<std::vector<Match>, std::string> run_rg(const SearchQuery& q, const fs::path& root,
                                                      std::stop_token stop) {
  std::vector<std::string> argv{"rg", "--json", "--line-number", "--with-filename", "--no-heading"};
  if (q.case_insensitive) argv.push_back("--ignore-case");
  if (q.context_lines > 0) {
    argv.push_back("-C");
    argv.push_back(std::to_string(q.context_lines));
  }
  if (q.glob) {
    argv.push_back("--glob");
    argv.push_back(*q.glob);
  }
  // With -e the next argument is taken as the pattern even when it begins with a hyphen; without
  // it, such a pattern would be read as an option.
  argv.push_back("-e");
  argv.push_back(q.pattern);
  argv.push_back(root.string());
  auto text = run_external(std::move(argv), "rg", std::move(stop));
  if (!text) return std::unexpected(text.error());
  std::vector<Match> out;
  // The JSON stream also carries records such as begin, end and summary; the parser returns
  // nothing for them and they drop out here.
  for (std::string_view line : split_lines(*text))
    if (auto m = parse_rg_json_line(line, root)) out.push_back(std::move(*m));
  return out;
}

std::expected<std::vector<Match>, std::string> run_grep(const SearchQuery& q, const fs::path& root,
                                                        std::stop_token stop) {
  // parse_grep_line relies on -n and -H: every line needs a number and a file name, and grep would
  // omit the name when root is a single file.
  std::vector<std::string> argv{"grep", "-rn", "-H", "-P"};
  if (q.case_insensitive) argv.push_back("-i");
  if (q.context_lines > 0) {
    argv.push_back("-C");
    argv.push_back(std::to_string(q.context_lines));
  }
  if (q.glob) argv.push_back("--include=" + *q.glob);
  argv.push_back("-e");
  argv.push_back(q.pattern);
  argv.push_back(root.string());
  auto text = run_external(std::move(argv), "grep", std::move(stop));
  if (!text) return std::unexpected(text.error());
  std::vector<Match> out;
  for (std::string_view line : split_lines(*text))
    if (auto m = parse_grep_line(line)) out.push_back(std::move(*m));
  return out;
}

std::optional<Match> parse_rg_json_line(std::string_view line, const fs::path& root) {
  // The third argument turns exceptions off, so a malformed line comes back as a discarded value
  // instead of throwing.
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end() || *type != "match") return std::nullopt;
  auto data = v.find("data");
  if (data == v.end() || !data->is_object()) return std::nullopt;
  const auto& d = *data;
  // rg writes "bytes" in place of "text" when a path or line is not valid UTF-8; such a record has
  // no text here and is skipped.
  auto text_of = [&](const char* key) -> const nlohmann::json* {
    auto it = d.find(key);
    if (it == d.end() || !it->is_object()) return nullptr;
    auto t = it->find("text");
    if (t == it->end() || !t->is_string()) return nullptr;
    return &*t;
  };
  const nlohmann::json* path = text_of("path");
  const nlohmann::json* lines = text_of("lines");
  auto ln = d.find("line_number");
  if (!path || !lines || ln == d.end() || !ln->is_number_unsigned()) return std::nullopt;
  std::string text = lines->get<std::string>();
  // The newline must go first to expose a carriage return before it, so "foo\r\n" becomes "foo".
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return Match{root / path->get<std::string>(), ln->get<std::uint64_t>(), std::move(text), true};
}

std::optional<Match> parse_grep_line(std::string_view line) {
  std::string path, num, text;
  bool is_match = true;
  if (!RE2::FullMatch(line, grep_match_re(), &path, &num, &text)) {
    // Context lines use hyphens where matches use colons, as in "a.cpp-11-text". The "--" that
    // grep prints between groups fits neither form and is dropped.
    if (!RE2::FullMatch(line, grep_ctx_re(), &path, &num, &text)) return std::nullopt;
    is_match = false;
  }
  auto n = parse_u64(num);
  if (!n) return std::nullopt;
  return Match{fs::path(path), *n, std::move(text), is_match};
}

std::vector<fs::path> collect_files(const fs::path& root, const std::optional<std::string>& glob) {
  std::string pattern;
  if (!glob)
    pattern = root.string() + "/**/*";
  else if (glob->starts_with('/'))
    pattern = *glob;
  else
    pattern = root.string() + "/" + *glob;
  auto g = GlobPattern::parse(pattern);
  std::vector<fs::path> out;
  if (!g) return out;
  g->walk([&](const fs::path& p) {
    std::error_code ec;
    // The walk also reports directories and special files; this test keeps regular files,
    // including links that lead to one.
    if (fs::is_regular_file(p, ec)) out.push_back(p);
    return true;
  });
  return out;
}

std::optional<std::string> regex_error(const std::string& pattern, bool case_insensitive) {
  RE2 re(pattern_for(pattern, case_insensitive), scan_options());
  if (re.ok()) return std::nullopt;
  return re.error();
}

std::vector<Match> builtin_scan(const SearchQuery& q, const fs::path& root) {
  std::vector<Match> out;
  RE2 re(pattern_for(q.pattern, q.case_insensitive), scan_options());
  // An invalid pattern looks like an empty result here; regex_error is what gives the reason.
  if (!re.ok()) return out;
  for (const fs::path& file : collect_files(root, q.glob)) {
    std::string content;
    // Files that cannot be read to the end or are not valid UTF-8, which includes many binary
    // files, are skipped whole.
    if (!read_whole(file, content) || !util::is_valid_utf8(content)) continue;
    auto lines = split_lines(content);
    std::size_t c = q.context_lines;
    std::size_t i = 0;
    while (i < lines.size()) {
      if (!RE2::PartialMatch(lines[i], re)) {
        ++i;
        continue;
      }
      std::size_t from = i > c ? i - c : 0;
      std::size_t to = std::min(lines.size(), i + c + 1);
      for (std::size_t k = from; k < to; ++k)
        out.push_back(Match{file, k + 1, std::string(lines[k]), k == i});
      i = to;
    }
  }
  return out;
}

std::vector<std::string> format_matches(const std::vector<Match>& matches, bool with_separators) {
  std::vector<std::string> out;
  bool seen_match = false;
  for (const Match& m : matches) {
    if (with_separators && m.is_match) {
      if (seen_match) out.push_back("--");
      seen_match = true;
    }
    // A match reads "a.cpp:>12: text" and a context line "a.cpp: 11: text", so the character after
    // the first colon tells them apart.
    out.push_back(m.path.string() + ":" + (m.is_match ? ">" : " ") + std::to_string(m.line_number) +
                  ": " + m.text);
  }
  return out;
}

std::vector<Match> apply_limit(std::vector<Match> matches, std::uint64_t n) {
  // The limit counts records, so context lines use it up as well, and 0 leaves nothing.
  if (matches.size() > n) matches.resize(n);
  return matches;
}

void set_if_unset(const char* name, const std::string& value) {
  const char* cur = std::getenv(name);
  // An empty value or one that is not valid UTF-8 counts as unset and is overwritten; any other
  // value in the environment wins over the configuration.
  if (cur && *cur && util::is_valid_utf8(cur)) return;
  vesk::util::env::set(name, value);
}

void bridge_from_config(const std::string& backend) {
  set_if_unset("VESK_SEARCH_BACKEND", backend);
}

}  // namespace vesk::search
