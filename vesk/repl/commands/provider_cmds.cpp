// The commands that choose what the session talks to: the model, the provider, automatic
// routing, model detection and request-control presets.
#include <fmt/format.h>

#include <iostream>

#include "vesk/catalog_services/detect.h"
#include "vesk/config/save.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/auto_route/auto_route.h"
#include "vesk/provider/auto_route/routing.h"
#include "vesk/provider/preset/preset.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/text.h"
#include "vesk/switch_commands/env_writer.h"
#include "vesk/ui/ui.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::repl::commands {

namespace model_cmd {

// The whole argument is the name, spaces included: "/model big model 7b" sets "big model 7b". The
// engine changes first and the save comes after, so a save that fails still leaves the new model
// in use for this session.
void handle_model(CommandCtx& ctx) {
  if (!ctx.args) {
    std::cout << "\x1b[33mUsage:\x1b[0m /model <name>\n\n" << std::flush;
    return;
  }
  const std::string& name = *ctx.args;
  // The engine warns about the prompt cache itself, and only in line mode.
  ctx.engine.set_model(name);
  // The running provider's name is saved along with the model, so the defaults on disk name a pair
  // that was in use together rather than a model beside some earlier provider.
  auto saved = config::save_defaults(ctx.config, ctx.engine.provider_name(), name,
                                     config::SaveScope::ProjectIfPresent);
  if (saved) {
    std::cout << fmt::format("\x1b[32mModel set to:\x1b[0m {} \x1b[2m(saved to {})\x1b[0m\n\n",
                             name, saved->string());
  } else {
    // A failed save is only a note in the success line, because the model is already set in the
    // engine; nothing is rolled back.
    std::cout << fmt::format(
        "\x1b[32mModel set to:\x1b[0m {} \x1b[33m(not persisted: {})\x1b[0m\n\n", name,
        saved.error().display());
  }
  std::cout << std::flush;
}

}  // namespace model_cmd

namespace switch_cmd {

// Two steps in a fixed order: the environment file is written, then the engine switches using the
// label the first step returned. If the second step fails, the file stays written and the engine
// keeps its provider. Usage and errors go to standard error, success to standard output.
void handle_switch(CommandCtx& ctx) {
  if (!ctx.args) {
    std::cerr
        << "\x1b[33mUsage:\x1b[0m /switch <provider>\n"
           "  Keyless:  cloud-gemma4 | cloud-glm | offline-qwen25coder7b | offline-qwen3-1.7b\n"
           "  Online:   zai | kimi | deepseek | aliyun | openrouter | anthropic\n"
           "  Auto:     auto-route\n"
           "  List all: /models\n"
        << std::flush;
    return;
  }
  const std::string& all = *ctx.args;
  // The split is at the first space, so the argument must not begin with one: the id would then
  // come out empty.
  const auto space = all.find(' ');
  // With no space, `substr(0, npos)` takes the whole argument as the id.
  const std::string id(text::trim(std::string_view(all).substr(0, space)));
  // The test for npos is needed: npos + 1 wraps to 0, and a bare "zai" would then become its own
  // key. "zai   sk-1" splits into "zai" and "  sk-1", and trimming leaves "sk-1".
  const std::string key(space == std::string::npos
                            ? std::string_view()
                            : text::trim(std::string_view(all).substr(space + 1)));
  // An unknown id fails here, before the engine is touched. The key goes only to this call; the
  // messages below print the id, never the key.
  auto label = app::switch_commands::write_vesk_env_legacy(id, key);
  if (!label) {
    std::cerr << fmt::format("\x1b[31mError:\x1b[0m {}\n", label.error()) << std::flush;
    return;
  }
  if (auto r = ctx.engine.switch_provider(id, *label); !r) {
    std::cerr << fmt::format("\x1b[31mError:\x1b[0m {}\n", r.error().display()) << std::flush;
    return;
  }
  // The model is read back from the engine after the switch, so the line shows what the new
  // provider really uses.
  std::cout << fmt::format("\x1b[32mSwitched to\x1b[0m {} \u00b7 {}\n", id,
                           ctx.engine.provider_model())
            << std::flush;
}

}  // namespace switch_cmd

namespace auto_route_cmd {

// Compares whole words and respects case; other words are ignored. "free next" gives true,
// "nextish" and "Next" give false.
bool wants_next(std::string_view args) {
  for (auto w : text::words(args))
    if (w == "next") return true;
  return false;
}

void handle_auto_route(CommandCtx& ctx) {
  // Without arguments the text is empty and the flag is false. On success the result is a pair:
  // the provider to install and the log to show.
  auto built = provider::auto_route::AutoRouteProvider::new_live_with_output(
      wants_next(ctx.args.value_or("")));
  if (!built) {
    std::cout << fmt::format("\x1b[31mAuto-route failed:\x1b[0m {}\n", built.error().display())
              << std::flush;
    return;
  }
  // Only the first half of the pair is moved out, so the log in the second half can still be read
  // below.
  ctx.engine.set_provider(std::move(built->first));
  const std::string& log = built->second;
  // Trailing blanks and newlines are cut so that exactly one newline follows the log; a log of
  // nothing but whitespace prints nothing at all.
  if (const auto end = log.find_last_not_of(" \t\r\n\v\f"); end != std::string::npos)
    std::cout << std::string_view(log).substr(0, end + 1) << "\n";
  std::cout << fmt::format("\x1b[32mSwitched to\x1b[0m {} \u00b7 {}\n", ctx.engine.provider_name(),
                           ctx.engine.provider_model())
            << std::flush;
}

}  // namespace auto_route_cmd

namespace detect_cmd {

namespace {
// Every verdict lands in the cache in one write once the whole round is done.
void detect_and_store(std::vector<model_catalog::ModelEntry> entries) {
  namespace detect = model_catalog::detect;
  // The stored map is loaded after the slow probing, not before it, so verdicts saved in the
  // meantime are merged with rather than overwritten by an old copy.
  auto verdicts = detect::detect_all(entries);
  detect::VerdictMap map = detect::cache::store::load_map();
  // A model without a verdict keeps its earlier entry, while a new verdict replaces the old one: a
  // stored "alpha-1: false" survives a round that could not judge alpha-1.
  for (auto& v : verdicts)
    if (v) map.insert_or_assign(v->first, v->second);
  detect::cache::store::save_map(map);
}
}  // namespace

void handle_detect() {
  std::cout << "\x1b[36mRunning model detection...\x1b[0m (this takes ~30 seconds)\n\n";
  // The background task gets its own copy of this list, so the listing below can go on reading
  // `shown` while the task consumes the copy.
  std::vector<model_catalog::ModelEntry> shown;
  for (const auto& e : model_catalog::catalog()) {
    // These entries are left out of both the probing and the listing, since both work from
    // `shown`.
    if (e.provider == "Ollama" || e.provider == "Auto-Route" || e.model_id == "__detect__")
      continue;
    shown.push_back(e);
  }
  // Detached: nothing waits for the round; a later /detect shows what it stored.
  rt::runtime()
      .spawn_blocking([entries = shown]() mutable { detect_and_store(std::move(entries)); })
      .detach();
  std::cout << "\x1b[33mDetection running in background.\x1b[0m\n"
               "Results are cached. Current status:\n\n";
  // Each shown model falls into exactly one of the three counts, so they add up to the size of
  // `shown`.
  std::uint64_t working = 0, failed = 0, untested = 0;
  for (const auto& e : shown) {
    // The verdict has three states: absent means not tested, and a present value is true for
    // working or false for failed. Presence therefore has to be checked before the value.
    const auto verdict = model_catalog::detect::cache::store::is_detected(e.model_id);
    if (!verdict) {
      ++untested;
      std::cout << fmt::format(
          "  \x1b[33m?\x1b[0m {} / {} (not tested yet \u2014 run /detect again in 30s)\n",
          e.provider, e.display_name);
    } else if (*verdict) {
      ++working;
      std::cout << fmt::format("  \x1b[32m\u25cf\x1b[0m {} / {}\n", e.provider, e.display_name);
    } else {
      ++failed;
      std::cout << fmt::format("  \x1b[31m\u25cf\x1b[0m {} / {}\n", e.provider, e.display_name);
    }
  }
  std::cout << fmt::format(
                   "\n\x1b[32m{} working\x1b[0m, \x1b[31m{} failed\x1b[0m, \x1b[33m{} "
                   "untested\x1b[0m\n\n",
                   working, failed, untested)
            << std::flush;
}

}  // namespace detect_cmd

namespace why_model_cmd {

// Reads the last decision that routing recorded and runs no routing itself, so the answer stays
// the same until another decision is recorded.
void handle_why_model() {
  auto d = provider::auto_route::routing::last();
  if (!d) {
    std::cout << "\x1b[2mNo routing decision yet \u2014 switch to /auto-route and send a prompt "
                 "that matches a rule in ~/.vesk/routing.toml.\x1b[0m\n"
              << std::flush;
    return;
  }
  std::cout << fmt::format(
                   "\x1b[36m\u2500\u2500 Why this model \u2500\u2500\x1b[0m\nmodel      {}\n"
                   "provider   {}\ncomplexity {}\nreason     {}\nmatched on \"{}\"\n",
                   d->model, d->provider, d->complexity, d->reason, d->matched_on)
            << std::flush;
}

}  // namespace why_model_cmd

namespace preset_cmd {

void handle_preset(const std::optional<std::string>& args) {
  namespace preset = provider::preset;
  // "show" is taken by the listing, so it never reaches the lookup by name.
  if (!args || *args == "show") {
    const auto names = preset::names();
    std::cout << fmt::format("\n\x1b[1mPresets\x1b[0m \u2014 {}\n",
                             names.empty()
                                 ? std::string("(none \u2014 create ~/.vesk/presets.toml)")
                                 : fmt::format("{}", fmt::join(names, ", ")))
              << "  /preset <name>  applies a bundle; see /request for the resolved set\n\n"
              << std::flush;
    return;
  }
  const std::string& name = *args;
  auto bundle = preset::resolve(name);
  if (!bundle) {
    std::cout << fmt::format(
                     "\x1b[31merror:\x1b[0m no preset named '{}' (try /preset with no arg)\n\n",
                     name)
              << std::flush;
    return;
  }
  // Applying is not all or nothing: accepted controls take effect even when others in the same
  // bundle are refused, and the two lists report each group.
  const auto done = preset::apply(*bundle);
  std::cout << fmt::format("\x1b[32mPreset '{}':\x1b[0m applied {}\n", name,
                           fmt::join(done.applied, ", "));
  if (!done.problems.empty())
    std::cout << fmt::format("\x1b[31m  skipped:\x1b[0m {}\n", fmt::join(done.problems, ", "));
  std::cout << "\n" << std::flush;
}

}  // namespace preset_cmd

namespace builtin {

// The wrappers here return false whether or not the handler succeeded: handlers print their own
// failures, and no error travels up through the Result.
Result<bool> model(CommandCtx ctx) {
  model_cmd::handle_model(ctx);
  return false;
}
Result<bool> providers(CommandCtx ctx) {
  // The configured default is passed, not the engine's provider, so the mark in the list does not
  // follow a /switch made in this session.
  ui::info::print_providers(ctx.config.config.provider.default_);
  std::cout.flush();
  return false;
}
Result<bool> switch_(CommandCtx ctx) {
  switch_cmd::handle_switch(ctx);
  return false;
}
Result<bool> why_model(CommandCtx) {
  why_model_cmd::handle_why_model();
  return false;
}
Result<bool> auto_route(CommandCtx ctx) {
  auto_route_cmd::handle_auto_route(ctx);
  return false;
}
Result<bool> detect(CommandCtx) {
  detect_cmd::handle_detect();
  return false;
}
Result<bool> preset(CommandCtx ctx) {
  preset_cmd::handle_preset(ctx.args);
  return false;
}

}  // namespace builtin

}  // namespace vesk::repl::commands
