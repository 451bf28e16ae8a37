// HTML pages as plain text for the model, by a small scanner rather than an HTML parser: tags
// become single spaces, script and style elements vanish, six character references are decoded
// and white space collapses so that only paragraph breaks survive as line feeds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::tool::web_fetch::html_reduce {

// `html` must be valid UTF-8.
std::string html_to_text(std::string_view html);

namespace raw_element {
// The position just after the whole element `name` (lower case) whose start tag begins at the
// "<" at `p`; none when no such start tag is there.
std::optional<std::size_t> skip_raw_element(std::string_view text, std::size_t p,
                                            std::string_view name);
}  // namespace raw_element

namespace text {
// One space, unless `out` is empty or already ends with one.
void push_space(std::string& out);
// Runs of Unicode white space become one line feed when they hold two or more line feeds, else
// one space; runs at either end disappear.
std::string collapse_ws(std::string_view text);
}  // namespace text

}  // namespace vesk::tool::web_fetch::html_reduce
