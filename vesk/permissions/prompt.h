// The line-mode permission question and the process-wide slot through which the front end's
// typed answer reaches the waiting engine.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/permissions/permissions.h"
#include "vesk/util/rt/channel.h"

namespace vesk::permissions::prompt {

// "bash({command})", "write({path})", otherwise the tool name.
std::string format_summary_pub(std::string_view tool_name, const nlohmann::json& input);

// Writes "! Allow {summary}? [y/n/a(lways)] " in yellow to standard output, then stores `reply`
// in the reply slot; a sender already stored there is closed (its question counts as declined).
void install_perm_reply(std::string_view tool_name, const nlohmann::json& input,
                        rt::Sender<PromptChoice> reply);

// y/yes/n/no/a/always in lower case, capitals or with one capital letter.
std::optional<PromptChoice> parse_choice(std::string_view text);

// Answers the stored question with the typed text. False when no question is waiting or the
// text is not an answer (the question then stays open).
bool answer_perm_reply(std::string_view text);

// Whether a question is waiting in the slot.
bool perm_reply_pending();

}  // namespace vesk::permissions::prompt
