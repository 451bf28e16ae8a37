// The shell's own word rules, as far as a deny rule needs them: quotes and backslashes removed,
// operators and redirections split off, expansions marked as the point where certainty ends.
#include "vesk/permissions/shell_reading.h"

#include <algorithm>
#include <array>
#include <optional>

#include "vesk/sandbox/policy.h"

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
    if (k >= words.size()) return;
    if (!certain(words[k])) return add(out, {"", false});
    return collect(words[k].text, depth + 1, out);
  }
  if (k >= words.size()) add(out, {"", false});
}

void command(std::vector<Word> words, int depth, std::vector<CommandForm>& out) {
  std::size_t at = 0;
  // Reserved words that come before a command, assignments and wrappers with their options.
  for (bool changed = true; changed && at < words.size();) {
    changed = false;
    const Word& w = words[at];
    if (!certain(w)) break;
    constexpr std::array<std::string_view, 12> kLead = {
        "{", "}", "!", "if", "then", "else", "elif", "do", "while", "until", "fi", "done"};
    if (!w.quoted && std::find(kLead.begin(), kLead.end(), w.text) != kLead.end()) {
      ++at;
      changed = true;
      continue;
    }
    if (is_assignment(w)) {
      ++at;
      changed = true;
      continue;
    }
    const std::string_view name = base_name(w.text);
    if (sandbox::classifier::is_wrapper(name)) {
      const std::string wrapper(name);
      ++at;
      while (at < words.size() && certain(words[at]) && words[at].text.size() >= 2 &&
             words[at].text[0] == '-') {
        const std::string opt = words[at++].text;
        if (opt == "--") break;
        if (sandbox::classifier::wrapper_takes_value(wrapper, opt)) ++at;
      }
      changed = true;
    }
  }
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

}  // namespace vesk::permissions::shell_reading
