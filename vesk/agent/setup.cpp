/*
 * Builds from one configuration the two things an agent's turn needs: an engine with its provider
 * and permission rules, and the session it runs on. Resolving the provider comes first, and its
 * failure is the one error returned here. The two functions share nothing but the configuration.
 */
#include "vesk/agent/setup.h"

#include <iostream>

#include "vesk/config/types.h"
#include "vesk/permissions/permissions.h"
#include "vesk/provider/resolver/resolve.h"

namespace vesk::agent::setup {

Result<std::unique_ptr<engine::Engine>> build_engine(const SpawnConfig& cfg) {
  const bool auto_route = cfg.provider == "auto-route";
  auto provider =
      provider::resolver::resolve_provider(cfg.provider, cfg.model, auto_route, std::cerr);
  if (!provider) return std::unexpected(provider.error());
  // Set after resolving, so a model named in the configuration has the last word under automatic
  // routing too.
  if (!cfg.model.empty()) (*provider)->set_model(cfg.model);
  auto loaded = permissions::PermissionRules::load_with_source(cfg.workdir);
  // Nobody can be asked inside an agent, so without a rules file anything beyond reading is
  // refused rather than let through.
  if (!loaded.source) loaded.rules.mode = permissions::PermissionMode::Ask;
  return std::make_unique<engine::Engine>(std::move(*provider), std::move(loaded.rules),
                                          cfg.workdir, ::vesk::config::IdentityConfig{});
}

session::Session build_session(const SpawnConfig& cfg) {
  session::Session s = session::Session::create(cfg.workdir);
  session::metadata::stamp_branch(s, cfg.workdir);
  session::metadata::stamp_provider_model(s, cfg.provider, cfg.model);
  session::metadata::maybe_set_title_from_prompt(s, cfg.prompt);
  s.messages_mut().push_back(provider::ApiMessage::user_text(cfg.prompt));
  return s;
}

}  // namespace vesk::agent::setup
