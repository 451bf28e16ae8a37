// Train word dispatch.
#include "vesk/app/train_commands/train_commands.h"

#include <fmt/format.h>

#include "vesk/train/commands.h"
#include "vesk/train/run.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::app::train_commands {

// The test expects exactly twelve newlines here and expects help_text() to contain this block
// verbatim, so a line added, removed or reworded has to be matched in both places.
const std::string_view kHelp =
    R"(  train status          Recipe summary, readiness, Apple Silicon memory
  train config show     Print ~/.vesk/train/recipe.toml (defaults if missing)
  train config save <p> Copy the current recipe to <path>
  train config load <p> Load <path> into the default recipe
  train config reset    Write a fresh default recipe
  train models          On-device models (mlx-tarvo, raziduvo lanes, LM Studio)
  train models --source hf [--query q]  Validate org/repo or search HF
  train datasets        List raziduvo _data-* dirs and ~/.vesk/train/datasets/
  train run [--config p] [--dry-run]  Spawn mlx_lm.lora from the recipe
  train runs            List ~/.vesk/train/runs/
  train runs show <id>  Print one run.toml + events.jsonl path
  train stop            SIGTERM the running trainer (pid in run.toml)
)";

namespace args {

// A flag takes the next word as its value whatever that word is, and the last occurrence wins.
// With `--source --query x`, source becomes "--query" and x is then skipped as a word of no
// meaning.
ModelsFlags models_flags(const Args& a) {
  ModelsFlags f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::optional<std::string>* field = a[i] == "--source" ? &f.source
                                        : a[i] == "--query" ? &f.query
                                                            : nullptr;
    if (field == nullptr) continue;
    // A flag that is the last word clears a value given earlier: `--query a --query` ends with no
    // query, not with "a".
    if (i + 1 < a.size()) {
      *field = a[++i];
    } else {
      field->reset();
    }
  }
  return f;
}

// `--config` also swallows a following flag: `--config --dry-run` sets config to "--dry-run" and
// leaves dry_run false.
RunFlags run_flags(const Args& a) {
  RunFlags f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--config") {
      if (i + 1 < a.size()) {
        f.config = a[++i];
      } else {
        f.config.reset();
      }
    } else if (a[i] == "--dry-run") {
      f.dry_run = true;
    }
  }
  return f;
}

}  // namespace args

namespace {

// The listing waits on child processes and the network: it runs on the blocking pool.
Result<void> models_on_pool(const args::ModelsFlags& flags, std::ostream& out) {
  // The flags are copied into the task, but `out` is captured by reference, which holds because
  // this frame joins the task before it returns.
  auto task = rt::spawn_blocking([flags, &out]() -> Result<void> {
    return train::models::run(flags.source, flags.query, out);
  });
  auto joined = task.join();
  // Two results are nested here: the outer one says whether the task itself completed, the inner
  // one is the listing's own and is passed on unchanged.
  if (!joined) return fail(Error::cli(fmt::format("train models join: {}", joined.error().message)));
  return std::move(*joined);
}

}  // namespace

// Words match exactly, case included, so "Help" ends in the error at the bottom.
Result<void> handle_train_subcommand(const std::string& word, const Args& a, std::ostream& out) {
  if (word == "status") return train::status::run(out);
  if (word == "config") return train::config_cmd::run(a, out);
  if (word == "models") return models_on_pool(args::models_flags(a), out);
  if (word == "datasets") {
    // No result is taken from this call, so the word succeeds once the call returns.
    train::datasets::run(out);
    return {};
  }
  if (word == "run") {
    const auto f = args::run_flags(a);
    return train::run::execute::run(f.config, f.dry_run, out);
  }
  if (word == "runs") return train::runs::run(a, out);
  if (word == "stop") return train::stop::run(out);
  if (word == "help") {
    out << kHelp;
    return {};
  }
  return fail(Error::cli(fmt::format(
      "Unknown train subcommand '{}'. Use: status | config | models | datasets | run | runs | stop",
      word)));
}

}  // namespace vesk::app::train_commands
