// Drafts fixed by the JSON grammar alone: the walker follows the generated text byte by byte
// and yields the run of bytes that is the only possible continuation (the rest of a literal,
// or of a required tool's name). compose_drafts turns those bytes into draft tokens and tops
// them up with n-gram drafts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

class GrammarWalker {
 public:
  struct Impl;
  explicit GrammarWalker(std::string tool_name = {});
  ~GrammarWalker();
  GrammarWalker(const GrammarWalker&) = delete;
  GrammarWalker& operator=(const GrammarWalker&) = delete;

  void feed(std::string_view text);
  // The forced bytes after the walker's text followed by `pending`, at most `budget` of them.
  std::string forced_after(std::string_view pending, int32_t budget) const;
  // Enabled, not rejected and inside a value.
  bool armed() const;
  bool enabled() const;
  // Switches the walker off for good once fewer than half of 32 or more drafts were accepted.
  void record(int32_t proposed, int32_t accepted);

 private:
  std::unique_ptr<Impl> impl_;
};

struct ComposedDrafts {
  std::vector<int32_t> tokens;
  int32_t grammar_count = 0;  // leading tokens that came from the walker
};

// The QETA_GRAMMAR_DRAFT switch: set, not empty and not exactly "0".
bool grammar_draft_enabled();

// At most k drafts: the walker's forced bytes (budget 32 bytes per draft) encoded, then, when
// asked, an n-gram continuation (match length 6, at least 3) of the history and those tokens.
ComposedDrafts compose_drafts(const GrammarWalker* walker, const Tokenizer& tokenizer,
                              std::string_view pending, const std::vector<int32_t>& history,
                              int32_t k, bool ngram_topup);

}  // namespace quon
