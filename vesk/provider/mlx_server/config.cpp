// Endpoint and model accessors of the local server.
#include "vesk/provider/mlx_server/config.h"

#include "vesk/provider/mlx/discover.h"
#include "vesk/provider/mlx/local_stack.h"
#include "vesk/provider/mlx/settings.h"
#include "vesk/raziduvo/serve_path.h"
#include "vesk/util/local_server.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::mlx_server::config {
namespace {

namespace mc = vesk::provider::mlx::config;

bool usable_model(std::string_view m) {
  return !m.empty() && !mc::discover::projector::is_projector_model(m);
}

}  // namespace

std::string env_or(const char* name, std::string_view def) {
  return util::local_server::env_or(name, def);
}

std::string host() { return util::local_server::host(); }

std::string port() { return util::local_server::port(); }

std::string default_base_url() { return util::local_server::default_base_url(); }

std::uint32_t max_tokens() { return mc::env_parse<std::uint32_t>("VESK_MLX_MAX_TOKENS", 8192); }

bool max_tokens_set() {
  // A value the reader refuses gives back whichever default it is handed.
  return mc::env_parse<std::uint32_t>("VESK_MLX_MAX_TOKENS", 0) ==
         mc::env_parse<std::uint32_t>("VESK_MLX_MAX_TOKENS", 1);
}

std::string default_model() { return mlx::discover_default_model_id().value_or(""); }

std::string resolve_raw(std::string_view configured) {
  const std::string var = env_or("VESK_MLX_MODEL", "");
  if (usable_model(var)) return var;
  if (usable_model(configured) && configured != "auto" && !configured.starts_with("claude")) {
    return std::string(configured);
  }
  if (auto served = raziduvo::serve_path::active_served_path::active_served_path()) {
    return util::to_utf8_lossy(served->native());
  }
  return default_model();
}

}  // namespace vesk::provider::mlx_server::config
