// Notes for the user from any part of the program (a refused sub-agent tool, a configuration
// file that did not parse, an MCP server that did not start): on standard error, one line each,
// or, while the full-screen session runs, queued for its transcript.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::util::notice {

// One line; in the full-screen session also on standard error when that is not the terminal.
void note(std::string_view line);
// As note, the first time this line is given in the process; later calls do nothing.
void note_once(std::string_view line);
// In a JSON run, the line as one {"type":"warning","content":...} object on standard output
// (a whole line in one write, like every other event); otherwise as note.
void event(std::string_view line);

// A mistake in a configuration file (its name, line and column where known), once per process:
// on standard error, and in the full-screen transcript also when it was noted before that
// session started (the screen covers what standard error had shown).
void config_note(std::string_view line);

// A configuration file that was dropped whole: its reader's error (file, line and column where
// known), noted as config_note notes it, saying that nothing in the file is in effect.
void config_fault(std::string_view error);

// A user's configuration file read by `read` (giving std::expected<T, std::string>): its value;
// the empty value when there is no such file, and also, reported through config_fault, when it
// cannot be read.
template <class T, class Read>
T read_config_file(const std::optional<std::filesystem::path>& path, Read read) {
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return T{};
  std::expected<T, std::string> value = read(*path);
  if (!value) {
    config_fault(value.error());
    return T{};
  }
  return std::move(*value);
}

void set_json_events(bool on);
// The full-screen session takes notes into its transcript from here on (true) or no longer.
void set_transcript(bool active);
// Every queued note, oldest first; the queue is left empty.
std::vector<std::string> drain();

}  // namespace vesk::util::notice
