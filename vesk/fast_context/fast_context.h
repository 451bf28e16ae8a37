// The code-context probe of `--context`: the lines of the working directory that mention the
// query's words, through the search service and the project's ignore rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fast_context {

inline constexpr std::uint64_t kLimit = 20;
// Words of this many bytes or fewer say too little to search for.
inline constexpr std::size_t kMaxShortWord = 3;

struct ContextHit {
  std::string path;
  std::uint64_t line = 0;
  std::string text;
  bool operator==(const ContextHit&) const = default;
};

// The query split on Unicode white space, words longer than 3 bytes, fully lower-cased.
std::vector<std::string> words(std::string_view query);

// The hits of the words joined with "|", case-insensitive, outside ignored files and the files
// `leave_out` names, at most `limit` of them. No word: no search and no hit.
std::vector<ContextHit> probe(
    std::string_view query, const std::filesystem::path& workdir, std::uint64_t limit,
    const std::function<bool(const std::filesystem::path&)>& leave_out = nullptr);

// "Fast context results for: {}\n\n" and "{}:{}  {}\n" per hit.
std::string render(std::string_view query, const std::vector<ContextHit>& hits);

}  // namespace vesk::fast_context
