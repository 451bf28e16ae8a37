// The teacher cache: the teacher's top-32 next-token log-probabilities for every scored position
// of every cached conversation, kept as NPY arrays in a directory or an .npz archive, with a
// JSONL file that finds a conversation's row by its messages.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

inline constexpr int TOP_K = 32;

struct TeacherCache {
  std::vector<int32_t> offsets;
  std::vector<int32_t> idx;
  std::vector<float> prob;
  std::vector<float> weight;
  std::unordered_map<std::string, int32_t> row_by_key;

  // A cache directory, or any other path taken as an .npz archive beside its "_meta.jsonl".
  void load(const std::string& path);
  // The row of the conversation, or -1.
  int32_t lookup(const json::Value& messages) const;
  static std::string messages_key(const json::Value& messages);
};

// Role, NUL, content, NUL for every message (string members only).
std::string teacher_cache_messages_key(const json::Value& messages);

// Adds the rows of the meta file (for an ".npz" path, its "_meta.jsonl" sidecar) to the cache.
void teacher_cache_load_meta(TeacherCache& cache, const std::string& path);

// One line of the meta file, newline included: {"row": r, "messages": [{"role": ..., ...}]}.
std::string teacher_cache_meta_line(int32_t row, const json::Value& messages);

}  // namespace quon
