// Test helpers: fixtures, readable event sequences, and feeding a parser a body cut at chosen
// byte positions.
#pragma once

#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/provider/event.h"

namespace vesk::provider::testing {

inline std::string fixture(const std::string& name) {
  return testkit::read_file(testkit::source_dir() / "vesk/provider/testdata" / name);
}

inline std::string describe_item(const EventItem& item) {
  return item ? describe(*item) : "error(" + item.error().display() + ")";
}

inline std::vector<std::string> describe_items(const std::vector<EventItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(describe_item(i));
  return out;
}

// Feeds `body` to a fresh parser in pieces cut at `cuts` (ascending byte offsets), then ends it.
template <class Parser, class Make>
std::vector<std::string> parse_split(Make make, const std::string& body,
                                     const std::vector<std::size_t>& cuts) {
  Parser p = make();
  std::vector<EventItem> out;
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    p.feed(std::string_view(body).substr(at, c - at), out);
    at = c;
  }
  p.feed(std::string_view(body).substr(at), out);
  p.finish(out);
  return describe_items(out);
}

}  // namespace vesk::provider::testing
