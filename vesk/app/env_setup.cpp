// The configuration-to-environment bridge.
#include "vesk/app/env_setup.h"

#include <stdlib.h>

#include "vesk/provider/mlx/settings.h"
#include "vesk/settings_registry/bridge.h"
#include "vesk/util/env_lock.h"

namespace vesk::app::env {

void setup(const Cli& cli, const config::LoadedConfig& loaded) {
  const config::AppConfig& c = loaded.config;
  provider::mlx::config::bridge_from_config(c.mlx);
  settings_registry::bridge::bridge(c);
  provider::mlx::config::set_if_unset("VESK_SEARCH_BACKEND", c.search.backend);
  // The command line goes last and without the unset check, so --mlx-tarvo and --model also
  // replace what the user's environment or the configuration steps above have put in place.
  if (cli.mlx_tarvo) provider::mlx::config::force_mlx_tarvo();
  if (cli.model) vesk::util::env::set("VESK_MLX_MODEL", cli.model->c_str());
}

}  // namespace vesk::app::env
