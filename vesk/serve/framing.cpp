// The framing check of a request header, over its raw lines.
#include "vesk/serve/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "vesk/util/utf8.h"

namespace vesk::serve::framing {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A header line quoted in a refusal: cut short, and never bytes that are not UTF-8.
std::string quoted(std::string_view line) {
  constexpr std::size_t kShown = 80;
  std::string shown(line.substr(0, kShown));
  if (line.size() > kShown) shown += "…";
  return util::to_utf8_lossy(shown);
}

}  // namespace

std::optional<std::string> fault(std::string_view head) {
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  // The request line is the library's to judge; the header lines follow it.
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = head.find('\n', start);
    std::string_view line = head.substr(start, at == std::string_view::npos ? at : at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the header
    // A continued line, a line without a name and a name with white space before its colon
    // are all read past by the library, which would then miss a length they carry.
    if (is_space(line.front()))
      return fmt::format("a header line begins with white space: {}", quoted(line));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return fmt::format("a header line has no colon: {}", quoted(line));
    const std::string_view name = line.substr(0, colon);
    if (name.empty() || std::any_of(name.begin(), name.end(), is_space))
      return fmt::format("a header name is empty or holds white space: {}", quoted(line));
    const std::string_view value = trim(line.substr(colon + 1));
    if (same_name(name, "Content-Length")) lengths.push_back(value);
    if (same_name(name, "Transfer-Encoding")) codings.push_back(value);
  }
  for (std::string_view v : lengths) {
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fmt::format("Content-Length is not a number of bytes: {}", quoted(v));
  }
  // Leading zeros aside, two lengths must be one number to say where the body ends.
  const auto number = [](std::string_view v) {
    const std::size_t first = v.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : v.substr(first);
  };
  for (std::string_view v : lengths) {
    if (number(v) != number(lengths.front()))
      return fmt::format("Content-Length given twice, as {} and {}", quoted(lengths.front()),
                         quoted(v));
  }
  if (!codings.empty() && !lengths.empty())
    return std::string("a request may not carry both Content-Length and Transfer-Encoding");
  if (codings.size() > 1 || (codings.size() == 1 && !same_name(codings.front(), "chunked")))
    return fmt::format("Transfer-Encoding other than chunked: {}", quoted(codings.back()));
  return std::nullopt;
}

}  // namespace vesk::serve::framing
