// The memory store on disk: the four directories under the root, notes, recall and ranking,
// captured turns and compactions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::memory {

namespace paths {
std::filesystem::path notes_dir(const std::filesystem::path& root);
std::filesystem::path turns_dir(const std::filesystem::path& root);
std::filesystem::path compactions_dir(const std::filesystem::path& root);
std::filesystem::path backends_dir(const std::filesystem::path& root);
// notes, turns, compactions, backends, in that order, with missing parents; the first error.
std::expected<void, std::error_code> ensure_dirs(const std::filesystem::path& root);
}  // namespace paths

struct Note {
  std::string id;
  std::string scope;
  std::vector<std::string> tags;
  std::string created;
  std::string body;
  bool operator==(const Note&) const = default;

  // The read error of the file; malformed content gives a note with every field empty.
  static std::expected<Note, std::error_code> read(const std::filesystem::path& path);
  // <dir>/<id>.toml replaced whole; the directory is not created.
  std::expected<void, std::error_code> write(const std::filesystem::path& dir) const;
  // Fails only on text that is not UTF-8.
  std::expected<std::string, std::string> to_toml() const;
};

struct MemoryHit {
  std::string id;
  std::string body;
  std::string scope;
  std::uint32_t score = 0;
  bool operator==(const MemoryHit&) const = default;
};

namespace recall {
// explicit_note 100, manifest_route 90, project 80, global 50, anything else 40.
std::uint32_t scope_weight(std::string_view scope);
// Every readable note of <root>/notes, by weight, equal weights in listing order.
std::vector<MemoryHit> recall(const std::filesystem::path& root);
// Plus 10 per query word found in "<id> <scope> <body>" (lower-cased); hits without a match
// dropped; a query of no words changes nothing.
std::vector<MemoryHit> rank_for_query(std::vector<MemoryHit> hits, std::string_view query);
}  // namespace recall

namespace privacy {
// The home directory's path replaced by "~".
std::string redact(std::string_view text);
}  // namespace privacy

namespace capture {
// The turn file's text.
std::string turn_text(std::string_view session_id, std::uint64_t n, std::string_view body);
// Writes <dir>/<session>-<n>.toml with the redacted text. A turn file never replaces an earlier
// one: when that name is taken (a resumed session, a second engine), the turn takes the next
// free number. Returns the number used. The directory is not created.
std::expected<std::uint64_t, std::error_code> capture_turn(const std::filesystem::path& dir,
                                                           std::string_view session_id,
                                                           std::uint64_t n, std::string_view text);
}  // namespace capture

namespace compact {
std::string compaction_text(std::uint64_t stamp, std::string_view summary,
                            const std::vector<std::string>& consumed);
std::expected<std::filesystem::path, std::error_code> write_compaction(
    const std::filesystem::path& dir, std::uint64_t stamp, std::string_view summary,
    const std::vector<std::string>& consumed);
// The turn-file names listed in the `consumed` arrays of every readable compaction.
std::set<std::string> distilled_filenames(const std::filesystem::path& dir);
}  // namespace compact

// The entries of a memory directory a reader looks at: leftover temporary files of an
// interrupted write are skipped.
std::vector<std::filesystem::path> list_entries(const std::filesystem::path& dir, bool& ok);

}  // namespace vesk::memory
