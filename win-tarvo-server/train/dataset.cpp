// Loading chat JSONL files into training examples, and the assistant mask.
#include "win-tarvo-server/train/dataset.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "win-tarvo-server/api/chat_template.h"

namespace quon {
namespace {

// Turns JSON lines into token ids with a mask over the assistant turns. load reads the lines,
// make_example renders and cuts one conversation, and dataset_mark_assistant_mask renders prefixes
// of that conversation again to find where each assistant message begins and ends. The mask
// compares token positions between renders, so all of them must use the same tools, tokenizer and
// format.
std::vector<int32_t> render_tokens(const json::Value& messages, const json::Value& tools,
                                   const Tokenizer& tokenizer, const ChatFormat& format,
                                   const std::string& generation_prompt) {
  return tokenizer.encode(
      apply_chat_template(messages, tools, generation_prompt, "auto", "", format));
}

// The count must not exceed the number of messages; 0 gives an empty conversation.
json::Value first_messages(const json::Value& messages, size_t count) {
  json::Value out;
  out.type = json::Type::Array;
  out.arr.assign(messages.arr.begin(), messages.arr.begin() + static_cast<ptrdiff_t>(count));
  return out;
}

}  // namespace

// Renders the conversation once in full and twice more for each assistant message, so the cost
// grows with the number of turns.
void dataset_mark_assistant_mask(const json::Value& messages, const json::Value& tools,
                                 const Tokenizer& tokenizer, const ChatFormat& format,
                                 const std::string& generation_prompt, uint64_t token_count,
                                 std::vector<uint8_t>& loss_mask) {
  const size_t count = messages.is_array()    ? messages.arr.size()
                       : messages.is_object() ? messages.obj.size()
                                              : 0;
  if (!messages.is_array()) return;  // an object's members read as null messages: no turns
  // The tokens of the whole conversation, against which each prefix is laid.
  const std::vector<int32_t> full =
      render_tokens(messages, tools, tokenizer, format, generation_prompt);
  for (size_t i = 0; i < count; ++i) {
    const json::Value& role = messages.arr[i]["role"];
    if (!role.is_string() || role.str != "assistant") continue;
    // Before the turn: the history with the generation prompt, whose header opens the turn.
    const std::vector<int32_t> before =
        render_tokens(first_messages(messages, i), tools, tokenizer, format, generation_prompt);
    // The turn ends with its own end marker: the history through it, without a generation prompt.
    const uint64_t end =
        render_tokens(first_messages(messages, i + 1), tools, tokenizer, format, "").size();
    // Where history renders leave part of the generation prompt out, the turn starts at the
    // first token that differs.
    uint64_t start = 0;
    while (start < before.size() && start < full.size() && before[start] == full[start]) ++start;
    // The end is measured on the uncut conversation, so it is capped at the tokens kept. A turn
    // wholly beyond the cut leaves the loop nothing to do.
    const uint64_t stop = std::min(end, token_count);
    // Entry k - 1 stands for token k: a turn covering tokens 10 to 15 sets entries 9 to 14. Token
    // 0 has no entry, and starting at 1 keeps k - 1 from wrapping around.
    for (uint64_t k = std::max<uint64_t>(start, 1); k < stop; ++k) {
      if (k - 1 < loss_mask.size()) loss_mask[k - 1] = 1;
    }
  }
}

TrainExample ChatJsonlDataset::make_example(const json::Value& messages, const json::Value& tools,
                                            const Tokenizer& tokenizer, const ChatFormat& format,
                                            const std::string& generation_prompt,
                                            int max_tokens) const {
  TrainExample ex;
  // The empty example returned here has no tokens, which makes load drop the line.
  if (!messages.is_array() || messages.arr.empty()) return ex;
  ex.tokens = render_tokens(messages, tools, tokenizer, format, generation_prompt);
  if (max_tokens < static_cast<int>(ex.tokens.size())) {
    // A negative limit counts as 0.
    ex.tokens.resize(static_cast<size_t>(std::max(max_tokens, 0)));
  }
  if (ex.tokens.size() >= 2) {
    // The last token has no successor, so the mask is one shorter than the tokens.
    ex.loss_mask.assign(ex.tokens.size() - 1, 0);
    dataset_mark_assistant_mask(messages, tools, tokenizer, format, generation_prompt,
                                ex.tokens.size(), ex.loss_mask);
  }
  return ex;
}

void ChatJsonlDataset::load(const std::string& path, const Tokenizer& tokenizer,
                            const ChatFormat& format, const std::string& generation_prompt,
                            int max_tokens, const TeacherCache* teacher_cache) {
  // Cleared before the file is opened, so a failed open leaves no examples. A line that fails to
  // parse throws and leaves the examples read before it.
  examples.clear();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open dataset: " + path);
  int matched = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const json::Value v = json::parse(line);
    const json::Value* convo = &v;
    // A line is either an object holding messages or the conversation itself. An object without
    // messages is passed on whole and yields no example.
    if (v.is_object() && v.obj.count("messages") != 0) convo = &v["messages"];
    const json::Value& tools = v["tools"];
    TrainExample ex = make_example(*convo, tools, tokenizer, format, generation_prompt, max_tokens);
    if (ex.tokens.size() < 2) continue;
    if (teacher_cache != nullptr) {
      // The lookup sees the whole conversation, even when its tokens were cut; a negative row
      // means no match.
      ex.teacher_row = teacher_cache->lookup(*convo);
      if (ex.teacher_row >= 0) ++matched;
    }
    examples.push_back(std::move(ex));
  }
  if (teacher_cache != nullptr) {
    // The total counts the examples kept, not the lines read.
    std::fprintf(stderr, "[mlx-tarvo-train] dataset KD match: %d / %zu rows\n", matched,
                 examples.size());
  }
}

}  // namespace quon
