// Notes for the user from any part of the program (a refused sub-agent tool, a configuration
// file that did not parse, an MCP server that did not start): on standard error, one line each,
// or, while the full-screen session runs, queued for its transcript.
#pragma once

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

// A configuration file that was dropped whole: its reader's error (file, line and column where
// known), once per process, on standard error (and in the full-screen transcript).
void config_fault(std::string_view error);

void set_json_events(bool on);
// The full-screen session takes notes into its transcript from here on (true) or no longer.
void set_transcript(bool active);
// Every queued note, oldest first; the queue is left empty.
std::vector<std::string> drain();

}  // namespace vesk::util::notice
