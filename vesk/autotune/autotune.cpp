/*
 * Tunes a model, fuses the result into full weights and decides whether they replace the model
 * being served. Trying a model follows a fixed order: capture what serves now, keep a PendingSmoke
 * record, serve the candidate, ask it one question through the arena, then activate it or restore
 * what was captured. If a session is live the candidate is not tried but stored as pending_auto in
 * the config file, which run_resume and the idle hook pick up later and clear only after
 * activation. run_test uses the same capture and restore to score a candidate by name.
 */
#include "vesk/autotune/autotune.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "vesk/autotune/fuse.h"
#include "vesk/promote/promote.h"
#include "vesk/provider/mlx/backend.h"
#include "vesk/provider/mlx/probes.h"
#include "vesk/provider/mlx/registry.h"
#include "vesk/provider/mlx/settings.h"
#include "vesk/raziduvo/autotune_mode.h"
#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/ssd_stage.h"
#include "vesk/raziduvo/toast.h"
#include "vesk/raziduvo/unfinished.h"
#include "vesk/tune/tune.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo::ops {
namespace fs = std::filesystem;
namespace mlx = provider::mlx;
using toast::macos_note::macos_note;

namespace {

constexpr std::string_view kSmokePrompt = "Reply with the single word: ok";

// A session counts as live as soon as the registry's snapshot holds one pid.
bool session_live() { return !mlx::registry::snapshot().pids.empty(); }

// The arena splits a spec at its first slash, so the path's own slashes survive: "mlx//m/x" is
// read as provider "mlx" and model "/m/x".
std::string spec_for(const fs::path& dir) { return "mlx/" + util::to_utf8_lossy(dir.string()); }

// Follows symbolic links, so a link to a directory that is gone counts as missing, and so does a
// path whose status cannot be read.
bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

std::string trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f' || s.front() == '\v')) {
    s.remove_prefix(1);
  }
  return std::string(s);
}

// The record of a smoke test under way, cleared when the command gets past it; a command killed
// meanwhile leaves it for `status` to show and `resume` to act on.
class PendingSmoke {
 public:
  PendingSmoke(const std::string& op, const fs::path& candidate,
               const autotune::PriorServing& prior) {
    unfinished::PendingOp rec;
    rec.op = op;
    rec.candidate = util::to_utf8_lossy(candidate.string());
    // The same order of preference as in restore(): what was served, then the slot's active link,
    // then the variable. With none of them, prior stays unset.
    if (auto model = prior.served ? prior.served : prior.active) {
      rec.prior = util::to_utf8_lossy(model->string());
    } else if (prior.model_env) {
      rec.prior = *prior.model_env;
    }
    // The outcome of the write below is dropped, so a record that cannot be stored does not stop
    // the test.
    rec.pid = static_cast<std::uint32_t>(::getpid());
    (void)unfinished::record(rec);
  }
  ~PendingSmoke() { unfinished::clear(); }
  // A copy's destructor would clear the record while the test is still under way.
  PendingSmoke(const PendingSmoke&) = delete;
  PendingSmoke& operator=(const PendingSmoke&) = delete;
};

}  // namespace

namespace smoke {
namespace smoke_pass {
// One good candidate is enough. A reply with zero output tokens does not count even if it has
// text, and neither does blank text or an "ERROR:" output.
bool smoke_pass(const arena::ArenaResult& result) {
  for (const auto& c : result.candidates) {
    if (c.output_tokens == 0) continue;
    const std::string reply = trim_left(c.output);
    if (reply.empty() || reply.starts_with("ERROR:")) continue;
    return true;
  }
  return false;
}
}  // namespace smoke_pass
namespace smoke_score {
// A reply that is merely there says nothing of the model's quality: the score asks for the
// single word the prompt asks for, in any case, with white space and end punctuation around it.
double smoke_score(const arena::ArenaResult& result) {
  if (!smoke_pass::smoke_pass(result)) return 0.0;
  for (const auto& c : result.candidates) {
    if (c.output_tokens == 0) continue;
    std::string word = trim_left(c.output);
    // Strips the end only, as the front is trimmed already: " OK.\n" becomes "OK" and scores 1.0,
    // while "ok, done" stays as it is and scores 0.0.
    while (!word.empty() && std::string_view(" \t\r\n.!").find(word.back()) != std::string::npos) {
      word.pop_back();
    }
    if (word.size() == 2 && (word[0] == 'o' || word[0] == 'O') &&
        (word[1] == 'k' || word[1] == 'K')) {
      return 1.0;
    }
  }
  return 0.0;
}
}  // namespace smoke_score
}  // namespace smoke

namespace autotune {

namespace promote {
// Holds the "active" link that names the model in use and the "history" kept beside it.
fs::path auto_slot_dir(const fs::path& final_lane) { return final_lane / "_auto"; }
}  // namespace promote

namespace candidate {
// Tunes, checks for the adapter, then merges it into the base model. Each step needs the one
// before, and the first error is returned as it is.
Result<BuiltCandidate> build(const types::RaziduvoConfig& config, const std::string& model_path,
                             const std::string& data_dir, std::uint32_t iters, std::ostream& err) {
  if (auto t = tune::run_tune(model_path, data_dir, iters, err); !t) return fail(t.error());
  const std::string name = tune::run_name(model_path);
  const fs::path adapter = tune::adapter_dir_for(config.lanes.test, name);
  // A tune that reports success is not enough, as the fuse step reads this directory.
  if (!exists_followed(adapter)) {
    return fail(Error::cli("auto-tune: adapter dir missing after tune: " + adapter.string()));
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The seconds become part of the directory name, so a run named "m" at second 100 gives
  // "m-fused-100". The floor of zero keeps a minus sign out of it when the clock stands before
  // 1970.
  const auto secs =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const fs::path fused = config.lanes.test / fmt::format("{}-fused-{}", name, secs);
  macos_note("Raziduvo \u2014 fusing LoRA",
             fmt::format("{}: merging adapter into full model", name));
  if (auto f = fuse::run(model_path, adapter, fused); !f) return fail(f.error());
  return BuiltCandidate{fused, name};
}
}  // namespace candidate

namespace evaluate {
namespace current_active_path {
// Returns the link's target as stored and does not check that it still exists. No value means that
// the link could not be read, for example because nothing has been activated yet.
std::optional<fs::path> current_active_path(const fs::path& slot) {
  std::error_code ec;
  fs::path target = fs::read_symlink(slot / "active", ec);
  if (ec) return std::nullopt;
  return target;
}
}  // namespace current_active_path

namespace smoke_path {
// False means that the candidate failed; an error means that the running server could not be
// stopped, so nothing was learned about the candidate. The candidate stays bound afterwards and
// may be serving, so putting the prior model back is left to the caller.
Result<bool> smoke_path(const fs::path& dir, std::string* why) {
  // Bound before the settings are resolved, and needed even with no server up, since a server's
  // next start reads the bound model.
  serve_control::env::bind(dir);
  const auto s = mlx::config::MlxSettings::resolve();
  if (mlx::backend::is_server_up(s)) {
    // Comes before the stop so that the server can be started again as the kind it is now.
    serve_control::server_switch::keep_backend_kind();
    if (auto st = mlx::backend::backend_for(s.backend).stop_server(s); !st) return fail(st.error());
    // The candidate must answer itself: a server that cannot come up on it fails the test,
    // with the server's own reason, or with why none came up.
    if (auto sw = serve_control::server_switch::switch_running(dir); !sw) {
      if (why != nullptr) {
        // Resolves the settings again, since `s` dates from before the switch, to tell a server
        // that is up but refused the model from one that is not there.
        const bool answers = mlx::backend::is_server_up(mlx::config::MlxSettings::resolve());
        *why = (answers ? "the server refused it: " : "no server came up on it: ") +
               sw.error().display();
      }
      return false;
    }
  }
  const auto result = arena::runner::run(kSmokePrompt, spec_for(dir));
  if (!smoke::smoke_pass::smoke_pass(result)) return false;
  // A reply from another model is no pass of this one.
  return serve_control::server_switch::serves(dir);
}
}  // namespace smoke_path
}  // namespace evaluate

namespace serving {
namespace capture {
// Has to run before anything binds or switches to a candidate, or the candidate itself would be
// recorded as the prior model.
PriorServing capture(const fs::path& slot) {
  PriorServing p;
  // Whatever happens to the server from here, it can be started again as what it is now.
  serve_control::server_switch::keep_backend_kind();
  auto env = util::env::get("VESK_MLX_MODEL");
  // An empty value or one that is not valid UTF-8 is treated as if the variable were unset.
  if (env && !env->empty() && util::is_valid_utf8(*env)) p.model_env = *env;
  p.active = evaluate::current_active_path::current_active_path(slot);
  p.served = serve_control::server_switch::served_path();
  return p;
}
}  // namespace capture

namespace restore {
// Tries the captured sources in order and uses the first one present: the model served, the active
// link, the variable.
Result<void> restore(const PriorServing& prior) {
  // What the server itself served comes first, and serves again even where the server has gone
  // down since: the slot and the variable only say what was meant to be served.
  if (prior.served) return serve_control::server_switch::switch_running(*prior.served);
  std::optional<fs::path> model;
  if (prior.active) {
    model = *prior.active;
  } else if (prior.model_env) {
    model = fs::path(*prior.model_env);
  }
  // With nothing captured there is nothing to put back, which counts as success.
  if (!model) return {};
  // Nothing was seen serving before: a server that is down stays down, and its next start
  // reads the variable.
  if (!mlx::backend::is_server_up(mlx::config::MlxSettings::resolve())) {
    serve_control::env::bind(*model);
    return {};
  }
  // A server is up although none was seen serving a model at capture, so it is moved to the
  // intended one.
  return serve_control::server_switch::switch_running(*model);
}
}  // namespace restore
}  // namespace serving

namespace activate {
namespace server_ready {
bool server_ready() {
  const auto s = mlx::config::MlxSettings::resolve();
  if (!mlx::backend::is_server_up(s)) return false;
  // A backend that loads on the first request has no model loaded yet, so being up is all that can
  // be asked of it here.
  if (mlx::backend::backend_for(s.backend).loads_lazily()) return true;
  // The local inference server lists a model by its directory's name.
  return mlx::backend::model_loaded(s) || serve_control::server_switch::serves(s.model);
}
}  // namespace server_ready

namespace rollback_to_prior {
Result<void> rollback_to_prior(const fs::path& link, const PriorServing& prior) {
  const auto target = prior.active_target();
  if (!target) return {};
  // The link goes back before the server is bounced, so it names the prior model even if the
  // bounce fails.
  if (auto l = lane_flip::atomic_symlink::atomic_symlink(*target, link); !l) return l;
  return serve_control::bounce_live::bounce_live(*target);
}
}  // namespace rollback_to_prior

namespace activate {
// Moves the staged weights into the slot, points the "active" link at them and bounces the server
// onto them. It returns the link and not the weights' own path. When the bounce or the readiness
// check fails, rollback_to_prior is called and the error names the frozen weights.
Result<fs::path> activate(const fs::path& staged, const fs::path& final_lane,
                          const PriorServing& prior) {
  const fs::path slot = promote::auto_slot_dir(final_lane);
  const fs::path link = slot / "active";
  const fs::path history = slot / "history";
  auto frozen = relocate::freeze_into_final::freeze_into_final(staged, slot);
  if (!frozen) return fail(frozen.error());
  // From here on two paths matter: the one returned here is linked and served, while the frozen
  // one is what a failure message names.
  auto served = ssd_stage::stage::stage::stage(*frozen);
  if (!served) return fail(served.error());
  // Read before the rotation, so a config that cannot be loaded ends the activation before this
  // function has moved the link.
  auto cfg = config::load::load();
  if (!cfg) return fail(cfg.error());
  // Runs while the link still names the old target; after the swap below only the new one would be
  // there to rotate.
  auto rotated = lane_flip::rotate_active_to_history::rotate_active_to_history(
      link, history, cfg->file.history.ring_size);
  if (!rotated) return fail(rotated.error());
  if (auto l = lane_flip::atomic_symlink::atomic_symlink(*served, link); !l) return fail(l.error());
  auto bounced = serve_control::bounce_live::bounce_live(*served);
  // Both are needed: a bounce may report success while the server is not yet ready with the model.
  if (bounced && server_ready::server_ready()) return link;
  // If the rollback fails too, its error is returned in place of the activation's.
  if (auto r = rollback_to_prior::rollback_to_prior(link, prior); !r) return fail(r.error());
  const std::string why =
      bounced ? std::string("server did not come up at serving check") : bounced.error().display();
  return fail(Error::cli(fmt::format(
      "auto-tune: activation failed ({}); rolled back to prior active. failed weights: {}", why,
      frozen->string())));
}
}  // namespace activate
}  // namespace activate

namespace outcome {
// On success, Deferred and Ready return the fused directory and Activate returns the slot's link.
// Rejected ends in an error even when the prior model came back without trouble.
Result<fs::path> apply(OutcomeKind kind, const types::RaziduvoConfig& config,
                       const fs::path& fused_dir, const std::string& name,
                       const PriorServing& prior) {
  switch (kind) {
    case OutcomeKind::Deferred: {
      // Loaded again and not taken from `config`, which was read before the long tune; saving that
      // older copy would overwrite changes made in the meantime. Nothing is restored here because
      // a deferred candidate was never served.
      auto file = save::load_file_fresh::load_file_fresh();
      if (!file) return fail(file.error());
      file->pending_auto = util::to_utf8_lossy(fused_dir.string());
      if (auto s = save::save_file::save_file(*file); !s) return fail(s.error());
      macos_note("Raziduvo \u2014 update deferred",
                 fmt::format("{}: session live; staged. run `raziduvo resume` when idle", name));
      return fused_dir;
    }
    case OutcomeKind::Rejected: {
      // The smoke test may have left the candidate serving, so the prior model comes back before
      // the rejection is reported. If that fails, its error is returned instead.
      if (auto r = serving::restore::restore(prior); !r) return fail(r.error());
      macos_note("Raziduvo \u2014 update rejected",
                 fmt::format("{}: fused model failed smoke eval; kept current", name));
      return fail(
          Error::cli(fmt::format("auto-tune: candidate '{}' failed smoke eval \u2014 not activated",
                                 util::to_utf8_lossy(fused_dir.filename().string()))));
    }
    case OutcomeKind::Ready: {
      // The candidate passed but is not to be applied, so the prior model returns. pending_auto is
      // not written here, so run_resume will not find this candidate.
      if (auto r = serving::restore::restore(prior); !r) return fail(r.error());
      macos_note("Raziduvo \u2014 candidate ready",
                 fmt::format("{}: passed; apply manually (self_update_mode=manual)", name));
      return fused_dir;
    }
    case OutcomeKind::Activate: {
      // No restore comes first, since the candidate is meant to go on serving.
      auto link = activate::activate::activate(fused_dir, config.lanes.final_, prior);
      if (!link) return fail(link.error());
      macos_note("Raziduvo \u2014 auto-update active",
                 fmt::format("{}: updated model now serving", name));
      return *link;
    }
  }
  return fail(Error::cli("auto-tune: unknown outcome"));
}
}  // namespace outcome

Result<fs::path> run_auto_tune(std::string_view mode_text, const std::string& model_path,
                               const std::string& data_dir, std::uint32_t iters,
                               std::ostream& err) {
  // Only the Auto mode leads to activation; with another one, a candidate that passes ends as
  // Ready.
  const bool automatic = mode::parse(mode_text) == mode::Mode::Auto;
  auto cfg = config::load::load();
  if (!cfg) return fail(cfg.error());
  auto built = candidate::build(*cfg, model_path, data_dir, iters, err);
  if (!built) return fail(built.error());
  const fs::path slot = promote::auto_slot_dir(cfg->lanes.final_);
  // Asked after the build, which can take long, and asked once, so the choice to skip the smoke
  // test and the outcome below rest on the same answer.
  const bool live = session_live();
  const PriorServing prior = serving::capture::capture(slot);
  bool pass = false;
  std::string refusal;
  // Declared outside the block so that the record lasts through apply() and is cleared only once
  // the candidate is activated or undone.
  std::optional<PendingSmoke> pending;
  if (!live) {
    pending.emplace("auto-tune smoke test", built->fused_dir, prior);
    // Whatever goes wrong in the smoke tests, the model served before is served again.
    auto restored_with = [&](Error e) -> Result<fs::path> {
      // When restoring fails as well, both messages go into one error, so neither cause is lost.
      if (auto r = serving::restore::restore(prior); !r) {
        return fail(Error::cli(fmt::format("{}; restoring the prior model failed too: {}",
                                           e.display(), r.error().display())));
      }
      return fail(std::move(e));
    };
    // Only an error matters in this run: a current model that merely fails the test does not hold
    // the candidate back.
    if (auto current = evaluate::current_active_path::current_active_path(slot)) {
      auto baseline = evaluate::smoke_path::smoke_path(*current);
      if (!baseline) return restored_with(baseline.error());
    }
    auto verdict = evaluate::smoke_path::smoke_path(built->fused_dir, &refusal);
    if (!verdict) return restored_with(verdict.error());
    pass = *verdict;
  }
  // The live case must come first: the smoke test was skipped then and `pass` is still false,
  // which would otherwise read as a rejection.
  const OutcomeKind kind = live        ? OutcomeKind::Deferred
                           : !pass     ? OutcomeKind::Rejected
                           : automatic ? OutcomeKind::Activate
                                       : OutcomeKind::Ready;
  auto applied = outcome::apply(kind, *cfg, built->fused_dir, built->name, prior);
  // The refusal is filled in only when the server could not be switched to the candidate. A
  // candidate that came up but answered badly keeps the plain message.
  if (!applied && kind == OutcomeKind::Rejected && !refusal.empty()) {
    return fail(Error::cli(fmt::format("{} ({})", applied.error().display(), refusal)));
  }
  return applied;
}

namespace resume {
Result<fs::path> run_resume() {
  auto cfg = config::load::load();
  if (!cfg) return fail(cfg.error());
  // A smoke test killed part-way left its candidate serving: the model served before it comes
  // back first.
  if (auto op = unfinished::load(); op && unfinished::abandoned(*op)) {
    if (op->prior) {
      // On failure the record is left in place, so a later resume can try the same undo again.
      if (auto r = serve_control::server_switch::switch_running(*op->prior); !r) {
        return fail(
            Error::cli(fmt::format("raziduvo resume: serving {} again after the "
                                   "interrupted {} failed: {}",
                                   *op->prior, op->op, r.error().display())));
      }
    }
    unfinished::clear();
    std::cerr << fmt::format("raziduvo resume: the interrupted {} of {} is undone; {} serves\n",
                             op->op, op->candidate, op->prior.value_or("the configured model"));
    // With nothing staged, undoing the interrupted test was the whole job, and the model put back
    // is the result. With a staged candidate the function goes on to try it.
    if (!cfg->file.pending_auto && op->prior) return fs::path(*op->prior);
  }
  if (!cfg->file.pending_auto) {
    return fail(Error::cli("raziduvo resume: nothing staged (no pending_auto)"));
  }
  // Refers into `cfg`, which lives to the end of the function; the reset further down acts on a
  // separately loaded file and leaves this text alone.
  const std::string& stored = *cfg->file.pending_auto;
  if (!exists_followed(stored)) {
    return fail(Error::cli("raziduvo resume: staged candidate missing on disk: " + stored));
  }
  // Checked before the capture and the smoke test, because both the test and the activation can
  // switch the server under a running session. The candidate stays staged.
  if (session_live()) {
    return fail(Error::cli(
        "raziduvo resume: a session is live \u2014 try again when idle (won't disrupt it)"));
  }
  const fs::path slot = promote::auto_slot_dir(cfg->lanes.final_);
  const PriorServing prior = serving::capture::capture(slot);
  // Lives to the end of the function, so the record also covers the activation and the save after
  // it.
  PendingSmoke pending("resume smoke test", stored, prior);
  auto pass = evaluate::smoke_path::smoke_path(stored);
  if (!pass) return fail(pass.error());
  if (!*pass) {
    if (auto r = serving::restore::restore(prior); !r) return fail(r.error());
    return fail(Error::cli(
        "raziduvo resume: staged candidate failed smoke eval \u2014 not activated: " + stored));
  }
  auto link = activate::activate::activate(stored, cfg->lanes.final_, prior);
  if (!link) return fail(link.error());
  // pending_auto is cleared only now, after activation, so each earlier return keeps the candidate
  // for another try. The file is read again because `cfg` is older than the smoke test.
  auto file = save::load_file_fresh::load_file_fresh();
  if (!file) return fail(file.error());
  file->pending_auto.reset();
  if (auto s = save::save_file::save_file(*file); !s) return fail(s.error());
  return *link;
}
}  // namespace resume

namespace idle_apply {
// Does not ask whether a session is live or whether the mode is Auto; the caller must have done
// so. It has no result to return and reports through the two streams.
void evaluate_and_activate(const fs::path& staged, const fs::path& final_lane, std::ostream& out,
                           std::ostream& err) {
  const fs::path slot = promote::auto_slot_dir(final_lane);
  const PriorServing prior = serving::capture::capture(slot);
  PendingSmoke pending("idle smoke test", staged, prior);
  auto pass = evaluate::smoke_path::smoke_path(staged);
  // An error and a plain failure end alike here: the prior model is put back and pending_auto
  // stays set.
  if (!pass || !*pass) {
    (void)serving::restore::restore(prior);
    err << "raziduvo: staged Auto candidate failed idle smoke eval \u2014 kept current model, "
           "pending preserved\n";
    err.flush();
    return;
  }
  auto link = activate::activate::activate(staged, final_lane, prior);
  if (!link) {
    err << "raziduvo: idle activation failed (" << link.error().display()
        << ") \u2014 pending preserved for `raziduvo resume`\n";
    err.flush();
    return;
  }
  // By now the new model is active, so a config that cannot be reloaded or saved does not turn
  // this into a failure, and the success message still follows.
  if (auto file = save::load_file_fresh::load_file_fresh()) {
    file->pending_auto.reset();
    (void)save::save_file::save_file(*file);
  }
  macos_note("Raziduvo \u2014 auto-update applied", "staged model activated automatically on idle");
  out << "raziduvo: auto-activated staged model \u2192 " << link->string() << "\n";
  out.flush();
}
}  // namespace idle_apply

namespace idle_hook {
void auto_activate_on_idle(const ::vesk::config::AppConfig& app, std::ostream& out,
                           std::ostream& err) {
  const bool automatic = mode::parse(app.training.self_update_mode) == mode::Mode::Auto;
  auto cfg = raziduvo::config::load::load();
  // An unreadable config ends the hook without a message, unlike the commands, which return the
  // error.
  if (!cfg) return;
  if (!cfg->enabled || !cfg->file.pending_auto) return;
  const fs::path staged = *cfg->file.pending_auto;
  // Checked before the mode and the session, so a missing directory is reported in manual mode and
  // during a live session too.
  if (!exists_followed(staged)) {
    err << "raziduvo: pending_auto points at a missing dir \u2014 left for `raziduvo resume` to "
           "report\n";
    err.flush();
    return;
  }
  if (!automatic || session_live()) return;
  idle_apply::evaluate_and_activate(staged, cfg->lanes.final_, out, err);
}
}  // namespace idle_hook

}  // namespace autotune

namespace test {
namespace persist {
Result<void> record_score(const std::string& name, double score) {
  auto file = save::load_file_fresh::load_file_fresh();
  if (!file) return fail(file.error());
  // Looks the candidate up by name, so testing it again replaces its score and does not add a
  // second entry.
  auto it = std::find_if(file->candidates.begin(), file->candidates.end(),
                         [&](const auto& c) { return c.name == name; });
  if (it != file->candidates.end()) {
    it->score = score;
  } else {
    types::CandidateEntry e;
    e.name = name;
    e.score = score;
    file->candidates.push_back(std::move(e));
  }
  return save::save_file::save_file(*file);
}
}  // namespace persist

// Returns the score only after it is saved. A score of 0.0 is a valid result and is recorded;
// failures to serve, answer or restore are errors and leave the stored score as it was.
Result<double> run_test(const std::string& name) {
  auto cfg = config::load::load();
  if (!cfg) return fail(cfg.error());
  const fs::path path = cfg->lanes.test / name;
  if (!exists_followed(path)) return fail(Error::cli("candidate not found: " + path.string()));
  // The candidate is served for the test and the model served before is put back afterwards: a
  // score of whatever model happened to answer would open the gate for the wrong weights.
  const autotune::PriorServing prior =
      autotune::serving::capture::capture(autotune::promote::auto_slot_dir(cfg->lanes.final_));
  PendingSmoke pending("test", path, prior);
  // Kept in a lambda so that an early return inside it still reaches the restore below.
  auto scored = [&]() -> Result<double> {
    serve_control::env::bind(path);
    // With no server up, the binding alone has to lead the request to this candidate.
    if (mlx::backend::is_server_up(mlx::config::MlxSettings::resolve())) {
      if (auto sw = serve_control::server_switch::switch_running(path); !sw) {
        return fail(Error::cli(fmt::format("raziduvo test: the server did not come up on {}: {}",
                                           name, sw.error().display())));
      }
    }
    const auto result = arena::runner::run(kSmokePrompt, spec_for(path));
    // A provider's failure is the command's error, not a score.
    for (const auto& c : result.candidates) {
      const std::string reply = trim_left(c.output);
      if (reply.starts_with("ERROR:")) {
        // Skips the six characters of "ERROR:", so "ERROR: boom" is reported as "boom" after the
        // command's own prefix.
        return fail(Error::provider(fmt::format("raziduvo test: {}", trim_left(reply.substr(6)))));
      }
    }
    if (!serve_control::server_switch::serves(path)) {
      return fail(Error::cli(
          fmt::format("raziduvo test: the server's listing does not name {}; the reply is not the "
                      "candidate's and is not scored",
                      name)));
    }
    return smoke::smoke_score::smoke_score(result);
  };
  auto score = scored();
  // Runs before the score is looked at, so a failed test puts the prior model back as well.
  auto restored = autotune::serving::restore::restore(prior);
  // When both went wrong the test's own error is the one returned.
  if (!score) return fail(score.error());
  if (!restored) return fail(restored.error());
  if (auto r = persist::record_score(name, *score); !r) return fail(r.error());
  return *score;
}
}  // namespace test

}  // namespace vesk::raziduvo::ops
