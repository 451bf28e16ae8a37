// Full-text search over the saved sessions: every query word (letters and digits only, lower
// case) must occur in a session's title or in one message's text. A library operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/provider/wire.h"
#include "vesk/session/session.h"

namespace vesk::present::search {

struct SearchDoc {
  std::string id;
  std::string title;
  std::vector<std::pair<std::string, std::string>> messages;  // role, searchable text
};

struct MatchLoc {
  std::string role;
  std::string snippet;
  std::size_t message_index = 0;
  bool operator==(const MatchLoc&) const = default;
};

struct SessionHit {
  std::string id;
  std::string title;
  std::vector<MatchLoc> matches;
  std::uint32_t score = 0;
  bool operator==(const SessionHit&) const = default;
};

// Over ~/.vesk/sessions; files that do not load are skipped, no home directory finds nothing.
std::vector<SessionHit> search_sessions(std::string_view query);
SearchDoc doc_from_session(const session::Session& session);
std::string message_text(const provider::ApiMessage& message);
std::vector<std::string> tokens(std::string_view query);
bool contains_all(std::string_view text, const std::vector<std::string>& tokens);
std::vector<SessionHit> search_docs(const std::vector<SearchDoc>& docs, std::string_view query);
// Up to 80 characters of the text, from 30 characters before the earliest match, trimmed.
std::string snippet(std::string_view text, const std::vector<std::string>& tokens);

}  // namespace vesk::present::search
