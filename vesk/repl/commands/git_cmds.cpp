// /diff, /commit, /review and /bughunter: the working tree's changes shown, committed or handed
// to the model for inspection.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "vesk/git/git_service.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/confirm.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands {

namespace fs = std::filesystem;

namespace {

// These commands turn git output or source files into text for the screen or for the model. /diff
// only prints. /commit and its pr form have the model write a text, clean or parse the reply, show
// it and ask before they change anything through git or gh; /review and /bughunter push one prompt
// and run a turn on it. Prompts are pushed into the session as user messages, so they become part
// of the conversation. A step that fails either prints its own line and returns success, or
// returns the error for the command's entry function to print.
void print_blank(std::string_view colour, std::string_view text) {
  std::cout << fmt::format("\x1b[{}m{}\x1b[0m\n\n", colour, text) << std::flush;
}

// For display only: an argument that contains a space is not quoted here, while git gets the
// vector itself.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Splits at any run of whitespace and knows no quotes, so a path with a space in it becomes two
// words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

// A final newline does not add an empty line, but blank lines inside are kept: "a\n\nb\n" gives
// "a", "" and "b". The carriage return of a CRLF ending is dropped.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

}  // namespace

namespace diff_cmd {

// Turns the words after /diff into git arguments; none means they do not fit and the usage line is
// due. A single word must be one of the three known ones, so `/diff main` shows the usage.
std::optional<std::vector<std::string>> diff_arguments(const std::optional<std::string>& args) {
  if (!args) return std::vector<std::string>{"diff"};
  const auto w = words(*args);
  if (w.empty()) return std::vector<std::string>{"diff"};
  if (w.size() >= 3) return std::nullopt;
  if (w.size() == 1) {
    if (w[0] == "staged") return std::vector<std::string>{"diff", "--cached"};
    if (w[0] == "unstaged") return std::vector<std::string>{"diff"};
    if (w[0] == "head") return std::vector<std::string>{"diff", "HEAD~1"};
    return std::nullopt;
  }
  if (w[0] == "staged") return std::vector<std::string>{"diff", "--cached", w[1]};
  // The word head adds nothing once a ref is given: `head main` runs `git diff main`, just as
  // `unstaged main` does.
  if (w[0] == "unstaged" || w[0] == "head") return std::vector<std::string>{"diff", w[1]};
  // With an unknown first word the two change places: `src/a.cpp main` becomes `git diff main
  // src/a.cpp`.
  return std::vector<std::string>{"diff", w[1], w[0]};
}

void handle_diff(const std::optional<std::string>& args, const fs::path& workdir) {
  auto git_args = diff_arguments(args);
  if (!git_args) {
    std::cout << "\x1b[33mUsage:\x1b[0m /diff [staged|unstaged|head] [ref]\n\n" << std::flush;
    return;
  }
  std::cout << fmt::format("\x1b[36mRunning:\x1b[0m git {}\n\n", joined(*git_args)) << std::flush;
  auto git = git::GitService::open(workdir);
  // A failure to open the repository is put into the same Result as a failed diff, so one check
  // below reports both.
  auto out = git ? git->diff_args(*git_args) : Result<std::string>(fail(std::move(git.error())));
  if (!out) return print_blank("31", "Failed to get diff: " + out.error().display());
  if (out->empty()) return print_blank("33", "No changes to show.");
  std::cout << *out << std::flush;
}

}  // namespace diff_cmd

namespace commit_cmd {

enum class CommitScope { Staged, Unstaged, Head };

// An empty text means staged, the same default that run uses when there is no argument.
std::optional<CommitScope> parse_scope(std::string_view text) {
  text = util::trim_space(text);
  if (text.empty() || text == "staged") return CommitScope::Staged;
  if (text == "unstaged") return CommitScope::Unstaged;
  if (text == "head") return CommitScope::Head;
  return std::nullopt;
}

std::vector<std::string> scope_diff_args(CommitScope s) {
  switch (s) {
    case CommitScope::Staged:
      return {"diff", "--cached"};
    case CommitScope::Unstaged:
      return {"diff"};
    case CommitScope::Head:
      return {"diff", "HEAD~1"};
  }
  // Reached only by a value outside the enumerators; it keeps every path returning something.
  return {"diff"};
}

// Removes the code fence lines a model may put around its answer and keeps what stands between
// them: a fence, "fix: x" and a fence give "fix: x". A reply of nothing but fences comes out
// empty, which the caller treats as a failure.
std::string clean_commit_message(std::string_view text) {
  std::string out;
  bool first = true;
  for (const auto& line : split_lines(text)) {
    if (util::trim_space(line).starts_with("```")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  // Copied into a new string, because trim_space works on `out`, which ends with this function.
  return std::string(util::trim_space(out));
}

// Reads the layout that handle_pr's prompt asks for. "TITLE: Add x", "BODY:" and "- one" on three
// lines give the title "Add x" and the body "- one". The markers must start a line in capitals;
// other lines before BODY: are ignored, and without a TITLE: line the title stays empty.
PrText parse_pr_response(std::string_view text) {
  PrText pr;
  bool in_body = false;
  // Fences go first, so a reply wrapped in one as a whole still has its markers found.
  for (const auto& line : split_lines(clean_commit_message(text))) {
    const std::string_view l = line;
    if (l.starts_with("TITLE:")) {
      pr.title = std::string(util::trim_space(l.substr(6)));
    } else if (l.starts_with("BODY:")) {
      in_body = true;
      const std::string_view rest = util::trim_space(l.substr(5));
      // Text on the same line as BODY: becomes the first line of the body.
      if (!rest.empty()) pr.body += std::string(rest) + "\n";
    } else if (in_body) {
      pr.body += line + "\n";
    }
  }
  pr.body = std::string(util::trim_space(pr.body));
  return pr;
}

// Full screen: the answer is a key from the session's receiver. Line mode: one typed line.
Result<bool> confirm_yes(const CommandCtx& ctx, std::string_view question) {
  std::cout << fmt::format("\x1b[33m{} [y/n]\x1b[0m ", question);
  // In line mode the cursor stays behind the question, where the answer is typed.
  if (ctx.keys) std::cout << '\n';
  std::cout << std::flush;
  // Without this check the command could wait for an answer to a question that was never shown.
  if (!std::cout) return fail(Error::io_message("standard output cannot be flushed"));
  if (ctx.keys) return confirm::confirm_key(ctx.keys);
  // Anything outside this list counts as no, an empty line included.
  return confirm::read_answer_line({"y", "Y", "yes", "Yes", "YES"});
}

namespace {

Result<std::string> generate_commit_message(CommandCtx& ctx, const std::string& diff) {
  // Taken before the prompt is pushed, so it marks where this exchange starts and an older answer
  // is not mistaken for the new message.
  const std::size_t since = ctx.session.messages().size();
  ctx.session.push_user(fmt::format(
      "Generate a concise git commit message for these changes. Follow conventional commit "
      "format: type(scope): description. Keep it under 72 characters for the first line. Add a "
      "brief body if needed.\n\nChanges:\n\n```diff\n{}\n```",
      diff));
  if (auto r = ctx.engine.run_turn(ctx.session); !r) return fail(std::move(r.error()));
  std::string msg = clean_commit_message(answer_text::last_assistant_text(ctx.session, since));
  if (msg.empty()) {
    print_blank("31", "Failed to generate commit message.");
    return fail(Error::cli("failed to generate commit message"));
  }
  return msg;
}

// Failures printed here return success; those returned as errors get their line from run. Nothing
// is staged or committed before the user has said yes.
Result<void> handle_commit(CommandCtx& ctx, CommitScope scope) {
  std::cout << "\x1b[36mGetting changes...\x1b[0m\n" << std::flush;
  auto git = git::GitService::open(ctx.config.workdir);
  if (!git) return fail(std::move(git.error()));
  auto diff = git->diff_args(scope_diff_args(scope));
  if (!diff) {
    print_blank("31", "Failed to get diff: " + diff.error().display());
    return {};
  }
  // Checked before the model is asked, so an empty diff costs no turn.
  if (diff->empty()) {
    print_blank("33", "No changes to commit.");
    return {};
  }
  print_blank("36", "Generating commit message...");
  auto msg = generate_commit_message(ctx, *diff);
  if (!msg) return {};
  // The branch line is a hint only: it is left out when the branch cannot be read, and no branch
  // is created from the suggestion.
  if (auto branch = git->current_branch()) {
    std::cout << fmt::format("\x1b[90mBranch:\x1b[0m {}  \x1b[90mSuggested:\x1b[0m {}\n", *branch,
                             git::GitService::suggest_branch_name(*msg));
  }
  std::cout << fmt::format("\x1b[36mCommit message:\x1b[0m\n{}\n\n", *msg) << std::flush;
  auto yes = confirm_yes(ctx, "Commit?");
  if (!yes) return fail(std::move(yes.error()));
  if (!*yes) {
    print_blank("90", "Commit cancelled.");
    return {};
  }
  // Only the tracked changes were shown to the model; untracked files stay out of the commit.
  if (scope == CommitScope::Unstaged) {
    // Staging waits for the yes, so a cancelled commit does not stage these changes. If it fails,
    // nothing is committed.
    if (auto r = git->run_status({"add", "-u"}); !r) return fail(std::move(r.error()));
  }
  auto head = git->commit(*msg);
  if (!head) {
    print_blank("31", "Commit failed: " + head.error().display());
    return {};
  }
  std::cout << fmt::format("\x1b[32mCommitted:\x1b[0m {}\n\n", *head) << std::flush;
  return {};
}

// Has the model describe the branch, then creates a pull request or rewrites the title and body of
// the one that exists. Both happen only after the question.
Result<void> handle_pr(CommandCtx& ctx) {
  auto git = git::GitService::open(ctx.config.workdir);
  if (!git) return fail(std::move(git.error()));
  // Three dots compare HEAD with the point where it left main, so later commits on main do not
  // show up.
  auto diff = git->diff_args({"diff", "main...HEAD"});
  // master is tried only when the first diff fails, as it does without a main branch; an empty
  // diff against main is a result and ends the command below.
  if (!diff) diff = git->diff_args({"diff", "master...HEAD"});
  if (!diff) return fail(std::move(diff.error()));
  if (diff->empty()) {
    print_blank("33", "No branch diff vs main \u2014 nothing to PR.");
    return {};
  }
  // The name goes only into the prompt, so an unreadable branch does not stop the command.
  const std::string branch = git->current_branch().value_or("unknown");
  // The TITLE: and BODY: layout asked for here is what parse_pr_response looks for; change both
  // together.
  const std::string prompt = fmt::format(
      "Generate a GitHub pull request title and body for branch `{}`.\nFormat your response "
      "exactly as:\nTITLE: <one line title>\nBODY:\n<markdown body>\n\nChanges vs "
      "main:\n\n```diff\n{}\n```",
      branch, *diff);
  print_blank("36", "Generating PR title and body...");
  const std::size_t since = ctx.session.messages().size();
  ctx.session.push_user(prompt);
  if (auto r = ctx.engine.run_turn(ctx.session); !r) return fail(std::move(r.error()));
  const PrText pr = parse_pr_response(answer_text::last_assistant_text(ctx.session, since));
  // Only the title is required. An empty body is shown to the user and passed on as it is.
  if (pr.title.empty()) {
    print_blank("31", "Failed to generate PR title.");
    return {};
  }
  std::cout << fmt::format("\x1b[36mPR title:\x1b[0m {}\n\n\x1b[36mPR body:\x1b[0m\n{}\n\n",
                           pr.title, pr.body)
            << std::flush;
  auto yes = confirm_yes(ctx, "Create/update PR?");
  if (!yes) return fail(std::move(yes.error()));
  if (!*yes) {
    print_blank("90", "PR cancelled.");
    return {};
  }
  auto view = git->gh_pr_view_json();
  if (!view) return fail(std::move(view.error()));
  // An empty optional means the branch has no pull request yet, which is different from the failed
  // lookup above.
  if (!*view) {
    auto url = git->gh_pr_create(pr.title, pr.body);
    if (!url) return fail(std::move(url.error()));
    std::cout << fmt::format("\x1b[32mCreated PR:\x1b[0m {}\n\n",
                             std::string(util::trim_space(*url)))
              << std::flush;
    return {};
  }
  const auto& number = (**view)["number"];
  // A missing key reads as null and is refused here, as is a negative number: -1 would turn into
  // 18446744073709551615 in the conversion below.
  if (!number.is_number_unsigned() && !(number.is_number_integer() && number.get<long long>() >= 0))
    return fail(Error::cli("gh pr view missing number"));
  const auto n = number.get<std::uint64_t>();
  if (auto r = git->gh_pr_edit(n, pr.title, pr.body); !r) return fail(std::move(r.error()));
  print_blank("32", fmt::format("Updated PR #{}.", n));
  return {};
}

}  // namespace

void run(CommandCtx& ctx) {
  // No argument means staged.
  const std::string arg = std::string(util::trim_space(ctx.args.value_or("staged")));
  Result<void> r;
  // Tested before the scopes, which do not know the word. Words after `pr` are accepted but not
  // passed on.
  if (arg == "pr" || (arg.size() > 2 && arg.starts_with("pr "))) {
    r = handle_pr(ctx);
  } else if (auto scope = parse_scope(arg)) {
    r = handle_commit(ctx, *scope);
  } else {
    std::cout << "\x1b[33mUsage:\x1b[0m /commit [staged|unstaged|head|pr]\n\n" << std::flush;
    return;
  }
  // Both handlers send their returned errors here, so this is where they get printed.
  if (!r) ctx.error("Commit failed: " + r.error().display());
}

}  // namespace commit_cmd

namespace review_cmd {

// Builds the pull request prompt. A comment section without content is left out together with its
// heading.
std::string assemble(std::string_view diff, const git::CommentBundle& comments) {
  std::string out =
      "Review the following pull request. Focus on:\n- Bugs or potential issues\n- Code quality "
      "concerns\n- Security vulnerabilities\n- Performance problems\n- Best practices "
      "violations\n- Addressing existing review comments\n\n";
  out += fmt::format("## PR Diff\n\n```diff\n{}\n```\n\n", diff);
  if (!comments.issue_comments.empty())
    out += "## Issue Comments\n\n" + comments.issue_comments + "\n";
  if (!comments.review_comments.empty())
    out += "## Review Comments\n\n" + comments.review_comments + "\n";
  return out;
}

namespace {

using PromptResult = Result<std::optional<std::string>>;

// The result has three states, shared with pr_prompt: an error, an empty optional when there is
// nothing to review, or the prompt text.
PromptResult local_prompt(const git::GitService& git, std::string_view word) {
  std::vector<std::string> args;
  if (word == "staged") {
    args = {"diff", "--cached"};
  } else if (word == "unstaged") {
    args = {"diff"};
  } else if (word == "head") {
    args = {"diff", "HEAD~1"};
  } else {
    return std::optional<std::string>();
  }
  std::cout << fmt::format("\x1b[36mRunning:\x1b[0m git {}\n\n", joined(args)) << std::flush;
  auto diff = git.diff_args(args);
  if (!diff) return fail(std::move(diff.error()));
  if (diff->empty()) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format(
      "Review the following git changes. Focus on:\n- Bugs or potential issues\n- Code quality "
      "concerns\n- Security vulnerabilities\n- Performance problems\n- Best practices "
      "violations\n\nChanges:\n\n```diff\n{}\n```",
      *diff));
}

// Comments are fetched only once there is a diff. If that fetch fails the review does not go
// ahead, so the model is not asked to address comments it was never given.
PromptResult pr_prompt(const git::GitService& git, std::uint64_t number) {
  auto diff = git.gh_pr_diff(number);
  if (!diff) return fail(std::move(diff.error()));
  if (diff->empty()) return std::optional<std::string>();
  auto comments = git.gh_pr_comments(number);
  if (!comments) return fail(std::move(comments.error()));
  return std::optional<std::string>(assemble(*diff, *comments));
}

// Folds the three states into two for handle_review: an error or an empty result is printed here
// and comes back as none, so the caller has only to stop.
std::optional<std::string> maybe(PromptResult r, std::string_view empty_text) {
  if (!r) {
    print_blank("33", r.error().display());
    return std::nullopt;
  }
  if (!*r) print_blank("33", empty_text);
  return std::move(*r);
}

}  // namespace

void handle_review(CommandCtx& ctx) {
  // The word is compared as it comes, so it has to match exactly.
  const std::string arg = ctx.args.value_or("staged");
  auto git = git::GitService::open(ctx.config.workdir);
  if (!git) return print_blank("31", "Failed to open git repository: " + git.error().display());
  std::optional<std::string> prompt;
  // A plain number names a pull request: `/review 12` reviews PR 12 without looking at the current
  // branch.
  if (auto n = util::parse_unsigned_decimal(arg)) {
    prompt = maybe(pr_prompt(*git, *n), fmt::format("No diff found for PR #{}.", *n));
  } else if (arg == "pr") {
    auto n = git->gh_pr_number();
    if (!n) return print_blank("33", "Failed to detect PR: " + n.error().display());
    // The lookup worked but found none; a failed lookup has its own message above.
    if (!*n) return print_blank("33", "No PR found for current branch.");
    prompt = maybe(pr_prompt(*git, **n), fmt::format("No diff for PR #{}.", **n));
  } else if (arg == "staged" || arg == "unstaged" || arg == "head") {
    prompt = maybe(local_prompt(*git, arg), "No changes to review.");
  } else {
    std::cout << "\x1b[33mUsage:\x1b[0m /review [staged|unstaged|head|pr|<pr-number>]\n\n"
              << std::flush;
    return;
  }
  // The reason has already been printed, and nothing has been added to the conversation yet.
  if (!prompt) return;
  ctx.session.push_user(std::move(*prompt));
  if (auto r = ctx.engine.run_turn_capped(ctx.session, std::nullopt); !r)
    ctx.error("Review failed: " + r.error().display());
}

}  // namespace review_cmd

namespace bughunter_cmd {

// Joins the contents of the first files into one text, each under a line with its path. Files that
// cannot be opened or are not UTF-8 are passed over.
std::string code_samples(const std::vector<std::string>& paths, const fs::path& workdir) {
  std::string out;
  // The five are counted over paths, so a skipped file uses up one of the places.
  for (std::size_t i = 0; i < paths.size() && i < 5; ++i) {
    std::ifstream in(workdir / paths[i], std::ios::binary);
    if (!in) continue;
    std::ostringstream body;
    body << in.rdbuf();
    if (in.bad()) continue;
    const std::string content = body.str();
    if (!util::is_valid_utf8(content)) continue;
    out += fmt::format("\n--- {} ---\n{}\n", paths[i], content);
    // Checked after a file is added, so files go in whole: with 9000 bytes so far, a file of 4000
    // still fits in, and the loop then stops at over 13000.
    if (out.size() > 10000) break;
  }
  return out;
}

// A start that find would read as part of its expression goes in as a path below the
// directory instead, so the argument can only ever name where to look.
std::string find_start(const std::optional<std::string>& arg) {
  if (!arg) return ".";
  // `-name` becomes `./-name`, a place to look and not a test. The empty check comes first because
  // front() needs at least one character.
  if (!arg->empty() && std::string_view("-()!,").find(arg->front()) != std::string_view::npos)
    return "./" + *arg;
  return *arg;
}

// The whole argument is one element, so `my dir` names a single directory. The parentheses hold
// the -o alternatives together; without them `-type f` would apply to the first pattern alone, as
// find binds the implied "and" tighter than -o.
std::vector<std::string> find_arguments(const std::optional<std::string>& arg) {
  return {"find", find_start(arg), "-type", "f",  "(",     "-name", "*.rs", "-o", "-name", "*.py",
          "-o",   "-name",         "*.js",  "-o", "-name", "*.ts",  ")"};
}

void handle_bughunter(CommandCtx& ctx) {
  print_blank("36", "Analyzing code for bugs...");
  rt::Command cmd;
  cmd.argv = find_arguments(ctx.args);
  // find reports paths relative to this directory, and code_samples opens them below the same one,
  // so the two must agree.
  cmd.cwd = ctx.config.workdir;
  auto out = rt::run(cmd);
  if (!out) return print_blank("31", "Failed to list files: " + out.error().display());
  std::vector<std::string> lines;
  // Keeps at most 20 paths, in the order find gives them. Names that are not UTF-8 get replacement
  // characters, so they no longer match their file and code_samples passes them over.
  for (auto& l : split_lines(util::to_utf8_lossy(out->out))) {
    if (lines.size() == 20) break;
    lines.push_back(std::move(l));
  }
  if (lines.empty()) return print_blank("33", "No source files found.");
  ctx.session.push_user(
      "Analyze this code for potential bugs, logic errors, race conditions, resource leaks, and "
      "security vulnerabilities. Focus on:\n- Null/None handling\n- Error handling\n- "
      "Concurrency issues\n- Memory/resource leaks\n- Security vulnerabilities\n- Edge "
      "cases\n\nCode:\n\n" +
      code_samples(lines, ctx.config.workdir));
  if (auto r = ctx.engine.run_turn_capped(ctx.session, std::nullopt); !r)
    ctx.error("Bughunter failed: " + r.error().display());
}

}  // namespace bughunter_cmd

namespace builtin {

// The four entry points return false, the quit flag, so the session goes on. Failures have been
// printed by then and do not reach the dispatcher as errors.
Result<bool> diff(CommandCtx ctx) {
  diff_cmd::handle_diff(ctx.args, ctx.config.workdir);
  return false;
}
Result<bool> commit(CommandCtx ctx) {
  commit_cmd::run(ctx);
  return false;
}
Result<bool> review(CommandCtx ctx) {
  review_cmd::handle_review(ctx);
  return false;
}
Result<bool> bughunter(CommandCtx ctx) {
  bughunter_cmd::handle_bughunter(ctx);
  return false;
}

}  // namespace builtin

}  // namespace vesk::repl::commands
