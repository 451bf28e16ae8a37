// What the method modules offer besides their registrations.
#pragma once

#include <string>

namespace vesk::serve::methods::session {
// "req-{pid}-{nanoseconds since the epoch}".
std::string gen_id();
}  // namespace vesk::serve::methods::session
