// Whether a request's header says beyond doubt where its body ends. The server library reads
// loosely (the first of two lengths, "+25" or "25abc" as 25, chunked over a length, a line it
// cannot read skipped), so a client could make the body end elsewhere than it means, and the
// rest be read as a request of its own: such a header is refused before the library acts on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::serve::framing {

// Why the header `head` (the request line and the header lines as received, up to the blank
// line) does not frame its body safely, or nothing when it does.
std::optional<std::string> fault(std::string_view head);

}  // namespace vesk::serve::framing
