// The command rewrites: pure text functions.
#include "vesk/tool/shell/rewrites.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vesk::tool::bash {
namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

namespace grep_fix {

std::vector<std::string> split_pipe_aware(std::string_view command) {
  std::vector<std::string> out;
  std::string cur;
  bool single = false, dbl = false, escape = false;
  for (char c : command) {
    if (escape) {
      cur += c;
      escape = false;
    } else if (c == '\\' && !single) {
      cur += c;
      escape = true;
    } else if (c == '"' && !single) {
      cur += c;
      dbl = !dbl;
    } else if (c == '\'' && !dbl) {
      cur += c;
      single = !single;
    } else if (c == '|' && !single && !dbl) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

bool is_grep_needing_e(std::string_view t) {
  if (t.size() < 5) return false;
  if (!t.starts_with("grep") || (t[4] != ' ' && t[4] != '\t')) return false;
  if (grep_fix_parse::has_flag_letter(t, 'E') || grep_fix_parse::has_flag_letter(t, 'P')) {
    return false;
  }
  return grep_fix_parse::pattern_has_pipe(t);
}

std::optional<std::string> fix_grep_alternation(std::string_view command) {
  if (command.find("grep") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> segments = split_pipe_aware(command);
  bool changed = false;
  for (auto& seg : segments) {
    if (is_grep_needing_e(trim(seg))) {
      seg = grep_fix_parse::inject_e_flag(seg);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '|';
    out += segments[i];
  }
  return out;
}

}  // namespace grep_fix

namespace grep_fix_parse {

bool has_flag_letter(std::string_view segment, char letter) {
  std::size_t i = 0;
  while (i < segment.size()) {
    const auto b = segment.find_first_not_of(kBlank, i);
    if (b == std::string_view::npos) break;
    auto e = segment.find_first_of(kBlank, b);
    if (e == std::string_view::npos) e = segment.size();
    const std::string_view word = segment.substr(b, e - b);
    if (word.starts_with('-') && !word.starts_with("--") &&
        word.find(letter) != std::string_view::npos) {
      return true;
    }
    i = e;
  }
  return false;
}

bool pattern_has_pipe(std::string_view segment) {
  bool single = false, dbl = false, escape = false;
  for (char c : segment) {
    if (escape) {
      escape = false;
    } else if (c == '\\' && !single) {
      escape = true;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '|' && (single || dbl)) {
      return true;
    }
  }
  return false;
}

std::string inject_e_flag(std::string_view segment) {
  const auto at = segment.find("grep ");
  if (at == std::string_view::npos) return std::string(segment);
  std::string out(segment.substr(0, at + 4));
  out += " -E";
  out += segment.substr(at + 4);
  return out;
}

}  // namespace grep_fix_parse

namespace head_fix {
namespace {

const RE2& HEAD_BARE_COUNT() {
  static const RE2 re(R"((?i)\bhead +([0-9]+)\b)");
  if (!re.ok()) {
    std::fputs("head_fix regex\n", stderr);
    std::abort();
  }
  return re;
}

}  // namespace

std::optional<std::string> fix_head_line_count(std::string_view command) {
  if (command.find("head") == std::string_view::npos) return std::nullopt;
  std::string out(command);
  RE2::GlobalReplace(&out, HEAD_BARE_COUNT(), R"(head -n \1)");
  if (out == command) return std::nullopt;
  return out;
}

}  // namespace head_fix

namespace python_fix {

std::optional<std::string> fix_python_invocation(std::string_view command) {
  if (command.find("python3") == std::string_view::npos) return std::nullopt;
  struct Form {
    std::string_view text;
    bool dash;  // "- " becomes "-c "; otherwise "-a" becomes "-c"
  };
  constexpr std::array<Form, 5> kForms = {{{"python3 - ", true},
                                           {"python3  -  ", true},
                                           {"python3   -   ", true},
                                           {"python3 -a ", false},
                                           {"python3 -a  ", false}}};
  std::string out(command);
  bool any = false;
  for (const Form& f : kForms) {
    for (char quote : {'\'', '"'}) {
      const std::string pattern = std::string(f.text) + quote;
      if (out.find(pattern) == std::string::npos) continue;
      std::string fixed = pattern;
      if (f.dash) {
        fixed.replace(fixed.find("- "), 2, "-c ");
      } else {
        fixed.replace(fixed.find("-a"), 2, "-c");
      }
      out = replace_all(std::move(out), pattern, fixed);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace python_fix

std::string rewrite_command(std::string_view command) {
  std::string cmd(command);
  if (auto r = grep_fix::fix_grep_alternation(cmd)) cmd = std::move(*r);
  if (auto r = head_fix::fix_head_line_count(cmd)) cmd = std::move(*r);
  if (auto r = python_fix::fix_python_invocation(cmd)) cmd = std::move(*r);
  return cmd;
}

}  // namespace vesk::tool::bash
