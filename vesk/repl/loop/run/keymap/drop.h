// A dropped file, decided without touching the session: an image to attach, a text file's
// prompt, or the toast of a file that could not be read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::repl::loop::run::keymap::drop {

inline constexpr std::string_view kImagePrompt = "Analyze this image and describe what it shows.";

struct Image {
  std::string path;
  std::string prompt;
  friend bool operator==(const Image&, const Image&) = default;
};
struct Text {
  std::string prompt;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Unreadable {
  std::string toast;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
using Outcome = std::variant<Image, Text, Unreadable>;

// The prompt that carries a dropped text file.
std::string file_prompt(std::string_view shown_path, std::string_view content);

// Absent when `p` does not exist or is a directory. Anything else is a dropped file: its
// content is read through the file tools' bounded reader, so a huge file, a device or a FIFO
// gives the refusal toast instead of blocking or filling memory.
std::optional<Outcome> examine_path(const std::filesystem::path& p);

// The pasted text as a path (normalize_pasted_path), then examine_path.
std::optional<Outcome> examine_text(std::string_view text);

}  // namespace vesk::repl::loop::run::keymap::drop
