// git against the shadow repositories, and the two settings files of the checkpoints.
#include "vesk/checkpoint/git_ops.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "vesk/util/plain_text.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/utf8.h"

namespace vesk::checkpoint::git_ops {
namespace fs = std::filesystem;

namespace rewind {
namespace {

// Reads the checkpoint settings from the home folder, turns the ignore patterns into a
// repository's exclude file, and runs git on a separate repository and work tree. A settings file
// that is missing is first written from the built-in text below and then parsed like one the user
// wrote, so this text must stay valid TOML under the key its loader asks for. The git runners
// share one command builder and differ in what they do with the streams and the exit status.
// Commit subjects are parsed back into number, turn and label.
constexpr std::string_view kToolsDefault =
    "tools = [\"write\", \"edit\", \"bash\", \"multi_edit\", \"apply_patch\"]\n";
constexpr std::string_view kIgnoreDefault =
    "patterns = [\"target/\", \"node_modules/\", \".git/\", \"*.log\", \".DS_Store\"]\n";

Result<void> write_whole(const fs::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // The stream library does not promise to set errno, so EIO stands in when it is zero.
  if (!f) return fail(Error::io(errno ? errno : EIO));
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Buffered data may reach the disk only here; without the flush a full disk would go unnoticed,
  // because the destructor reports nothing.
  f.flush();
  if (!f) return fail(Error::io(errno ? errno : EIO));
  return {};
}

Result<std::vector<std::string>> load_list(std::string_view file, std::string_view key,
                                           std::string_view builtin) {
  auto home = platform::home_dir();
  if (!home) return fail(Error::cli("cannot determine home directory"));
  const fs::path path = *home / ".vesk" / file;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::io(ec));
    if (auto w = write_whole(path, builtin); !w) return fail(std::move(w.error()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::io(errno ? errno : EIO));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets other state bits, so only bad() signals a real read error.
  if (in.bad()) return fail(Error::io(EIO));
  if (!util::is_valid_utf8(text)) return fail(Error::io(EILSEQ));
  record::detail::Node root;
  record::ReadError err;
  if (!record::detail::parse_toml(text, root, err)) {
    return fail(Error::config(fmt::format("failed to parse {}: {}", file, err.text)));
  }
  std::vector<std::string> out;
  for (const auto& e : root.entries) {
    // A key with another type is passed over like an unknown one. A file that parses but has no
    // such array therefore gives an empty list, not the built-in one: the defaults apply only when
    // the file is absent.
    if (e.key != key || e.value.kind != record::detail::Node::Kind::sequence) continue;
    for (const auto& item : e.value.items) {
      if (item.kind == record::detail::Node::Kind::string) out.push_back(item.text);
    }
  }
  return out;
}

}  // namespace

Result<fs::path> checkpoints_dir() {
  auto home = platform::home_dir();
  if (!home) return fail(Error::cli("cannot determine home directory"));
  return *home / ".vesk/checkpoints";
}

Result<std::vector<std::string>> load_mutating_tools() {
  return load_list("checkpoint-tools.toml", "tools", kToolsDefault);
}

Result<std::vector<std::string>> load_rewind_ignore_patterns() {
  return load_list("rewind-ignore.toml", "patterns", kIgnoreDefault);
}

Result<void> apply_rewind_ignore(const fs::path& git_dir,
                                 const std::optional<fs::path>& work_tree) {
  auto patterns = load_rewind_ignore_patterns();
  if (!patterns) return fail(std::move(patterns.error()));
  std::error_code ec;
  // A git directory may lack the info folder, and opening the exclude file for writing would not
  // create it.
  fs::create_directories(git_dir / "info", ec);
  if (ec) return fail(Error::io(ec));
  std::string text = "# vesk rewind-ignore (from ~/.vesk/rewind-ignore.toml)\n";
  for (const auto& p : *patterns) text += p + "\n";
  if (auto home = platform::home_dir(); home && work_tree) {
    // Both paths are made canonical so that a symlink in either does not hide that one contains
    // the other.
    const fs::path tree = fs::weakly_canonical(*work_tree, ec);
    const fs::path state = fs::weakly_canonical(*home / ".vesk", ec);
    const fs::path rel = state.lexically_relative(tree);
    // For the tree /home/u the relative path is ".vesk" and the line "/.vesk/" is added. For
    // /home/u/proj it is "../.vesk", which lies outside the tree and adds nothing; "." means the
    // tree is the state folder itself. The leading slash ties the pattern to the top of the tree,
    // the trailing one to directories.
    if (!ec && !rel.empty() && *rel.begin() != ".." && rel != ".") {
      text += "/" + rel.generic_string() + "/\n";
    }
  }
  return write_whole(git_dir / "info/exclude", text);
}

}  // namespace rewind

namespace command {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return util::parse_unsigned_decimal(text);
}

std::string quoted_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += util::debug_quoted(args[i]);
  }
  return out + "]";
}

std::string exit_code_text(const rt::ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : "None";
}

std::vector<std::string> commit_config() {
  return {"-c", "user.name=vesk",       "-c", "user.email=vesk@localhost",
          "-c", "commit.gpgsign=false", "-c", "core.hooksPath=/dev/null"};
}

std::vector<std::string> owner_only_git() {
  // The word after the script becomes $0, so this "git" is only a name, and "$@" expands to what
  // callers append, each argument kept whole. With {"log", "-1"} appended the shell runs `git log
  // -1`. Because of exec, the exit status and signals are git's own.
  return {"/bin/sh", "-c", "umask 077 && exec git \"$@\"", "git"};
}

rt::Command git_cmd(const fs::path& git_dir, const fs::path& work_tree) {
  rt::Command cmd;
  cmd.argv = owner_only_git();
  // With both variables set git does not search upwards for a repository, so a .git folder in the
  // project is not picked up.
  cmd.env = {{"GIT_DIR", git_dir.string()}, {"GIT_WORK_TREE", work_tree.string()}};
  cmd.cwd = work_tree;
  return cmd;
}

namespace {

Result<rt::ExitStatus> run_inherited(const fs::path& git_dir, const fs::path& work_tree,
                                     const std::vector<std::string>& args) {
  rt::Command cmd = git_cmd(git_dir, work_tree);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.in = rt::Stdio::Inherit;
  cmd.out = rt::Stdio::Inherit;
  cmd.err = rt::Stdio::Inherit;
  auto child = rt::Child::spawn(cmd);
  if (!child) return fail(std::move(child.error()));
  // No stream is a pipe, so there is nothing to drain before waiting.
  return child->wait();
}

}  // namespace

Result<void> run_git(const fs::path& git_dir, const fs::path& work_tree,
                     const std::vector<std::string>& args) {
  auto status = run_inherited(git_dir, work_tree, args);
  if (!status) return fail(std::move(status.error()));
  if (!status->success()) {
    return fail(Error::cli(
        fmt::format("git {} failed with {}", quoted_args(args), exit_code_text(*status))));
  }
  return {};
}

Result<std::string> git_output(const fs::path& git_dir, const fs::path& work_tree,
                               const std::vector<std::string>& args) {
  rt::Command cmd = git_cmd(git_dir, work_tree);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // git's messages are dropped, and a failing command shows up only as missing output.
  cmd.err = rt::Stdio::Null;
  // 1 << 30 bytes is 1 GiB.
  cmd.output_cap = std::size_t{1} << 30;
  auto out = rt::run(cmd);
  if (!out) return fail(std::move(out.error()));
  return util::to_utf8_lossy(out->out);
}

Result<std::uint64_t> commit_count(const fs::path& git_dir, const fs::path& work_tree) {
  auto out = git_output(git_dir, work_tree, {"rev-list", "--count", "HEAD"});
  if (!out) return fail(std::move(out.error()));
  // The trim removes the newline that git prints after the number. In a repository without commits
  // git prints no count, parsing gives nothing and the result is 0.
  return parse_u64(util::trim_space(*out)).value_or(0);
}

Subject parse_checkpoint_subject(std::string_view subject) {
  // Returned for every subject that does not fit; the label then holds the whole text.
  Subject none{0, std::nullopt, std::string(subject)};
  constexpr std::string_view kPrefix = "checkpoint-";
  // 11 is the length of kPrefix, so a shorter subject cannot match.
  if (subject.size() < 11 || !subject.starts_with(kPrefix)) return none;
  const std::string_view rest = subject.substr(kPrefix.size());
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos || colon == 0) return none;
  auto number = parse_u64(rest.substr(0, colon));
  if (!number) return none;
  Subject s{*number, std::nullopt, {}};
  const std::string_view remainder = rest.substr(colon + 2);
  // "checkpoint-3: t2: edit" gives number 3, turn 2 and label "edit". In "checkpoint-3: tidy: up"
  // the text after the "t" is "idy", not a number, so control falls through and the label is
  // "tidy: up" without a turn.
  if (remainder.starts_with("t")) {
    const std::string_view after = remainder.substr(1);
    const std::size_t c2 = after.find(": ");
    if (c2 != std::string_view::npos && c2 != 0) {
      if (auto turn = parse_u64(after.substr(0, c2))) {
        s.turn = *turn;
        s.label = std::string(after.substr(c2 + 2));
        return s;
      }
    }
  }
  s.label = std::string(remainder);
  return s;
}

}  // namespace command

}  // namespace vesk::checkpoint::git_ops
