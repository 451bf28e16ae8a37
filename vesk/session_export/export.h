// `raziduvo export`: saved sessions and plain-text transcripts of ~/.vesk/sessions as a
// chat-format training set, train.jsonl and valid.jsonl in "_data-oldchats" of the test lane.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/provider/wire.h"
#include "vesk/util/error.h"

namespace vesk::raziduvo::ops::export_ {

// One conversation turn: (role, text).
using Pair = std::pair<std::string, std::string>;

// The output directory's name inside the test lane.
inline constexpr std::string_view kDataDir = "_data-oldchats";

// Writes both files from every source and returns (training count, validation count).
Result<std::pair<std::size_t, std::size_t>> run_export();

namespace scan {
// The direct entries of `dir` that are regular files ending in ".txt", ".toml", ".yaml" or
// ".json", in ascending path order; nothing for a directory that cannot be read.
std::vector<std::filesystem::path> session_files(const std::filesystem::path& dir);
}  // namespace scan

namespace line_for {
// A saved session when the session reader takes the file, else a transcript; none when it
// yields no conversation.
std::optional<std::string> line_for(const std::filesystem::path& path);
}  // namespace line_for

namespace flatten {
// The message's blocks as one text (text as is, "[tool_call {name}]", a tool result's text,
// "[image]"); none when that is empty or white space.
std::optional<Pair> flatten(const provider::ApiMessage& message);
}  // namespace flatten

namespace transcript {
namespace transcript_turns {
// The turns of a transcript: tag lines ("[USER]", "[ASSISTANT]", "[TOOL_CALL] tool=name")
// each opening a body that runs to a line "[END]" (or the end); a header up to the first
// "\n---\n" is skipped.
std::vector<Pair> turns(std::string_view text);
}  // namespace transcript_turns
namespace open_tag {
// The tag of "[TAG]..." (capital letters and '_' only), after trimming the line.
std::optional<std::string> open_tag(std::string_view line);
}  // namespace open_tag
}  // namespace transcript

namespace jsonl {
namespace from_pairs {
// {"messages":[{"content":..,"role":..},...]} in compact JSON; pairs with blank text are left
// out, and none remaining gives no line.
std::optional<std::string> from_pairs(const std::vector<Pair>& pairs);
}  // namespace from_pairs
namespace to_jsonl_line {
// The line of a saved conversation's messages.
std::optional<std::string> to_jsonl_line(const std::vector<provider::ApiMessage>& messages);
}  // namespace to_jsonl_line
}  // namespace jsonl

namespace split_train_valid {
// Every tenth line from the first to validation, the rest to training; a single line goes to
// both, and an empty training set takes a copy of the validation set.
std::pair<std::vector<std::string>, std::vector<std::string>> split_train_valid(
    const std::vector<std::string>& lines);
}  // namespace split_train_valid

namespace write_lines {
// The lines, each ended by "\n", written atomically; refuses an empty list.
Result<void> write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines);
}  // namespace write_lines

}  // namespace vesk::raziduvo::ops::export_
