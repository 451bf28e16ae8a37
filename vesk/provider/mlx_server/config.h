// The local server's endpoint, completion limit and model id as the chat client and the
// provider factory ask for them; read from the `VESK_MLX_` variables on every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::provider::mlx_server::config {

// The variable when set to non-empty UTF-8, else `def`.
std::string env_or(const char* name, std::string_view def);
std::string host();
// VESK_MLX_PORT as it stands (not checked to be a number), default "8765".
std::string port();
std::string default_base_url();
// VESK_MLX_MAX_TOKENS, default 8192.
std::uint32_t max_tokens();
// Whether VESK_MLX_MAX_TOKENS holds a limit of the user's own (a number the reader takes).
bool max_tokens_set();
std::string default_model();
// The model to use: a usable VESK_MLX_MODEL, else `configured` unless it is empty, "auto", a
// "claude" model or a projector file, else the staging lifecycle's served directory, else the
// discovered default, else "".
std::string resolve_raw(std::string_view configured);

}  // namespace vesk::provider::mlx_server::config
