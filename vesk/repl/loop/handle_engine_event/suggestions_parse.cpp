// Reply suggestions offered in a block at the end of an answer.
#include <re2/re2.h>

#include <algorithm>

#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"
#include "vesk/repl/state/text_util.h"

namespace vesk::repl::suggestions_parse {
namespace {

// Cuts the first suggestions block out of an answer and returns the remaining text together with
// at most four short labels. extract_suggestions finds the block with one pattern and walks its
// body with the other; each pattern is compiled on first use and then reused. Text without a block
// comes back unchanged with an empty list.
const RE2& SUGGESTIONS_BLOCK() {
  static const RE2 re(R"((?s)<suggestions>\s*(.*?)\s*</suggestions>)");
  return re;
}

const RE2& S_TAG() {
  static const RE2 re(R"((?s)<s>(.*?)</s>)");
  return re;
}

constexpr std::size_t kMaxItems = 4;
constexpr std::size_t kMaxChars = 24;

}  // namespace

std::string truncate_label(std::string_view text) {
  return std::string(text::first_chars(text, kMaxChars));
}

std::pair<std::string, std::vector<std::string>> extract_suggestions(std::string_view text) {
  re2::StringPiece groups[2];
  if (!SUGGESTIONS_BLOCK().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                 RE2::UNANCHORED, groups, 2))
    return {std::string(text), {}};
  const std::string_view whole(groups[0].data(), groups[0].size());

  std::vector<std::string> items, seen;
  re2::StringPiece rest = groups[1];
  re2::StringPiece item;
  while (items.size() < kMaxItems && RE2::FindAndConsume(&rest, S_TAG(), &item)) {
    const std::string_view t = text::trim_ws(std::string_view(item.data(), item.size()));
    if (t.empty()) continue;
    // Compared before truncation, so seen holds whole trimmed texts; blanks and repeats do not
    // count towards kMaxItems.
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.emplace_back(t);
    items.push_back(truncate_label(t));
  }
  // The match points into text, so the pointer difference is the block's byte offset: 3 for "Hi
  // <suggestions>".
  const auto at = static_cast<std::size_t>(whole.data() - text.data());
  std::string cleaned(text.substr(0, at));
  cleaned.append(text.substr(at + whole.size()));
  cleaned.resize(text::trim_ws_end(cleaned).size());
  return {std::move(cleaned), std::move(items)};
}

}  // namespace vesk::repl::suggestions_parse
