// The permission question of line mode and its reply slot.
#include "vesk/permissions/prompt.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

namespace vesk::permissions::prompt {
namespace {

std::mutex slot_mutex;
std::optional<rt::Sender<PromptChoice>> PERM_REPLY_TX;
std::chrono::steady_clock::time_point asked_at;  // when the parked question was printed
std::atomic<bool> reader_owns{false};

std::string field_or_mark(const nlohmann::json& input, std::initializer_list<const char*> keys) {
  if (input.is_object()) {
    for (const char* key : keys) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return "?";
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

void print_question(std::string_view tool_name, const nlohmann::json& input) {
  // On a line of its own, below the call line that the display printed (and cut) before it;
  // a raw terminal needs the carriage return for every line of a command as well.
  const std::string_view nl = reader_owns.load() ? "\r\n" : "\n";
  std::string summary = format_summary(tool_name, input);
  if (nl.size() == 2) {
    std::string raw;
    for (const char c : summary) c == '\n' ? raw.append(nl) : raw.append(1, c);
    summary = std::move(raw);
  }
  const std::string q = fmt::format("{}\x1b[33m! Allow {}? [y/n/a(lways)] \x1b[0m", nl, summary);
  std::fwrite(q.data(), 1, q.size(), stdout);
  std::fflush(stdout);
}

char letter(PromptChoice c) {
  switch (c) {
    case PromptChoice::AllowOnce:
      return 'y';
    case PromptChoice::AllowAlways:
      return 'a';
    case PromptChoice::Deny:
      return 'n';
  }
  return 'n';
}

// The files a unified diff touches, in the order it names them: the new name of each file,
// the old one for a file it deletes.
std::vector<std::string> patch_files(std::string_view patch) {
  std::vector<std::string> out;
  std::string old_name;
  auto name_of = [](std::string_view rest) {
    rest = rest.substr(0, rest.find('\t'));
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
    if (rest.starts_with("a/") || rest.starts_with("b/")) rest.remove_prefix(2);
    return std::string(rest);
  };
  for (std::size_t at = 0; at < patch.size();) {
    std::size_t end = patch.find('\n', at);
    if (end == std::string_view::npos) end = patch.size();
    const std::string_view line = patch.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("--- ")) {
      old_name = name_of(line.substr(4));
    } else if (line.starts_with("+++ ")) {
      std::string name = name_of(line.substr(4));
      if (name == "/dev/null") name = old_name;
      if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) {
        out.push_back(std::move(name));
      }
    }
  }
  return out;
}

// Tools that change or read one file named by their input: the question names the file, since
// "Allow edit?" alone says nothing about what is about to change.
std::optional<std::string> file_tool_path(std::string_view tool_name, const nlohmann::json& input) {
  if (tool_name == "multi_edit" && input.is_object() && !input.contains("path") &&
      !input.contains("file_path")) {
    // The file may be named inside the hunks instead.
    if (auto e = input.find("edits"); e != input.end() && e->is_array() && !e->empty()) {
      return field_or_mark(e->front(), {"path", "file_path"});
    }
  }
  for (std::string_view t : {"write", "edit", "multi_edit", "read"}) {
    if (tool_name == t) return field_or_mark(input, {"path", "file_path"});
  }
  if (tool_name == "notebook_edit") return field_or_mark(input, {"notebook_path", "path"});
  if (tool_name == "lsp_rename") return field_or_mark(input, {"file_path", "path"});
  // Tools whose file is optional name it when they were given one.
  if (tool_name.starts_with("lsp_") || tool_name == "list" || tool_name == "image_view") {
    const std::string path = field_or_mark(input, {"file_path", "path"});
    if (path != "?") return path;
    return std::nullopt;
  }
  if (tool_name == "apply_patch") {
    const std::string patch = field_or_mark(input, {"patch"});
    const std::vector<std::string> files = patch_files(patch);
    return files.empty() ? std::string("?") : fmt::format("{}", fmt::join(files, ", "));
  }
  return std::nullopt;
}

// Control characters shown as what they are ("^M", "^["): a carriage return or an escape
// sequence in a command would otherwise redraw the question over the part it hides. Line
// breaks stay, as the question shows each line of a command on its own.
std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || (c >= 0x20 && c != 0x7f)) {
      out += ch;
    } else {
      out += '^';
      out += static_cast<char>(c ^ 0x40);
    }
  }
  return out;
}

}  // namespace

std::string format_summary(std::string_view tool_name, const nlohmann::json& input) {
  if (tool_name == "bash")
    return visible(fmt::format("bash({})", field_or_mark(input, {"command"})));
  if (auto path = file_tool_path(tool_name, input)) {
    return visible(fmt::format("{}({})", tool_name, *path));
  }
  return std::string(tool_name);
}

std::string format_summary_pub(std::string_view tool_name, const nlohmann::json& input) {
  return format_summary(tool_name, input);
}

PromptChoice prompt_user_permission(std::string_view tool_name, const nlohmann::json& input) {
  print_question(tool_name, input);
  std::string line;
  if (!std::getline(std::cin, line)) return PromptChoice::Deny;
  const std::string_view a = trim(line);
  if (a == "y" || a == "Y" || a == "yes") return PromptChoice::AllowOnce;
  if (a == "a" || a == "A" || a == "always") return PromptChoice::AllowAlways;
  return PromptChoice::Deny;
}

void install_perm_reply(std::string_view tool_name, const nlohmann::json& input,
                        rt::Sender<PromptChoice> reply) {
  print_question(tool_name, input);
  std::lock_guard lock(slot_mutex);
  // Dropping the old sender closes its channel: that question is answered "no".
  PERM_REPLY_TX = std::move(reply);
  asked_at = std::chrono::steady_clock::now();
}

namespace {
bool route_choice(std::optional<PromptChoice> choice, std::chrono::milliseconds guard) {
  if (!choice) return false;
  // The input thread must never stall on a key: a busy slot means the key is ordinary input.
  std::unique_lock lock(slot_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!PERM_REPLY_TX) return false;
  if (guard.count() > 0 && std::chrono::steady_clock::now() - asked_at < guard) return false;
  rt::Sender<PromptChoice> tx = std::move(*PERM_REPLY_TX);
  PERM_REPLY_TX.reset();
  const std::string echo = std::string(1, letter(*choice)) + (reader_owns.load() ? "\r\n" : "\n");
  std::fwrite(echo.data(), 1, echo.size(), stdout);
  std::fflush(stdout);
  (void)tx.send(*choice);
  return true;
}
}  // namespace

bool route_choice_to_perm(std::optional<PromptChoice> choice) {
  return route_choice(choice, std::chrono::milliseconds(0));
}

bool route_typed_choice_to_perm(std::optional<PromptChoice> choice) {
  return route_choice(choice, kAnswerGuard);
}

bool route_typed_text_to_perm(std::string_view text) {
  return route_choice(parse_choice(trim(text)), kAnswerGuard);
}

void set_reader_owns_stdin(bool owns) { reader_owns.store(owns); }
bool reader_owns_stdin() { return reader_owns.load(); }

std::optional<PromptChoice> choice_for_key(char32_t key) {
  switch (key) {
    case U'y':
    case U'Y':
      return PromptChoice::AllowOnce;
    case U'a':
    case U'A':
      return PromptChoice::AllowAlways;
    case U'n':
    case U'N':
      return PromptChoice::Deny;
    default:
      return std::nullopt;
  }
}

std::optional<PromptChoice> parse_choice(std::string_view t) {
  if (t.size() == 1) return choice_for_key(static_cast<unsigned char>(t[0]));
  for (std::string_view y : {"yes", "Yes", "YES"}) {
    if (t == y) return PromptChoice::AllowOnce;
  }
  for (std::string_view a : {"always", "Always", "ALWAYS"}) {
    if (t == a) return PromptChoice::AllowAlways;
  }
  for (std::string_view n : {"no", "No", "NO"}) {
    if (t == n) return PromptChoice::Deny;
  }
  return std::nullopt;
}

bool route_text_to_perm(std::string_view text) {
  return route_choice_to_perm(parse_choice(trim(text)));
}

bool route_char_to_perm(char32_t key) { return route_choice_to_perm(choice_for_key(key)); }

bool answer_perm_reply(std::string_view text) { return route_text_to_perm(text); }

std::mutex& perm_reply_mutex() { return slot_mutex; }

bool perm_reply_pending() {
  std::lock_guard lock(slot_mutex);
  return PERM_REPLY_TX.has_value();
}

void withdraw_perm_reply() {
  std::lock_guard lock(slot_mutex);
  PERM_REPLY_TX.reset();
}

}  // namespace vesk::permissions::prompt
