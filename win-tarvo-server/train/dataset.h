// The chat JSONL training dataset: each line rendered with the model's chat template, tokenized,
// cut to a length limit and given a loss mask over the assistant turns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/api/chat_format.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"
#include "win-tarvo-server/train/teacher_cache.h"

namespace quon {

struct TrainExample {
  std::vector<int32_t> tokens;
  std::vector<uint8_t> loss_mask;  // entry t: token t + 1 belongs to an assistant turn
  int32_t teacher_row = -1;
};

struct ChatJsonlDataset {
  std::vector<TrainExample> examples;

  void load(const std::string& path, const Tokenizer& tokenizer, const ChatFormat& format,
            const std::string& generation_prompt, int max_tokens,
            const TeacherCache* teacher_cache);
  TrainExample make_example(const json::Value& messages, const json::Value& tools,
                            const Tokenizer& tokenizer, const ChatFormat& format,
                            const std::string& generation_prompt, int max_tokens) const;
};

// Marks, for every assistant message, the tokens from the end of the conversation before it up
// to the end of that message (its content and end marker). The mask is already sized to
// token_count - 1 and zeroed; entries are only set.
void dataset_mark_assistant_mask(const json::Value& messages, const json::Value& tools,
                                 const Tokenizer& tokenizer, const ChatFormat& format,
                                 const std::string& generation_prompt, uint64_t token_count,
                                 std::vector<uint8_t>& loss_mask);

}  // namespace quon
