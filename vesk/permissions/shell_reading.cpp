// The shell's own word rules, as far as a deny rule needs them: quotes and backslashes removed,
// operators and redirections split off, expansions marked as the point where certainty ends.
#include "vesk/permissions/shell_reading.h"

#include <algorithm>
#include <array>
#include <optional>

namespace vesk::permissions::shell_reading {
namespace {

// Scripts inside scripts deeper than this are not followed: the command counts as unreadable.
constexpr int kMaxDepth = 8;

struct Word {
  std::string text;
  // Where the text stops being certain (an expansion or a glob starts there).
  std::optional<std::size_t> unknown_at;
  bool quoted = false;
};

struct Lexed {
  std::vector<std::vector<Word>> commands;
  // Each simple command's text as written, quotes and all.
  std::vector<std::string> sources;
  // Command substitutions and process substitutions: scripts of their own.
  std::vector<std::string> scripts;
  bool broken = false;
};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// From `i` just after an opening parenthesis to just after its closing one, quotes and nested
// groups skipped; none when it never closes.
std::optional<std::size_t> close_paren(std::string_view s, std::size_t i) {
  int depth = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      const std::size_t e = s.find('\'', i + 1);
      if (e == std::string_view::npos) return std::nullopt;
      i = e + 1;
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      ++i;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// From `i` just after an opening backtick to just after the closing one; none when unclosed.
std::optional<std::size_t> close_backtick(std::string_view s, std::size_t i, std::string& inner) {
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      inner += s[i + 1];
      i += 2;
    } else if (s[i] == '`') {
      return i + 1;
    } else {
      inner += s[i++];
    }
  }
  return std::nullopt;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Lexed run() {
    while (i_ < s_.size() && !out_.broken) step();
    // What follows a point that does not parse belongs to the command it broke off.
    if (out_.broken) i_ = s_.size();
    end_command();
    return std::move(out_);
  }

 private:
  void mark_unknown() {
    if (!word_.unknown_at) word_.unknown_at = word_.text.size();
    in_word_ = true;
  }
  void end_word() {
    if (in_word_) {
      if (redirect_target_) {
        redirect_target_ = false;
      } else {
        words_.push_back(std::move(word_));
      }
    }
    word_ = Word{};
    in_word_ = false;
  }
  void end_command() {
    end_word();
    redirect_target_ = false;
    if (start_) {
      std::string_view src = s_.substr(*start_, i_ - *start_);
      while (!src.empty() && (src.back() == ' ' || src.back() == '\t' || src.back() == '\r')) {
        src.remove_suffix(1);
      }
      if (!src.empty()) out_.sources.emplace_back(src);
      start_.reset();
    }
    if (!words_.empty()) out_.commands.push_back(std::move(words_));
    words_.clear();
  }

  // "$" at i_: a parameter, a command substitution or an ANSI-C quote; all uncertain.
  void dollar() {
    const char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (n == '(') {
      auto e = close_paren(s_, i_ + 2);
      if (!e) return fail();
      out_.scripts.emplace_back(s_.substr(i_ + 2, *e - 1 - (i_ + 2)));
      mark_unknown();
      i_ = *e;
    } else if (n == '{') {
      const std::size_t e = s_.find('}', i_ + 2);
      if (e == std::string_view::npos) return fail();
      mark_unknown();
      i_ = e + 1;
    } else if (n == '\'') {
      std::size_t j = i_ + 2;
      while (j < s_.size() && s_[j] != '\'') j += s_[j] == '\\' ? 2 : 1;
      if (j >= s_.size()) return fail();
      mark_unknown();
      i_ = j + 1;
    } else if (name_char(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' ||
               n == '$' || n == '!') {
      mark_unknown();
      i_ += 2;
      if (name_char(n) && !(n >= '0' && n <= '9')) {
        while (i_ < s_.size() && name_char(s_[i_])) ++i_;
      }
    } else {
      word_.text += '$';
      in_word_ = true;
      ++i_;
    }
  }

  void backtick() {
    std::string inner;
    auto e = close_backtick(s_, i_ + 1, inner);
    if (!e) return fail();
    out_.scripts.push_back(std::move(inner));
    mark_unknown();
    i_ = *e;
  }

  void double_quoted() {
    ++i_;
    word_.quoted = in_word_ = true;
    while (i_ < s_.size() && !out_.broken) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char e = s_[i_ + 1];
        if (e == '\n') {
          i_ += 2;
          continue;
        }
        if (e == '"' || e == '\\' || e == '$' || e == '`') {
          word_.text += e;
          i_ += 2;
          continue;
        }
      }
      if (c == '$') {
        dollar();
      } else if (c == '`') {
        backtick();
      } else {
        word_.text += c;
        ++i_;
      }
    }
    fail();
  }

  // "<" or ">" at i_, with the digits of a descriptor before it already in the word.
  void redirection() {
    const bool digits = in_word_ && !word_.quoted && !word_.unknown_at && !word_.text.empty() &&
                        std::all_of(word_.text.begin(), word_.text.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      word_ = Word{};
      in_word_ = false;
    } else {
      end_word();
    }
    // Process substitution runs a script of its own.
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
      auto e = close_paren(s_, i_ + 2);
      if (!e) return fail();
      out_.scripts.emplace_back(s_.substr(i_ + 2, *e - 1 - (i_ + 2)));
      i_ = *e;
      return;
    }
    while (i_ < s_.size() &&
           (s_[i_] == '<' || s_[i_] == '>' || s_[i_] == '&' || s_[i_] == '|' || s_[i_] == '-')) {
      ++i_;
    }
    redirect_target_ = true;
  }

  void step() {
    const char c = s_[i_];
    const char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    const bool between = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '(' ||
                         c == ')' || c == '|' || (c == '&' && n != '>') || (c == '#' && !in_word_);
    if (!between && !start_) start_ = i_;
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        end_word();
        ++i_;
        return;
      case '\n':
      case ';':
      case '(':
      case ')':
        end_command();
        ++i_;
        return;
      case '|':
        end_command();
        ++i_;
        if (n == '|' || n == '&') ++i_;
        return;
      case '&':
        if (n == '>') return redirection();
        end_command();
        ++i_;
        if (n == '&') ++i_;
        return;
      case '<':
      case '>':
        return redirection();
      case '#':
        if (!in_word_) {
          end_command();
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
          return;
        }
        break;
      case '\\':
        if (n == '\n') {
          i_ += 2;
        } else if (i_ + 1 < s_.size()) {
          word_.text += n;
          word_.quoted = in_word_ = true;
          i_ += 2;
        } else {
          ++i_;
        }
        return;
      case '\'': {
        const std::size_t e = s_.find('\'', i_ + 1);
        if (e == std::string_view::npos) return fail();
        word_.text += s_.substr(i_ + 1, e - i_ - 1);
        word_.quoted = in_word_ = true;
        i_ = e + 1;
        return;
      }
      case '"':
        return double_quoted();
      case '$':
        return dollar();
      case '`':
        return backtick();
      case '*':
      case '?':
        mark_unknown();
        break;
      default:
        break;
    }
    word_.text += c;
    in_word_ = true;
    ++i_;
  }

  void fail() { out_.broken = true; }

  std::string_view s_;
  std::size_t i_ = 0;
  Lexed out_;
  std::vector<Word> words_;
  Word word_;
  bool in_word_ = false;
  bool redirect_target_ = false;
  std::optional<std::size_t> start_;  // where the current command's text begins
};

bool certain(const Word& w) { return !w.unknown_at; }

bool is_assignment(const Word& w) {
  const std::size_t eq = w.text.find('=');
  if (eq == std::string::npos || eq == 0 || (w.unknown_at && *w.unknown_at < eq)) return false;
  const char f = w.text[0];
  if (f >= '0' && f <= '9') return false;
  return std::all_of(w.text.begin(), w.text.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_shell(std::string_view name) {
  constexpr std::array<std::string_view, 7> k = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh"};
  return std::find(k.begin(), k.end(), name) != k.end();
}

void collect(std::string_view line, int depth, std::vector<CommandForm>& out);

void add(std::vector<CommandForm>& out, CommandForm f) {
  if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
}

// The words from `from` on, joined, up to the first point of uncertainty.
CommandForm joined(const std::vector<Word>& words, std::size_t from) {
  CommandForm f;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (k > from) f.text += ' ';
    if (words[k].unknown_at) {
      f.text += words[k].text.substr(0, *words[k].unknown_at);
      f.exact = false;
      break;
    }
    f.text += words[k].text;
  }
  return f;
}

// A script given as one word: read as commands of its own when it is certain.
void script_word(const Word& w, int depth, std::vector<CommandForm>& out) {
  if (!certain(w)) return add(out, {"", false});
  collect(w.text, depth + 1, out);
}

// `sh -c SCRIPT`, `sh` reading its script from standard input, or a script file (nothing to
// read here).
void shell_script(const std::vector<Word>& words, std::size_t at, int depth,
                  std::vector<CommandForm>& out) {
  bool dash_c = false;
  std::size_t k = at + 1;
  for (; k < words.size(); ++k) {
    const Word& w = words[k];
    if (!certain(w)) return add(out, {"", false});
    if (w.text == "--") {
      ++k;
      break;
    }
    if (w.text.size() < 2 || (w.text[0] != '-' && w.text[0] != '+')) break;
    if (w.text == "-o" || w.text == "+o" || w.text == "-O" || w.text == "+O" ||
        w.text == "--rcfile" || w.text == "--init-file") {
      ++k;
      continue;
    }
    if (w.text[0] == '-' && w.text[1] != '-' && w.text.find('c') != std::string::npos) {
      dash_c = true;
    }
  }
  if (dash_c) {
    if (k < words.size()) script_word(words[k], depth, out);
    return;
  }
  if (k >= words.size()) add(out, {"", false});
}

// How a program that runs another one takes it.
enum class Takes {
  Command,  // options, then `operands` words, then the command and its arguments
  Script,   // options anywhere; a command only as the value of a script option (su -c)
  Input,    // as Command, and the command's arguments go on with words read from the input
};

// A program that runs the command given after its options. Option letters and long names are
// listed by what they take: a value (the rest of the word or the next word), only an attached
// value, or a shell script. Long names are separated by blanks; an unambiguous abbreviation of
// one is read as the name, as the programs' own option parsers read it.
struct Runner {
  std::string_view name;
  std::string_view short_values;
  std::string_view long_values;
  std::string_view short_scripts = "";
  std::string_view long_scripts = "";
  Takes takes = Takes::Command;
  int operands = 0;              // words between the options and the command
  bool numeric_operand = false;  // the operand is given only when it is a number (a priority)
  std::string_view short_attached = "";
};

constexpr std::array<Runner, 21> kRunners = {{
    {"sudo", "CDghpRrTtUu",
     "chdir chroot close-from command-timeout group host other-user prompt role type user"},
    {"doas", "Cu", ""},
    {"env", "Cu", "chdir unset", "S", "split-string"},
    {"command", "", ""},
    {"exec", "a", ""},
    {"nohup", "", ""},
    {"time", "fo", "format output"},
    {"nice", "n", "adjustment"},
    {"timeout", "ks", "kill-after signal", "", "", Takes::Command, 1},
    {"setsid", "", ""},
    {"taskset", "", "", "", "", Takes::Command, 1},
    {"stdbuf", "eio", "error input output"},
    {"flock", "Ew", "conflict-exit-code timeout wait", "c", "command", Takes::Command, 1},
    {"ionice", "cnpPu", "class classdata pgid pid uid"},
    {"chrt", "DPT", "sched-deadline sched-period sched-runtime", "", "", Takes::Command, 1, true},
    {"strace", "abeEIoOpPsSuUX",
     "abbrev argv0 attach columns const-print-style detach-on env fault inject interruptible "
     "output raw read signal stack-trace-frame-limit status string-limit summary-columns "
     "summary-sort-by summary-syscall-overhead syscall-limit trace trace-fds trace-path user "
     "verbose write"},
    {"chroot", "", "groups userspec", "", "", Takes::Command, 1},
    {"unbuffer", "", ""},
    {"xargs", "adEILnPs", "arg-file delimiter max-args max-chars max-procs process-slot-var", "",
     "", Takes::Input, 0, false, "eil"},
    {"su", "gGsw", "group shell supp-group whitelist-environment", "cC", "command session-command",
     Takes::Script},
    {"script", "BEIOmoT", "echo log-in log-io log-out log-timing logging-format output-limit", "c",
     "command", Takes::Script, 0, false, "t"},
}};

const Runner* runner(std::string_view name) {
  for (const Runner& r : kRunners) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Whether `name` is one of the blank-separated names of `list`, or an abbreviation of one.
bool long_name_in(std::string_view name, std::string_view list) {
  if (name.empty()) return false;
  for (std::size_t from = 0; from < list.size();) {
    std::size_t end = list.find(' ', from);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(from, end - from).starts_with(name)) return true;
    from = end + 1;
  }
  return false;
}

bool is_option(const Word& w) { return w.text.size() >= 2 && w.text[0] == '-'; }

// What the options of a runner said.
struct Options {
  std::vector<const Word*> scripts;  // values of script options (attached ones as owned words)
  std::vector<Word> attached_scripts;
  std::optional<std::string> replace;  // xargs's replace string
};

// Reads the option word at `k` (and the value word after it, when it takes one); returns the
// index of the word after them.
std::size_t read_option(const Runner& r, const std::vector<Word>& words, std::size_t k,
                        Options& o) {
  const std::string& t = words[k].text;
  auto value_after = [&](std::string_view rest, bool script, bool replace) {
    if (!rest.empty()) {
      if (script) o.attached_scripts.push_back(Word{std::string(rest)});
      if (replace) o.replace = std::string(rest);
      return k + 1;
    }
    if (k + 1 < words.size()) {
      if (script) o.scripts.push_back(&words[k + 1]);
      if (replace) o.replace = words[k + 1].text;
    }
    return k + 2;
  };
  if (t.starts_with("--")) {
    const std::size_t eq = t.find('=');
    const std::string_view name =
        std::string_view(t).substr(2, eq == std::string::npos ? eq : eq - 2);
    const std::string_view rest =
        eq == std::string::npos ? std::string_view() : std::string_view(t).substr(eq + 1);
    const bool script = long_name_in(name, r.long_scripts);
    const bool replace = r.takes == Takes::Input && name == "replace";
    if (replace && eq == std::string::npos) o.replace = "{}";
    if (script || long_name_in(name, r.long_values)) {
      return eq == std::string::npos ? value_after("", script, replace)
                                     : value_after(rest, script, replace);
    }
    if (replace) o.replace = std::string(rest);
    return k + 1;
  }
  for (std::size_t j = 1; j < t.size(); ++j) {
    const char c = t[j];
    const std::string_view rest = std::string_view(t).substr(j + 1);
    const bool replace = r.takes == Takes::Input && (c == 'I' || c == 'i');
    if (r.short_scripts.find(c) != std::string_view::npos) return value_after(rest, true, false);
    if (r.short_values.find(c) != std::string_view::npos) return value_after(rest, false, replace);
    if (r.short_attached.find(c) != std::string_view::npos) {
      if (replace) o.replace = rest.empty() ? std::string("{}") : std::string(rest);
      return k + 1;
    }
  }
  return k + 1;
}

void run(std::vector<Word> words, std::size_t at, int depth, std::vector<CommandForm>& out);

// Each occurrence of `marker` in the words stands for text known only when the command runs.
void mark_unknown(std::vector<Word>& words, std::string_view marker) {
  for (Word& w : words) {
    const std::size_t at = w.text.find(marker);
    if (at != std::string::npos && (!w.unknown_at || at < *w.unknown_at)) w.unknown_at = at;
  }
}

// The command a runner runs: after its options and operands, or in the script of a script
// option.
void runner_command(const Runner& r, const std::vector<Word>& words, std::size_t at, int depth,
                    std::vector<CommandForm>& out) {
  Options o;
  std::size_t k = at + 1;
  if (r.takes == Takes::Script) {
    while (k < words.size()) {
      k = certain(words[k]) && is_option(words[k]) ? read_option(r, words, k, o) : k + 1;
    }
  } else {
    // A word that is not certain may be an option or the command: it is read as the command,
    // whose uncertainty every rule that could match then meets.
    // env reads a lone "-" as its -i.
    while (k < words.size() && certain(words[k]) &&
           (is_option(words[k]) || (r.name == "env" && words[k].text == "-"))) {
      if (words[k].text == "--") {
        ++k;
        break;
      }
      k = read_option(r, words, k, o);
    }
    for (int n = 0; n < r.operands && k < words.size(); ++n) {
      const std::string& t = words[k].text;
      const bool number = !t.empty() && std::all_of(t.begin(), t.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
      if (r.numeric_operand && !(certain(words[k]) && number)) break;
      ++k;
    }
    // A script option may also follow the operand (flock FILE -c SCRIPT).
    if (o.scripts.empty() && o.attached_scripts.empty() && k < words.size() && certain(words[k]) &&
        is_option(words[k])) {
      Options after;
      const std::size_t next = read_option(r, words, k, after);
      if (!after.scripts.empty() || !after.attached_scripts.empty()) {
        o = std::move(after);
        k = next;
      }
    }
  }
  for (const Word* w : o.scripts) script_word(*w, depth, out);
  for (const Word& w : o.attached_scripts) script_word(w, depth, out);
  if (!o.scripts.empty() || !o.attached_scripts.empty() || r.takes == Takes::Script) return;
  if (k >= words.size()) return;
  std::vector<Word> command(words.begin() + static_cast<std::ptrdiff_t>(k), words.end());
  if (r.takes == Takes::Input) {
    if (o.replace) {
      mark_unknown(command, *o.replace);
    } else {
      std::vector<Word> more = command;
      more.push_back(Word{"", 0});
      add(out, joined(more, 0));
    }
  }
  run(std::move(command), 0, depth, out);
}

// `find … -exec CMD … ;` (or `+`, and -execdir, -ok, -okdir): each command with "{}" standing
// for the names found.
void find_commands(const std::vector<Word>& words, std::size_t at, int depth,
                   std::vector<CommandForm>& out) {
  for (std::size_t k = at + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    std::vector<Word> command;
    for (++k;
         k < words.size() && !(certain(words[k]) && (words[k].text == ";" || words[k].text == "+"));
         ++k) {
      command.push_back(words[k]);
    }
    mark_unknown(command, "{}");
    run(std::move(command), 0, depth, out);
  }
}

// git's options that come before its subcommand, so that a rule naming the subcommand meets
// it: those that take the next word as their value, and those that stand alone.
bool git_option_with_value(std::string_view t) {
  constexpr std::array<std::string_view, 7> k = {
      "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};
  return std::find(k.begin(), k.end(), t) != k.end();
}

bool git_option_alone(std::string_view t) {
  constexpr std::array<std::string_view, 15> k = {"-P",
                                                  "-p",
                                                  "--no-pager",
                                                  "--paginate",
                                                  "--bare",
                                                  "--exec-path",
                                                  "--no-replace-objects",
                                                  "--literal-pathspecs",
                                                  "--glob-pathspecs",
                                                  "--noglob-pathspecs",
                                                  "--icase-pathspecs",
                                                  "--no-optional-locks",
                                                  "--no-lazy-fetch",
                                                  "--no-advice",
                                                  "--html-path"};
  if (std::find(k.begin(), k.end(), t) != k.end()) return true;
  // `--git-dir=…` and the like carry their value in the word.
  const std::size_t eq = t.find('=');
  return t.starts_with("--") && eq != std::string_view::npos &&
         (git_option_with_value(t.substr(0, eq)) || t.substr(0, eq) == "--exec-path");
}

void git_subcommand(const std::vector<Word>& words, std::size_t at, std::vector<CommandForm>& out) {
  std::size_t k = at + 1;
  while (k < words.size() && certain(words[k])) {
    const std::string& t = words[k].text;
    if (git_option_with_value(t)) {
      k += 2;
    } else if (git_option_alone(t)) {
      ++k;
    } else {
      break;
    }
  }
  if (k == at + 1) return;
  std::vector<Word> plain{Word{"git"}};
  plain.insert(plain.end(), words.begin() + static_cast<std::ptrdiff_t>(std::min(k, words.size())),
               words.end());
  add(out, joined(plain, 0));
}

// One command from `at` on: its form, the form by its name when it is given by path, and the
// commands it runs in turn.
void run(std::vector<Word> words, std::size_t at, int depth, std::vector<CommandForm>& out) {
  while (at < words.size() && certain(words[at]) && is_assignment(words[at])) ++at;
  if (at >= words.size()) return;
  add(out, joined(words, at));
  // The command word as the shell looks it up: a path also stands for the program it names.
  const Word& cmd = words[at];
  const std::string known = cmd.text.substr(0, cmd.unknown_at.value_or(cmd.text.size()));
  if (known.find('/') != std::string::npos) {
    std::vector<Word> by_name(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
    by_name[0].text = std::string(base_name(known));
    if (cmd.unknown_at) {
      by_name[0].unknown_at = by_name[0].text.size();
    }
    add(out, joined(by_name, 0));
  }
  if (!certain(cmd)) return;
  const std::string_view name = base_name(cmd.text);
  if (const Runner* r = runner(name)) return runner_command(*r, words, at, depth, out);
  if (name == "find") return find_commands(words, at, depth, out);
  if (name == "git") return git_subcommand(words, at, out);
  if (is_shell(name)) return shell_script(words, at, depth, out);
  if (name == "eval") {
    std::string script;
    for (std::size_t k = at + 1; k < words.size(); ++k) {
      if (!certain(words[k])) return add(out, {"", false});
      if (k > at + 1) script += ' ';
      script += words[k].text;
    }
    collect(script, depth + 1, out);
  }
}

void command(std::vector<Word> words, int depth, std::vector<CommandForm>& out) {
  std::size_t at = 0;
  // Reserved words that come before a command, and assignments.
  constexpr std::array<std::string_view, 12> kLead = {
      "{", "}", "!", "if", "then", "else", "elif", "do", "while", "until", "fi", "done"};
  while (at < words.size() && certain(words[at]) &&
         ((!words[at].quoted &&
           std::find(kLead.begin(), kLead.end(), words[at].text) != kLead.end()) ||
          is_assignment(words[at]))) {
    ++at;
  }
  run(std::move(words), at, depth, out);
}

void collect(std::string_view line, int depth, std::vector<CommandForm>& out) {
  if (depth > kMaxDepth) return add(out, {"", false});
  Lexed lexed = Lexer(line).run();
  if (lexed.broken) add(out, {"", false});
  for (auto& words : lexed.commands) command(std::move(words), depth, out);
  for (const auto& script : lexed.scripts) collect(script, depth + 1, out);
}

}  // namespace

std::vector<CommandForm> command_forms(std::string_view command_line) {
  std::vector<CommandForm> out;
  collect(command_line, 0, out);
  return out;
}

std::vector<std::string> simple_commands(std::string_view command_line) {
  return Lexer(command_line).run().sources;
}

}  // namespace vesk::permissions::shell_reading
