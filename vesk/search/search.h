// Content search below a root directory through `rg`, GNU `grep` or an in-process scan, all
// answering with the same records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::search {

enum class Engine { Auto, Rg, Grep, Builtin };

// "rg"/"ripgrep" → Rg, "grep" → Grep, "builtin" → Builtin (any case); every other word → Auto.
Engine engine_from_str(std::string_view word);
// Whether `name` names an entry in one of PATH's directories.
bool which(std::string_view name);
// The engine a search starts with; never Auto.
Engine resolve(Engine e);

struct SearchQuery {
  std::string pattern;
  std::optional<std::string> glob;
  std::uint64_t context_lines = 0;
  std::uint64_t max_results = UINT64_MAX;
  bool case_insensitive = false;
  bool multiline = false;  // carried only; no engine acts on it
  Engine engine = Engine::Auto;
};

struct Match {
  std::filesystem::path path;
  std::uint64_t line_number = 0;
  std::string text;
  bool is_match = true;
  bool operator==(const Match&) const = default;
};

// Runs the engine chain (rg → grep → in-process; an engine that fails or finds nothing hands
// over to the next) and keeps the first `max_results` records. Never fails.
std::vector<Match> run(const SearchQuery& q, const std::filesystem::path& root,
                       std::stop_token stop = {});

std::expected<std::vector<Match>, std::string> run_rg(const SearchQuery& q,
                                                      const std::filesystem::path& root,
                                                      std::stop_token stop = {});
// GNU grep in its Perl dialect (-P), the dialect the pattern check and the in-process scan
// speak, so a search gives the same lines whichever engine answers it.
std::expected<std::vector<Match>, std::string> run_grep(const SearchQuery& q,
                                                        const std::filesystem::path& root,
                                                        std::stop_token stop = {});
std::vector<Match> builtin_scan(const SearchQuery& q, const std::filesystem::path& root);
// Regular files under `root` matching the glob ("{root}/**/*" without one; an absolute glob
// stands alone; otherwise "{root}/{glob}"), in walk order.
std::vector<std::filesystem::path> collect_files(const std::filesystem::path& root,
                                                 const std::optional<std::string>& glob);

std::optional<Match> parse_rg_json_line(std::string_view line, const std::filesystem::path& root);
std::optional<Match> parse_grep_line(std::string_view line);

// "{path}:{>| }{line}: {text}" per record; with separators, "--" before every matching record
// but the first.
std::vector<std::string> format_matches(const std::vector<Match>& matches, bool with_separators);
std::vector<Match> apply_limit(std::vector<Match> matches, std::uint64_t n);

// Sets `name` to `value` unless it already holds a non-empty value.
void set_if_unset(const char* name, const std::string& value);
// Start-up bridge of the configured backend into VESK_SEARCH_BACKEND.
void bridge_from_config(const std::string& backend);

// The pattern check and in-process engine: the error text when `pattern` does not compile.
std::optional<std::string> regex_error(const std::string& pattern, bool case_insensitive);

}  // namespace vesk::search
