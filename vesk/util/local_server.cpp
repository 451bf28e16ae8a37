// The local inference server's address from the environment.
#include "vesk/util/local_server.h"

#include "vesk/util/env_lock.h"
#include "vesk/util/utf8.h"

namespace vesk::util::local_server {

std::string env_or(const char* name, std::string_view def) {
  auto v = env::get(name);
  // Unset, empty and ill-formed values all end in the default, so callers get a usable string.
  if (!v || !is_valid_utf8(*v) || v->empty()) return std::string(def);
  return *v;
}

std::string host() { return env_or("VESK_MLX_HOST", "127.0.0.1"); }

std::string port() { return env_or("VESK_MLX_PORT", "8765"); }

std::string default_base_url() { return "http://" + host() + ":" + port(); }

}  // namespace vesk::util::local_server
