/*
 * Finds lines related to a free-text query and formats them for display. The query is cut into
 * lower-cased words, these become one alternation pattern for the search service, and its matches
 * are filtered and capped in the order they arrive. Rendering is a separate step that takes the
 * original query, not the words.
 */
#include "vesk/fast_context/fast_context.h"

#include <fmt/format.h>

#include "vesk/context/ignore/matcher.h"
#include "vesk/search/search.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::fast_context {

namespace {

// The language-neutral full mapping, final sigma included.
std::string lower(const std::string& word) { return util::lower_full(word); }

}  // namespace

std::vector<std::string> words(std::string_view query) {
  const std::string text = util::to_utf8_lossy(query);
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    // Length is measured in bytes and before lower-casing, so "ÄÖÜ" (6 bytes) is kept and "the" is
    // dropped.
    if (current.size() > kMaxShortWord) out.push_back(lower(current));
    current.clear();
  };
  // The text is well-formed here (made so above).
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = util::next_code_point(text, i);
    if (util::is_white_space(c)) {
      flush();
    } else {
      current.append(text, start, i - start);
    }
  }
  // The last word has no white space after it to trigger the flush.
  flush();
  return out;
}

std::vector<ContextHit> probe(std::string_view query, const std::filesystem::path& workdir,
                              std::uint64_t limit,
                              const std::function<bool(const std::filesystem::path&)>& leave_out) {
  const std::vector<std::string> ws = words(query);
  if (ws.empty()) return {};
  search::SearchQuery q;
  // "Parser Error" becomes `parser|error`, so a line needs only one of the words.
  for (const std::string& w : ws) q.pattern += (q.pattern.empty() ? "" : "|") + w;
  q.case_insensitive = true;
  q.context_lines = 0;
  q.engine = search::Engine::Auto;
  // The cut comes after the ignore rules, so hits in ignored files never crowd out real ones.
  std::vector<ContextHit> hits;
  for (search::Match& m : search::run(q, workdir)) {
    if (hits.size() >= limit) break;
    // An empty `leave_out` is tested first, since calling an empty std::function throws.
    if (context::is_ignored(workdir, m.path) || (leave_out && leave_out(m.path))) continue;
    hits.push_back({m.path.string(), m.line_number, std::move(m.text)});
  }
  return hits;
}

std::string render(std::string_view query, const std::vector<ContextHit>& hits) {
  std::string out = fmt::format("Fast context results for: {}\n\n", query);
  for (const ContextHit& h : hits) out += fmt::format("{}:{}  {}\n", h.path, h.line, h.text);
  return out;
}

}  // namespace vesk::fast_context
