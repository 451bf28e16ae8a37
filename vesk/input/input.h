// Sorting one submitted line into a slash command, a "!" shell command or a prompt, and telling
// an image file name apart. Pure functions; no front end calls them yet.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk::input {

namespace slash {

struct Help {};
struct Clear {};
struct Exit {};
struct Named {
  std::string name;  // lower case
};
using SlashCommand = std::variant<Help, Clear, Exit, Named>;

// (name, args) of a line that, trimmed, starts with "/": the name runs to the first white-space
// character, the args are the rest trimmed.
std::optional<std::pair<std::string, std::string>> parse(std::string_view line);
SlashCommand classify(std::string_view name);

}  // namespace slash

namespace bash {

bool is_bash_command(std::string_view line);
// The text after the leading "!", trimmed; absent when the line does not start with "!".
std::optional<std::string> strip_bang(std::string_view line);
// {"name":"bash","input":{"command":command}}
nlohmann::json bash_tool_call(std::string_view command);

}  // namespace bash

namespace text {

// The last extension (or the whole trimmed text) is png, jpg, jpeg, gif or webp, any case.
bool is_image_path(std::string_view text);
std::string text_prompt(std::string_view text);

}  // namespace text

namespace pipeline {

struct Slash {
  std::string name;
  std::string args;
};
struct Bang {
  std::string command;
};
struct PlainText {
  std::string text;
};
using InputKind = std::variant<Slash, Bang, PlainText>;

// Absent for a line of white space only.
std::optional<InputKind> classify(std::string_view line);

}  // namespace pipeline

}  // namespace vesk::input
