/*
 * Finds saved sessions whose title or messages hold all the words of a query. search_sessions
 * loads the session files into SearchDoc records and passes them to search_docs, which matches and
 * ranks them without touching the disk. The query becomes lower-case tokens, titles and messages
 * are lower-cased before the substring test, and a matching message gets a snippet cut from its
 * original text. Text is made valid UTF-8 before the code steps through it by code point.
 */
#include "vesk/present/search/search.h"

#include <algorithm>

#include "vesk/session/storage.h"
#include "vesk/util/platform.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::present::search {
namespace {

std::string lower(std::string_view s) { return util::lower_full(s); }

// Character (code point) count of the first `bytes` bytes of valid UTF-8 text.
std::size_t chars_before(std::string_view text, std::size_t bytes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes && i < text.size(); ++n) (void)util::next_code_point(text, i);
  return n;
}

}  // namespace

// The space after each block keeps the last word of one and the first word of the next apart. Tool
// calls are left out, so their names and inputs are not searched.
std::string message_text(const provider::ApiMessage& message) {
  std::string out;
  for (const provider::ContentBlock& b : message.content) {
    if (const auto* t = b.get_if<provider::ContentBlock::Text>()) out += t->text + " ";
    if (const auto* r = b.get_if<provider::ContentBlock::ToolResult>()) out += r->content + " ";
  }
  return out;
}

SearchDoc doc_from_session(const session::Session& session) {
  SearchDoc d{session.id(), session.title().value_or(session.id()), {}};
  for (const provider::ApiMessage& m : session.messages())
    d.messages.emplace_back(m.role, message_text(m));
  return d;
}

// Only white space separates tokens; other characters that are neither letter nor digit are
// dropped in place, so "re-use" becomes "reuse".
std::vector<std::string> tokens(std::string_view query) {
  std::vector<std::string> out;
  const std::string q = util::to_utf8_lossy(query);
  std::string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    out.push_back(lower(piece));
    piece.clear();
  };
  for (std::size_t i = 0; i < q.size();) {
    const std::size_t start = i;
    const char32_t c = util::next_code_point(q, i);
    if (util::is_white_space(c)) {
      flush();
    } else if (util::is_letter_or_digit(c)) {
      piece.append(q, start, i - start);
    }
  }
  flush();
  return out;
}

bool contains_all(std::string_view text, const std::vector<std::string>& tokens) {
  // all_of is true for an empty list, so without this check a query with no words would match
  // everything.
  if (tokens.empty()) return false;
  return std::all_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

std::string snippet(std::string_view text, const std::vector<std::string>& tokens) {
  const std::string valid = util::to_utf8_lossy(text);
  const std::string low = lower(valid);
  std::size_t p = std::string::npos;
  for (const std::string& t : tokens) {
    const std::size_t at = low.find(t);
    // npos is the largest value, so min takes the first position found and then keeps the earliest
    // among the tokens.
    if (at != std::string::npos) p = std::min(p, chars_before(low, at));
  }
  if (p == std::string::npos) p = 0;
  // A match at character 100 starts the snippet at 70; below 30 the unsigned subtraction would
  // wrap, so the start is 0.
  const std::size_t start = p > 30 ? p - 30 : 0;
  std::size_t i = 0, n = 0;
  while (i < valid.size() && n < start) {
    (void)util::next_code_point(valid, i);
    ++n;
  }
  std::size_t end = i;
  for (n = 0; end < valid.size() && n < 80; ++n) (void)util::next_code_point(valid, end);
  return std::string(util::trim_white_space(std::string_view(valid).substr(i, end - i)));
}

std::vector<SessionHit> search_docs(const std::vector<SearchDoc>& docs, std::string_view query) {
  const std::vector<std::string> t = tokens(query);
  std::vector<SessionHit> hits;
  if (t.empty()) return hits;
  for (const SearchDoc& d : docs) {
    SessionHit hit{d.id, d.title, {}, 0};
    const bool title = contains_all(lower(util::to_utf8_lossy(d.title)), t);
    for (std::size_t i = 0; i < d.messages.size(); ++i) {
      const auto& [role, text] = d.messages[i];
      // All tokens must occur in the same message; words spread over two messages, or over title
      // and message, do not count.
      if (contains_all(lower(util::to_utf8_lossy(text)), t))
        hit.matches.push_back({role, snippet(text, t), i});
    }
    if (!title && hit.matches.empty()) continue;
    // A title match counts 2 and each matching message 1, so a title plus two messages scores 4.
    hit.score = (title ? 2u : 0u) + static_cast<std::uint32_t>(hit.matches.size());
    hits.push_back(std::move(hit));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SessionHit& a, const SessionHit& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores put the larger id first, compared as text.
    return a.id > b.id;
  });
  return hits;
}

std::vector<SessionHit> search_sessions(std::string_view query) {
  const auto home = platform::home_dir();
  if (!home) return {};
  std::vector<SearchDoc> docs;
  for (const auto& [stem, path] : session::list_sessions(*home / ".vesk" / "sessions"))
    if (auto s = session::load_from_file(path)) docs.push_back(doc_from_session(*s));
  return search_docs(docs, query);
}

}  // namespace vesk::present::search
