/*
 * Runs one LoRA fine-tune by spawning a trainer, and reports on it to a stream and through desktop
 * notes. run_tune derives the adapter directory from the model path, refuses it if it lies under
 * the base lane, creates it, and only then calls stream_lora, which turns a fixed recipe into a
 * launch and streams the trainer's output. Each output line goes through a callback to the
 * Narrator, which rewrites the lines it recognises and counts checkpoints; run_tune reads that
 * count once the stream has ended. Failures are returned as a failed Result, and an unsuccessful
 * exit of the trainer counts as one.
 */
#include "vesk/tune/tune.h"

#include <fmt/format.h>

#include <iostream>

#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/ops/tune/parse/parse.h"
#include "vesk/raziduvo/paths.h"
#include "vesk/raziduvo/toast.h"
#include "vesk/train/flags.h"
#include "vesk/train/run.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo::ops::tune {
namespace fs = std::filesystem;
namespace parse = raziduvo::ops::tune::parse;
using toast::macos_note::macos_note;

namespace canned::canned_recipe {
// Only the model, data, step count and adapter directory vary. The save and report intervals don't
// scale with iters, so a run of fewer than 10 steps never reaches a multiple of save_every.
train::TrainRecipe recipe(const std::string& model_path, const std::string& data_dir,
                          std::uint32_t iters, const fs::path& adapter_dir) {
  train::TrainRecipe r;
  r.model.id = model_path;
  r.dataset.path = data_dir;
  r.params.max_steps = iters;
  r.params.batch_size = 1;
  r.params.num_layers = train::NumLayers{4};
  r.params.save_every = 10;
  r.params.steps_per_report = 2;
  r.run.adapter_dir = util::to_utf8_lossy(adapter_dir.string());
  return r;
}
}  // namespace canned::canned_recipe

namespace narrate {
// Lines that classify as none of the three known kinds are passed on unchanged but indented, so
// the trainer's own messages still reach the user. With err null the output goes to std::cerr.
void Narrator::line(const std::string& text) {
  std::ostream& out = err ? *err : std::cerr;
  const auto c = parse::classify(text);
  if (const auto* r = std::get_if<parse::Report>(&c)) {
    // Step 10 of 100 with loss 1.23456 prints as "iter   10/100  train loss 1.235".
    out << fmt::format("  iter {:>4}/{}  train loss {:.3f}\n", r->iter, iters, r->train_loss);
  } else if (const auto* v = std::get_if<parse::ValLoss>(&c)) {
    out << fmt::format("  iter {:>4}/{}  VAL loss {:.3f}\n", v->iter, iters, v->val_loss);
  } else if (const auto* s = std::get_if<parse::Saved>(&c)) {
    ++checkpoints;
    out << fmt::format("  iter {:>4}/{}  * safetensors checkpoint written\n", s->iter, iters);
    // Flushed here as well as at the end, so the line is out before the note is posted.
    out.flush();
    macos_note("Raziduvo \u2014 safetensors update in progress",
               fmt::format("{}: checkpoint at iter {}/{}", label, s->iter, iters));
  } else {
    out << "  " << text << '\n';
  }
  out.flush();
}
}  // namespace narrate

namespace spawn {
// A failed result means the launch couldn't be built, started or streamed. A trainer that ran and
// exited badly still yields a status, so the caller must check success() too.
Result<rt::ExitStatus> stream_lora(const std::string& model_path, const std::string& data_dir,
                                   std::uint32_t iters, const fs::path& adapter_dir,
                                   const std::function<void(const std::string&)>& on_line) {
  const auto recipe = canned::canned_recipe::recipe(model_path, data_dir, iters, adapter_dir);
  // The config path lies inside adapter_dir, which run_tune has created by now.
  auto launch = train::flags::argv::build(recipe, adapter_dir / "mlx.yaml");
  if (!launch) return fail(std::move(launch.error()));
  auto spawned = train::run::spawn::start(*launch);
  if (!spawned) return fail(std::move(spawned.error()));
  return train::run::spawn::stream(*spawned, on_line);
}
}  // namespace spawn

std::string run_name(std::string_view model_path) {
  while (!model_path.empty() && model_path.back() == '/') model_path.remove_suffix(1);
  const auto slash = model_path.rfind('/');
  if (slash != std::string_view::npos) model_path.remove_prefix(slash + 1);
  return std::string(model_path);
}

// Only the last path component counts, so "a/foo" and "b/foo" both map to "foo-lora".
fs::path adapter_dir_for(const fs::path& test_lane, const std::string& name) {
  return test_lane / (name + "-lora");
}

Result<void> run_tune(const std::string& model_path, const std::string& data_dir,
                      std::uint32_t iters, std::ostream& err) {
  auto cfg = config::load::load();
  if (!cfg) return fail(std::move(cfg.error()));
  const std::string name = run_name(model_path);
  const fs::path adapter_dir = adapter_dir_for(cfg->lanes.test, name);
  // Checked before anything is created, so a refused run leaves no directory behind.
  if (lanes::base::is_under_base::is_under_base(adapter_dir, cfg->lanes.base)) {
    return fail(Error::permission("never_mutate_base: writes to " + cfg->lanes.base.string() +
                                  " are forbidden"));
  }
  std::error_code ec;
  // With ec this reports failure without throwing. A directory that already exists is no error, so
  // a second run with the same name uses it again.
  fs::create_directories(adapter_dir, ec);
  if (ec) {
    return fail(
        Error::cli(fmt::format("mkdir {}: {}", adapter_dir.string(), Error::io(ec).message())));
  }
  err << fmt::format("raziduvo tune: {} ({} iters)\n", name, iters)
      << fmt::format("  data     {}\n", data_dir)
      << fmt::format("  adapters {}\n", adapter_dir.string());
  err.flush();
  macos_note("Raziduvo \u2014 fine-tune started", fmt::format("{}: {} iters, LoRA", name, iters));
  narrate::Narrator narrator{name, iters, 0, &err};
  // The lambda holds narrator by reference, which works because stream_lora returns only after the
  // last line, while narrator is still alive.
  auto status = spawn::stream_lora(model_path, data_dir, iters, adapter_dir,
                                   [&](const std::string& line) { narrator.line(line); });
  if (!status) return fail(std::move(status.error()));
  if (!status->success()) {
    const std::string shown = train::run::execute::exit_text(*status);
    macos_note("Raziduvo \u2014 fine-tune FAILED",
               fmt::format("{}: trainer exited {}", name, shown));
    return fail(Error::cli(train::which_bin::resolve("mlx_lm.lora").name + " exited " + shown));
  }
  macos_note("Raziduvo \u2014 fine-tune complete",
             fmt::format("{}: {} safetensors checkpoints in 2_test", name, narrator.checkpoints));
  err << fmt::format("raziduvo tune: done \u2014 {} checkpoints in {}\n", narrator.checkpoints,
                     adapter_dir.string());
  err.flush();
  return {};
}

}  // namespace vesk::raziduvo::ops::tune
