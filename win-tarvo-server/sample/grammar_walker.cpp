/*
 * Runs generated text through a JSON scanner, finds the bytes that admit no alternative, and turns
 * them into draft tokens. Feeding text moves the stored scanner, while looking ahead works on a
 * copy, so a guess that is later refused leaves no trace. Draft composition puts the forced tokens
 * first and fills the remaining room with n-gram drafts. Acceptance counts reported back can
 * switch the walker off, after which composition has n-gram drafts alone.
 */
#include "win-tarvo-server/sample/grammar_walker.h"

#include <cstdlib>
#include <cstring>

#include "win-tarvo-server/sample/draft_verify.h"
#include "win-tarvo-server/sample/response_format.h"
#include "win-tarvo-server/sample/tool_gate.h"

namespace quon {

struct GrammarWalker::Impl {
  jg::Scanner scanner;
  bool enabled = true;
  std::string text;
  std::string tool_name;
  int32_t drafts_proposed = 0;
  int32_t drafts_accepted = 0;

  // The empty stack matters: after a colon the scanner also waits in kValue, but with the object
  // still on the stack.
  bool idle() const { return scanner.state == jg::Scanner::kValue && scanner.stack.empty(); }
  bool finished() const { return scanner.state == jg::Scanner::kDone && scanner.stack.empty(); }
  // A top-level number has no closing byte: "12" may be over or may go on, so nothing after it is
  // forced.
  bool open_top_number() const {
    return scanner.state == jg::Scanner::kNumber && scanner.stack.empty() &&
           scanner.number_complete();
  }
  bool armed() const { return enabled && scanner.ok && !idle(); }

  void feed_byte(unsigned char b) {
    text.push_back(static_cast<char>(b));
    if (!enabled) return;
    // The byte is tried on a copy because a scanner that has refused one byte ignores all later
    // ones.
    jg::Scanner copy = scanner;
    copy.feed(b);
    if (copy.ok) {
      scanner = copy;
      return;
    }
    // Bytes outside any value (prose, markup) leave an idle walker as it is; inside a value
    // they abandon it, and the byte may open the next one.
    if (idle() || !scanner.ok) return;
    // In "{[" the bracket cannot follow the brace, so a fresh scanner takes it as the start of an
    // array. A second value after a finished one gets in the same way.
    scanner = jg::Scanner{};
    copy = scanner;
    copy.feed(b);
    if (copy.ok) scanner = copy;
  }

  bool byte_ok(unsigned char b) const {
    jg::Scanner copy = scanner;
    copy.feed(b);
    if (!copy.ok) return false;
    if (tool_name.empty()) return true;
    // The whole text is copied for each byte tried, so the scanner's cheaper check comes first.
    std::string candidate = text;
    candidate.push_back(static_cast<char>(b));
    return name_field_ok(candidate, tool_name);
  }
};

GrammarWalker::GrammarWalker(std::string tool_name) : impl_(std::make_unique<Impl>()) {
  impl_->tool_name = std::move(tool_name);
}

GrammarWalker::~GrammarWalker() = default;

void GrammarWalker::feed(std::string_view text) {
  for (char c : text) impl_->feed_byte(static_cast<unsigned char>(c));
}

std::string GrammarWalker::forced_after(std::string_view pending, int32_t budget) const {
  if (!impl_->enabled) return {};
  Impl copy = *impl_;
  for (char c : pending) copy.feed_byte(static_cast<unsigned char>(c));
  if (!copy.armed() || budget < 1) return {};
  std::string out;
  for (;;) {
    // The value may end here, and an ending is not a byte the loop below could count as an
    // alternative.
    if (copy.finished() || copy.open_top_number()) break;
    int passing = -1;
    bool several = false;
    // Two passing bytes are enough to stop the search. After "[t" only r, then u, then e pass;
    // after the e, whitespace, a comma or a bracket would all do, so the run is "rue".
    for (int b = 1; b <= 255; ++b) {
      if (!copy.byte_ok(static_cast<unsigned char>(b))) continue;
      if (passing >= 0) {
        several = true;
        break;
      }
      passing = b;
    }
    if (passing < 0 || several) break;
    copy.feed_byte(static_cast<unsigned char>(passing));
    out.push_back(static_cast<char>(passing));
    if (static_cast<int32_t>(out.size()) >= budget) break;
  }
  return out;
}

bool GrammarWalker::armed() const { return impl_->armed(); }

bool GrammarWalker::enabled() const { return impl_->enabled; }

void GrammarWalker::record(int32_t proposed, int32_t accepted) {
  impl_->drafts_proposed += proposed;
  impl_->drafts_accepted += accepted;
  // The totals span all rounds: 32 proposed with 15 accepted gives 30 < 32 and switches off, while
  // 16 accepted gives 32 and stays on.
  if (impl_->drafts_proposed >= 32 && 2 * impl_->drafts_accepted < impl_->drafts_proposed) {
    impl_->enabled = false;
  }
}

bool grammar_draft_enabled() {
  const char* v = std::getenv("QETA_GRAMMAR_DRAFT");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

ComposedDrafts compose_drafts(const GrammarWalker* walker, const Tokenizer& tokenizer,
                              std::string_view pending, const std::vector<int32_t>& history,
                              int32_t k, bool ngram_topup) {
  ComposedDrafts out;
  if (k <= 0) return out;
  if (walker != nullptr && walker->enabled()) {
    const std::string forced = walker->forced_after(pending, 32 * k);
    if (!forced.empty()) {
      for (int32_t id : tokenizer.encode(forced)) {
        // The budget counted bytes, so the encoded run can still hold more than k tokens.
        if (static_cast<int32_t>(out.tokens.size()) >= k) break;
        out.tokens.push_back(id);
      }
      out.grammar_count = static_cast<int32_t>(out.tokens.size());
    }
  }
  const int32_t held = static_cast<int32_t>(out.tokens.size());
  if (ngram_topup && held < k) {
    std::vector<int32_t> context = history;
    // The forced tokens join the context so that the n-gram match ends with them and its
    // continuation follows on from them.
    context.insert(context.end(), out.tokens.begin(), out.tokens.end());
    std::vector<int32_t> more = ngram_draft(context, 6, k - held, 3);
    out.tokens.insert(out.tokens.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace quon
