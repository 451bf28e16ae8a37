#include "vesk/repl/loop/run/keymap/drop.h"

#include <fmt/format.h>

#include <system_error>

#include "vesk/repl/loop/run/keymap/file_type.h"
#include "vesk/repl/loop/run/keymap/path_normalize.h"
#include "vesk/tool/files/files.h"

namespace vesk::repl::loop::run::keymap::drop {

std::string file_prompt(std::string_view shown_path, std::string_view content) {
  return fmt::format(
      "I have dropped the file `{}` into the chat. Its content is:\n\n```\n{}\n```\n\n"
      "Please acknowledge this file and help me with any questions I have about it.",
      shown_path, content);
}

std::optional<Outcome> examine_path(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  const std::string shown = p.string();
  // Only a regular file may become an image; a FIFO or a device named like one goes to the
  // bounded reader below, which refuses it without blocking.
  if (std::filesystem::is_regular_file(st) && file_type::is_image_file(p)) {
    return Image{shown, std::string(kImagePrompt)};
  }
  auto content = tool::files::read_text_file(p);
  if (!content) return Unreadable{fmt::format("Cannot read dropped file: {}", content.error())};
  return Text{file_prompt(shown, *content)};
}

std::optional<Outcome> examine_text(std::string_view text) {
  auto p = path_normalize::normalize_pasted_path(text);
  if (!p) return std::nullopt;
  return examine_path(*p);
}

}  // namespace vesk::repl::loop::run::keymap::drop
