// The line-mode permission question and the process-wide slot through which the front end's
// typed answer reaches the waiting engine.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/permissions/permissions.h"
#include "vesk/util/rt/channel.h"

namespace vesk::permissions::prompt {

// "bash({command})"; for a file tool its name with the file, "write({path})", "edit({path})"
// and so on (their "file_path" when "path" is absent; the files a patch touches); otherwise
// the tool name. "?" stands for a field that is missing or not a string.
std::string format_summary(std::string_view tool_name, const nlohmann::json& input);
std::string format_summary_pub(std::string_view tool_name, const nlohmann::json& input);

// Prints the question, reads one line from standard input: "y", "Y", "yes" run once; "a", "A",
// "always" always; anything else (a failed read included) refuses.
PromptChoice prompt_user_permission(std::string_view tool_name, const nlohmann::json& input);

// Writes "! Allow {summary}? [y/n/a(lways)] " in yellow to standard output, then stores `reply`
// in the reply slot; a sender already stored there is closed (its question counts as declined).
void install_perm_reply(std::string_view tool_name, const nlohmann::json& input,
                        rt::Sender<PromptChoice> reply);

// Delivers `choice` to the waiting question and echoes its letter ("y", "a", "n") and a line
// break. Never waits: false when there is no choice, the slot is busy or nothing is waiting.
bool route_choice_to_perm(std::optional<PromptChoice> choice);
// The typed word (blanks around it removed) or the one key, mapped and routed.
bool route_text_to_perm(std::string_view text);
bool route_char_to_perm(char32_t key);

// y/Y, a/A, n/N.
std::optional<PromptChoice> choice_for_key(char32_t key);
// The keys, and yes/Yes/YES, always/Always/ALWAYS, no/No/NO; nothing else.
std::optional<PromptChoice> parse_choice(std::string_view text);

// route_text_to_perm under the name the console reader uses.
bool answer_perm_reply(std::string_view text);

// While a reader thread owns standard input (the line-mode front end), nobody else may read it:
// the engine's questions wait in the reply slot for the reader, and the echo of an answer ends
// in "\r\n" because the terminal is in raw mode.
void set_reader_owns_stdin(bool owns);
bool reader_owns_stdin();

// Keys that arrive this soon after a question was printed were typed before it could be read:
// they are ordinary input, never an answer (type-ahead must not grant a tool call).
inline constexpr std::chrono::milliseconds kAnswerGuard{250};
// route_choice_to_perm and route_text_to_perm for what the reader read, with that guard.
bool route_typed_choice_to_perm(std::optional<PromptChoice> choice);
bool route_typed_text_to_perm(std::string_view text);

// The lock of the reply slot: the engine's side waits for it, the input side only tries it.
std::mutex& perm_reply_mutex();

// Whether a question is waiting in the slot.
bool perm_reply_pending();
// Empties the slot: the question was answered otherwise (by an interrupt), and a key typed from
// now on is ordinary input again.
void withdraw_perm_reply();

}  // namespace vesk::permissions::prompt
