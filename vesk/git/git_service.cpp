// git and gh over a discovered repository root.
#include "vesk/git/git_service.h"

#include <fmt/format.h>

#include "vesk/util/git_diff.h"
#include "vesk/util/git_discovery.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::git {
namespace fs = std::filesystem;

namespace {

// For error messages only: arguments are not quoted, so one containing spaces looks like several.
std::string joined(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

std::string trim(std::string_view t) { return std::string(util::trim_space(t)); }

// Gives "Some(1)" for exit code 1 and "None" when the status carries no code.
std::string code_text(const rt::ExitStatus& s) {
  return s.code ? fmt::format("Some({})", *s.code) : "None";
}

// Each argument stays its own argv element, so spaces and quotes in a title or message need no
// escaping here. The output cap is 2^30 bytes, that is 1 GiB.
rt::Command captured(std::string program, const std::vector<std::string>& args,
                     const fs::path& dir) {
  rt::Command cmd;
  cmd.argv = {std::move(program)};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = dir;
  cmd.output_cap = std::size_t{1} << 30;
  return cmd;
}

// A finished process, whatever its exit code. Callers must check `status` before they use `out`.
struct Captured {
  rt::ExitStatus status;
  std::string out;
  std::string err;
};

// A start failure is the system's text; otherwise both streams decoded.
std::expected<Captured, std::string> run_captured(std::string program,
                                                  const std::vector<std::string>& args,
                                                  const fs::path& dir) {
  auto r = rt::run(captured(std::move(program), args, dir));
  if (!r) return std::unexpected(r.error().message());
  return Captured{r->status, util::to_utf8_lossy(r->out), util::to_utf8_lossy(r->err)};
}

// Code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The next code point of valid UTF-8 text (the input is lossy-decoded first).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length, and each following byte adds six bits. For "é" (C3 A9) the
  // lead leaves 3, and 3 * 64 + 41 = 233, which is U+00E9. The index moves past the whole
  // sequence, so it must stand on a lead byte on entry.
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  }
  i += len;
  return c;
}

// Lowers ASCII letters and copies other bytes unchanged, apart from the one two-byte letter
// handled below.
std::string lowered(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    // Capital I with dot above lowers to "i" and a combining dot.
    if (c == 0xc4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xb0) {
      out += "i\xcc\x87";
      ++i;
      continue;
    }
    out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  }
  return out;
}

}  // namespace

namespace commit {

// Looks for flag spellings anywhere in the message text, after lower-casing, so "--No-Verify" is
// caught too. The first rule that matches decides the error.
Result<void> validate_commit_message(std::string_view message) {
  const std::string m = lowered(message);
  if (m.find("--no-verify") != std::string::npos || m.find("--no-gpg-sign") != std::string::npos) {
    return fail(Error::cli("commit rejected: --no-verify and --no-gpg-sign are not allowed"));
  }
  // The short form counts only at the start or after a space: "drop -i" is rejected, while
  // "built-in" passes because its hyphen follows a letter.
  if (m.find(" -i") != std::string::npos || m.starts_with("-i") ||
      m.find("--interactive") != std::string::npos) {
    return fail(Error::cli("commit rejected: interactive git flags are not allowed"));
  }
  if (m.find("--amend") != std::string::npos) {
    return fail(Error::cli("commit rejected: --amend is not allowed via /commit"));
  }
  return {};
}

}  // namespace commit

// Keeps both the discovered root and the path as given. The git commands of the object run in the
// root.
Result<GitService> GitService::open(const fs::path& path) {
  auto root = util::git::find_git_root(path);
  if (!root) return fail(Error::cli("not a git repository: " + path.string()));
  return GitService(std::move(*root), path);
}

// An error here means git could not be run. A nonzero exit is still a value, and the caller has to
// judge it.
Result<GitService::RunOutput> GitService::run_output(const std::vector<std::string>& args) const {
  auto r = run_captured("git", args, root_);
  if (!r) return fail(Error::cli(fmt::format("git {} failed: {}", joined(args), r.error())));
  return RunOutput{r->status, std::move(r->out), std::move(r->err)};
}

// For commands the user should see: git gets the caller's own three streams, so nothing is
// captured and the error can carry only the exit code.
Result<void> GitService::run_status(const std::vector<std::string>& args) const {
  rt::Command cmd = captured("git", args, root_);
  cmd.in = rt::Stdio::Inherit;
  cmd.out = rt::Stdio::Inherit;
  cmd.err = rt::Stdio::Inherit;
  auto child = rt::Child::spawn(cmd);
  if (!child) {
    return fail(
        Error::cli(fmt::format("git {} failed: {}", joined(args), child.error().message())));
  }
  auto status = child->wait();
  if (!status) {
    return fail(
        Error::cli(fmt::format("git {} failed: {}", joined(args), status.error().message())));
  }
  if (!status->success()) {
    return fail(Error::cli(fmt::format("git {} exited with {}", joined(args), code_text(*status))));
  }
  return {};
}

// Success yields stdout untrimmed; a nonzero exit turns git's stderr into the error text behind
// the given prefix.
Result<std::string> GitService::output_or(const std::vector<std::string>& args,
                                          std::string_view failure_prefix) const {
  auto r = run_output(args);
  if (!r) return fail(std::move(r.error()));
  if (!r->status.success()) return fail(Error::cli(fmt::format("{}: {}", failure_prefix, r->err)));
  return std::move(r->out);
}

Result<std::string> GitService::status() const {
  return output_or({"status", "--short"}, "git status failed");
}

Result<void> GitService::stage_all() const { return run_status({"add", "-A"}); }

Result<void> GitService::stage_paths(const std::vector<std::string>& paths) const {
  // An empty list succeeds without starting git.
  if (paths.empty()) return {};
  std::vector<std::string> args = {"add"};
  args.insert(args.end(), paths.begin(), paths.end());
  return run_status(args);
}

// Validates first, so a rejected message changes nothing in the index. Without `paths`, or with an
// empty list, the commit takes the index as it stands. Returns the hash of the new HEAD.
Result<std::string> GitService::commit(std::string_view message,
                                       const std::optional<std::vector<std::string>>& paths) const {
  if (auto v = commit::validate_commit_message(message); !v) return fail(std::move(v.error()));
  if (paths) {
    if (auto s = stage_paths(*paths); !s) return fail(std::move(s.error()));
  }
  std::vector<std::string> lines;
  std::string_view rest = message;
  // Splits on "\n" and drops one "\r" before it: "a\r\n\r\nb\n" gives "a", "" and "b". A final
  // newline adds no extra line, while blank lines inside are kept as empty strings.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  if (lines.empty() || trim(lines.front()).empty()) return fail(Error::cli("empty commit message"));
  std::vector<std::string> args = {"commit"};
  // One -m per line; git joins the values as separate paragraphs.
  for (auto& l : lines) {
    args.emplace_back("-m");
    args.push_back(std::move(l));
  }
  if (auto r = run_status(args); !r) return fail(std::move(r.error()));
  return rev_parse("HEAD");
}

// The two failures read differently: "git diff failed" when git could not be run, and the full
// argument list with git's stderr when it exited with an error.
Result<std::string> GitService::diff_args(const std::vector<std::string>& args) const {
  auto r = run_captured("git", args, root_);
  if (!r) return fail(Error::cli(fmt::format("git diff failed: {}", r.error())));
  if (!r->status.success()) {
    return fail(Error::cli(fmt::format("git {} failed: {}", joined(args), r->err)));
  }
  return std::move(r->out);
}

// Compares the index with HEAD.
Result<std::string> GitService::diff_staged() const { return diff_args({"diff", "--cached"}); }
// Compares the working tree with the index, so untracked files do not appear.
Result<std::string> GitService::diff_unstaged() const { return diff_args({"diff"}); }
// Three dots compare HEAD with its merge base with `base`, so commits made on `base` after the
// branch point do not show up.
Result<std::string> GitService::diff_range(std::string_view base) const {
  return diff_args({"diff", fmt::format("{}...HEAD", base)});
}

// An empty optional means git ran and found no unstaged change; a failure stays an error.
Result<std::optional<std::string>> GitService::diff_stat() const {
  auto out = output_or({"diff", "--stat"}, "git diff --stat failed");
  if (!out) return fail(std::move(out.error()));
  if (out->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*out));
}

Result<std::optional<std::string>> GitService::diff_cached_file(const fs::path& rel) const {
  // The "--" makes git take what follows as a path, even if it starts with a dash or equals a
  // branch name.
  auto out = output_or({"diff", "--cached", "--", util::to_utf8_lossy(rel.native())},
                       "git diff --cached failed");
  if (!out) return fail(std::move(out.error()));
  if (out->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*out));
}

Result<std::string> GitService::rev_parse(std::string_view arg) const {
  auto out =
      output_or({"rev-parse", std::string(arg)}, fmt::format("git rev-parse {} failed", arg));
  if (!out) return fail(std::move(out.error()));
  // git ends the hash with a newline, which must not reach callers that use it as an argument.
  return trim(*out);
}

std::optional<std::string> GitService::current_branch() const {
  return util::git::get_branch(root_);
}

// Creates `branch` at HEAD together with the worktree; git refuses if the branch already exists.
// The path is checked before git starts, so an invalid one leaves no branch behind.
Result<void> GitService::worktree_add(const fs::path& path, std::string_view branch) const {
  if (!util::is_valid_utf8(path.native()))
    return fail(Error::cli("worktree path is not valid UTF-8"));
  return run_quiet({"worktree", "add", "-b", std::string(branch), path.native(), "HEAD"});
}

// Clears git's records of worktrees whose directories are gone.
Result<void> GitService::worktree_prune() const { return run_quiet({"worktree", "prune"}); }

// Like run_status, but git's output is captured and dropped, so the caller's terminal stays
// untouched and the error names only the exit code.
Result<void> GitService::run_quiet(const std::vector<std::string>& args) const {
  auto r = run_output(args);
  if (!r) return fail(std::move(r.error()));
  if (!r->status.success()) {
    return fail(
        Error::cli(fmt::format("git {} exited with {}", joined(args), code_text(r->status))));
  }
  return {};
}

// "Fix: the  Foo_Bar!" first maps to "fix-the--foo-bar" and ends as "feat/fix-the-foo-bar".
// Characters outside ASCII letters, digits, white space, "-" and "_" vanish without a separator,
// so "café" gives "caf".
std::string GitService::suggest_branch_name(std::string_view description) {
  const std::string text = util::to_utf8_lossy(description);
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c < 0x80 && std::isalpha(static_cast<int>(c))) {
      mapped += static_cast<char>(std::tolower(static_cast<int>(c)));
    } else if (c >= '0' && c <= '9') {
      mapped += static_cast<char>(c);
    } else if (is_unicode_space(c) || c == '-' || c == '_') {
      mapped += '-';
    }
  }
  std::string name;
  std::size_t start = 0;
  while (start <= mapped.size()) {
    std::size_t end = mapped.find('-', start);
    if (end == std::string::npos) end = mapped.size();
    // Empty pieces are skipped, which removes leading, trailing and repeated hyphens.
    if (end > start) {
      if (!name.empty()) name += '-';
      name.append(mapped, start, end - start);
    }
    start = end + 1;
  }
  // The name is pure ASCII by now, so a cut at 48 bytes cannot split a character. The prefix comes
  // on top, for 53 bytes at most.
  if (name.size() > 48) name.resize(48);
  return name.empty() ? "feat/change" : "feat/" + name;
}

// Takes the directory as an argument because it is static and has no root of its own.
Result<std::string> GitService::gh_capture(const fs::path& dir,
                                           const std::vector<std::string>& args) {
  auto r = run_captured("gh", args, dir);
  if (!r) return fail(Error::cli(fmt::format("gh {} failed: {}", joined(args), r.error())));
  if (!r->status.success()) {
    return fail(Error::cli(fmt::format("gh {} failed: {}", joined(args), r->err)));
  }
  return std::move(r->out);
}

Result<std::optional<nlohmann::json>> GitService::gh_pr_view_json() const {
  auto r = run_captured("gh", {"pr", "view", "--json", "number,title,body,url"}, root_);
  if (!r) return fail(Error::cli(fmt::format("gh pr view failed: {}", r.error())));
  // Any nonzero exit of gh counts as "no pull request" and gives an empty optional. Only a failure
  // to run gh or unreadable JSON becomes an error.
  if (!r->status.success()) return std::optional<nlohmann::json>();
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(r->out));
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::cli(fmt::format("gh pr view JSON parse failed: {}", e.what())));
  }
}

Result<std::optional<std::uint64_t>> GitService::gh_pr_number() const {
  auto v = gh_pr_view_json();
  if (!v) return fail(std::move(v.error()));
  if (!*v || !(*v)->is_object()) return std::optional<std::uint64_t>();
  auto it = (*v)->find("number");
  if (it == (*v)->end() || !it->is_number_integer()) return std::optional<std::uint64_t>();
  // Unsigned values are read first, so numbers above the signed 64-bit range survive. What is left
  // is signed, and a negative number counts as none.
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

Result<std::string> GitService::gh_pr_diff(std::uint64_t number) const {
  return gh_capture(root_, {"pr", "diff", std::to_string(number)});
}

Result<std::string> GitService::gh_pr_create(std::string_view title, std::string_view body) const {
  auto r = run_captured(
      "gh", {"pr", "create", "--title", std::string(title), "--body", std::string(body)}, root_);
  if (!r) return fail(Error::cli(fmt::format("gh pr create failed: {}", r.error())));
  if (!r->status.success()) return fail(Error::cli(fmt::format("gh pr create failed: {}", r->err)));
  // On success gh prints the new pull request's URL; the trim removes its newline.
  return trim(r->out);
}

// Sends both title and body each time, so a caller who wants to change one must pass the current
// text of the other.
Result<void> GitService::gh_pr_edit(std::uint64_t number, std::string_view title,
                                    std::string_view body) const {
  auto r = run_captured("gh",
                        {"pr", "edit", std::to_string(number), "--title", std::string(title),
                         "--body", std::string(body)},
                        root_);
  if (!r) return fail(Error::cli(fmt::format("gh pr edit failed: {}", r.error())));
  if (!r->status.success()) return fail(Error::cli(fmt::format("gh pr edit failed: {}", r->err)));
  return {};
}

namespace {

// Falls back to `dflt` when the value is not an object, the key is missing or its value is not a
// string. A null object is therefore a valid argument.
std::string string_member(const nlohmann::json& obj, const char* key, std::string_view dflt) {
  if (!obj.is_object()) return std::string(dflt);
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(dflt);
  return it->get<std::string>();
}

// Bad JSON gives the library's discarded value, not null. It is neither object nor array, so the
// type checks in gh_pr_comments skip it.
nlohmann::json parse_or_null(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

// Only the lookup of a missing number can return an error. After that each part is best effort: if
// a gh call fails or its JSON has another shape, that part stays empty and the other is still
// tried.
Result<CommentBundle> GitService::gh_pr_comments(std::optional<std::uint64_t> number) const {
  CommentBundle bundle;
  if (!number) {
    auto n = gh_pr_number();
    if (!n) return fail(std::move(n.error()));
    // The current branch has no pull request, so the bundle is empty.
    if (!*n) return bundle;
    number = **n;
  }
  const std::string num = std::to_string(*number);
  if (auto out = gh_capture(root_, {"pr", "view", num, "--json", "comments"})) {
    const nlohmann::json doc = parse_or_null(*out);
    if (doc.is_object() && doc.contains("comments") && doc["comments"].is_array()) {
      for (const auto& c : doc["comments"]) {
        // A comment without an author becomes null here and is shown as "@?".
        const nlohmann::json author =
            c.is_object() && c.contains("author") ? c["author"] : nlohmann::json();
        bundle.issue_comments += fmt::format("- @{}: {}\n", string_member(author, "login", "?"),
                                             string_member(c, "body", ""));
      }
    }
  }
  // The API path below needs "owner/name"; the -q filter prints just that string, and trim removes
  // its newline.
  auto repo =
      gh_capture(root_, {"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"});
  if (repo) {
    auto api =
        gh_capture(root_, {"api", fmt::format("repos/{}/pulls/{}/comments", trim(*repo), num)});
    if (api) {
      const nlohmann::json doc = parse_or_null(*api);
      if (doc.is_array()) {
        for (const auto& c : doc) {
          const nlohmann::json user =
              c.is_object() && c.contains("user") ? c["user"] : nlohmann::json();
          // Stays 0 when the field is missing or null, as it is for comments on outdated lines.
          std::uint64_t line = 0;
          if (c.is_object() && c.contains("line") && c["line"].is_number_unsigned()) {
            line = c["line"].get<std::uint64_t>();
          }
          bundle.review_comments +=
              fmt::format("- @{} {}:{}: {}\n", string_member(user, "login", "?"),
                          string_member(c, "path", ""), line, string_member(c, "body", ""));
        }
      }
    }
  }
  return bundle;
}

// Shows staged changes only. An empty result covers each of these: no repository, a failed git
// call, and nothing staged for the file.
std::optional<std::string> get_file_diff(const fs::path& dir, const fs::path& file) {
  const fs::path rel = util::git::rel_path(file, dir);
  auto svc = GitService::open(dir);
  if (!svc) return std::nullopt;
  auto diff = svc->diff_cached_file(rel);
  if (!diff) return std::nullopt;
  return *diff;
}

// Returns the --stat summary of unstaged changes, not the patch itself. As in get_file_diff,
// errors and "no change" both come back empty.
std::optional<std::string> get_working_diff(const fs::path& dir) {
  auto svc = GitService::open(dir);
  if (!svc) return std::nullopt;
  auto stat = svc->diff_stat();
  if (!stat) return std::nullopt;
  return *stat;
}

}  // namespace vesk::git
