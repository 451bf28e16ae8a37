// Where the local inference server listens, as the VESK_MLX_ variables give it. Read on every
// call: a pin or a settings change takes effect at once. The catalogue and the local backend's
// clients both ask here, so the address has one reading.
#pragma once

#include <string>
#include <string_view>

namespace vesk::util::local_server {

// The variable when set to non-empty UTF-8, else `def`.
std::string env_or(const char* name, std::string_view def);
// VESK_MLX_HOST, default "127.0.0.1".
std::string host();
// VESK_MLX_PORT as it stands (not checked to be a number), default "8765".
std::string port();
// "http://{host}:{port}".
std::string default_base_url();

}  // namespace vesk::util::local_server
