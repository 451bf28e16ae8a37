#include "vesk/app/raziduvo_commands/raziduvo_commands.h"

#include <cstdlib>
#include <optional>

#include "vesk/raziduvo/config.h"
#include "vesk/session_export/export.h"
#include "vesk/raziduvo/ops/update/update.h"
#include "vesk/promote/promote.h"
#include "vesk/raziduvo/paths.h"
#include "vesk/raziduvo/status.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/utf8.h"

namespace vesk::app::raziduvo_commands {
namespace {

[[noreturn]] void exit_with(std::ostream& err, std::string_view text) {
  err << text;
  err.flush();
  std::exit(1);
}

Result<bool> not_built(std::string_view word) {
  return fail(Error::cli("`raziduvo " + std::string(word) + "` is not available in this build yet"));
}

constexpr std::string_view kOff =
    "raziduvo is off. Turn it on with `vesk raziduvo on` (or VESK_RAZIDUVO_ENABLED=1).\n";

}  // namespace

namespace toggle {
namespace is_always_allowed {
bool is_always_allowed(std::string_view word) {
  return word == "status" || word == "off" || word == "on";
}
}  // namespace is_always_allowed

namespace run {
Result<bool> run(std::string_view word, std::ostream& out, std::ostream& err) {
  if (word != "on" && word != "off") return false;
  const bool want = word == "on";
  auto file = raziduvo::save::load_file_fresh::load_file_fresh();
  if (!file) return fail(std::move(file.error()));
  if (file->enabled == want) {
    out << "raziduvo already " << word << "\n";
  } else {
    file->enabled = want;
    auto saved = raziduvo::save::save_file::save_file(*file);
    if (!saved) return fail(std::move(saved.error()));
    out << "raziduvo " << word << "\n";
  }
  out.flush();
  auto value = util::env::get("VESK_RAZIDUVO_ENABLED");
  if (value && util::is_valid_utf8(*value)) {
    const bool decides = raziduvo::config::enabled_from::enabled_from(want, value);
    if (decides != want) {
      err << "note: VESK_RAZIDUVO_ENABLED=" << *value
          << " overrides raziduvo.toml \u2014 effective state is " << (decides ? "on" : "off")
          << "\n";
      err.flush();
    }
  }
  return true;
}
}  // namespace run
}  // namespace toggle

namespace args {
namespace required_arg {
std::string required_arg(const Args& args, std::string_view usage, std::ostream& err) {
  if (args.empty()) exit_with(err, std::string(usage) + "\n");
  return args[0];
}
}  // namespace required_arg

namespace data_arg {
std::string data_arg(const Args& args) {
  if (args.size() >= 2 && !args[1].empty()) return args[1];
  return util::to_utf8_lossy((raziduvo::paths::raziduvo_root() / "2_test" / "_data-oldchats").string());
}
}  // namespace data_arg

namespace iters_arg {
std::uint32_t iters_arg(const Args& args) {
  constexpr std::uint32_t kDefault = 40;
  if (args.size() < 3) return kDefault;
  std::string_view text = args[2];
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return kDefault;
  }
  return static_cast<std::uint32_t>(v);
}
}  // namespace iters_arg
}  // namespace args

Result<bool> handle_raziduvo_subcommand(const std::string& word, const Args& args,
                                        std::ostream& out, std::ostream& err) {
  auto toggled = toggle::run::run(word, out, err);
  if (!toggled || *toggled) return toggled;
  if (!toggle::is_always_allowed::is_always_allowed(word) &&
      !raziduvo::config::enabled::enabled()) {
    exit_with(err, kOff);
  }
  using args::required_arg::required_arg;
  // Tuning words.
  if (word == "tune") {
    (void)required_arg(args, "Usage: vesk raziduvo tune <model-path> [data-dir] [iters]", err);
    return not_built(word);
  }
  if (word == "auto-tune") {
    (void)required_arg(args, "Usage: vesk raziduvo auto-tune <model-path> [data-dir] [iters]", err);
    return not_built(word);
  }
  if (word == "resume") return not_built(word);
  if (word == "promote") {
    const std::string name = required_arg(args, "Usage: vesk raziduvo promote <candidate>", err);
    auto active = raziduvo::ops::promote::run_promote(name, out);
    if (!active) return fail(std::move(active.error()));
    out << "raziduvo promote: active -> " << active->string() << "\n";
    out.flush();
    return true;
  }
  if (word == "rollback") {
    const std::string name = required_arg(args, "Usage: vesk raziduvo rollback <name>", err);
    auto active = raziduvo::ops::rollback::run_rollback::run_rollback(name, out);
    if (!active) return fail(std::move(active.error()));
    out << "raziduvo rollback: active -> " << active->string() << "\n";
    out.flush();
    return true;
  }
  // Data words.
  if (word == "test") {
    (void)required_arg(args, "Usage: vesk raziduvo test <candidate>", err);
    return not_built(word);
  }
  if (word == "status") {
    auto shown = raziduvo::status::run::run_status(out);
    if (!shown) return fail(std::move(shown.error()));
    return true;
  }
  if (word == "update") {
    const std::string repo = required_arg(args, "Usage: vesk raziduvo update <hf-org/repo>", err);
    if (auto updated = raziduvo::ops::update::run_update(repo); !updated) {
      return fail(std::move(updated.error()));
    }
    return true;
  }
  if (word == "export") {
    auto counts = raziduvo::ops::export_::run_export();
    if (!counts) return fail(std::move(counts.error()));
    out << "raziduvo export: " << counts->first << " train / " << counts->second
        << " valid conversations\n";
    out.flush();
    return true;
  }
  exit_with(err, "Unknown raziduvo subcommand '" + word +
                     "'. Use: on | off | status | update | tune | test | export | auto-tune | "
                     "resume | promote | rollback\n");
}

}  // namespace vesk::app::raziduvo_commands
