// Enforcing the request's tool choice while tokens are generated: "none" keeps the opening tag
// out of the answer; "required" and a named function make the answer a tool call at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "tensor/tensor.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

// tool_choice is "none", "auto", "required" or "named"; name is the named function or empty.
bool tool_gate_active(std::string_view tool_choice, std::string_view name);
bool tool_gate_forces_call(std::string_view tool_choice, std::string_view name);
// Whether the row, whose whole decoded text is `text`, is outside reasoning.
bool tool_gate_in_region(bool primed, std::string_view text);
bool tool_gate_allows(std::string_view tool_choice, std::string_view name, std::string_view content,
                      std::string_view piece, bool is_end, bool in_region);
// content holds a closed tool call (named `name` unless name is empty).
bool has_satisfying_call(std::string_view content, std::string_view name);
// The first "name" value after the last opener is, or can still become, exactly `name`.
bool name_field_ok(std::string_view candidate, std::string_view name);
bool is_opener_prefix(std::string_view text);

// Draws with the ordinary sampler until a candidate passes the gate; after 64 refusals the
// end-of-sequence id.
int32_t sample_tool_token(const ::tensor::array& logits, std::string_view content,
                          const Tokenizer& tokenizer, std::string_view tool_choice,
                          std::string_view name, int top_k, float temperature, float top_p,
                          float min_p, bool in_region);

}  // namespace quon
