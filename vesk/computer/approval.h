// The two gates that decide whether an action may run at all: hard blocks of destructive key
// combinations and dangerous typed shell strings, which no setting lifts, and the approval tier.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/computer/session.h"

namespace vesk::computer::approval {

// Refuses typed text (type_text, set_value, and press_key's key, which the desktop backend types
// as text when it names no key) that matches a blocked pattern, and a press_key combination
// that holds a blocked one.
std::expected<void, std::string> check_blocked(std::string_view action,
                                               const nlohmann::json& input);

// The first blocked combination all of whose keys the "+"-separated key text holds, as
// "cmd+shift+q" and the like.
std::optional<std::string> blocked_combo(std::string_view key);

// The text of the lowest-numbered blocked pattern that matches anywhere in `text`.
std::optional<std::string> blocked_type(std::string_view text);

// "always" passes; "ask" needs the kind (or "all") approved; "session" records the first use
// of a kind in the session file and passes.
std::expected<void, std::string> check_tier(std::string_view approval, std::string_view action,
                                            session::ComputerSession& session);

}  // namespace vesk::computer::approval
