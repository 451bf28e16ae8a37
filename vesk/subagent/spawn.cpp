#include "vesk/subagent/spawn.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "vesk/agent/spawn.h"
#include "vesk/agent/subagent_registry.h"
#include "vesk/router/router.h"
#include "vesk/subagent/worktree.h"
#include "vesk/util/rt/runtime.h"
#include "vesk/util/utf8.h"

namespace vesk::subagent {
namespace fs = std::filesystem;
using agent::AgentPhase;

namespace spawn::util {
fs::path workdir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

std::string default_vesk_bin() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec || p.empty() ? std::string("vesk") : p.string();
}
}  // namespace spawn::util

namespace {
agent::SpawnConfig make_config(const std::string& provider, const std::string& model,
                               std::uint64_t timeout_secs, const task::SubagentTask& task,
                               const fs::path& dir) {
  return agent::SpawnConfig{provider, model, task.to_prompt(), task.label(), dir, timeout_secs};
}

std::string with_branch_line(std::string text, const worktree::WorktreeEntry& e) {
  return text + "\n\n" + worktree::committed_line(e);
}

// A turn that ended in an error is a failed run, whatever text came before it: the caller must
// not take a partial or empty answer for the agent's work. The partial text follows the error.
Result<agent::AgentOutcome> settled(Result<agent::AgentOutcome> outcome) {
  if (!outcome || !outcome->error) return outcome;
  std::string text = *outcome->error;
  if (!util::trim_white_space(outcome->summary).empty()) text += "\n\n" + outcome->summary;
  return std::unexpected(Error::cli(std::move(text)));
}
}  // namespace

namespace spawn::foreground {
Result<std::string> spawn(const std::string& provider, const std::string& model,
                          std::uint64_t timeout_secs, const task::SubagentTask& task) {
  const fs::path wd = util::workdir();
  const std::string bin = util::default_vesk_bin();
  auto wt = worktree::setup_worktree(wd, bin);
  if (!wt) return std::unexpected(wt.error());
  fs::path dir = wd;
  if (*wt) {
    dir = (*wt)->worktree;
    worktree::update_worktree_status((*wt)->id, AgentPhase::Running);
  }
  auto outcome = settled(
      agent::spawn::spawn_in_process(make_config(provider, model, timeout_secs, task, dir)));
  if (!*wt) {
    if (!outcome) return std::unexpected(outcome.error());
    return outcome->summary;
  }
  const auto& entry = **wt;
  worktree::update_worktree_status(entry.id, outcome ? AgentPhase::Complete : AgentPhase::Failed);
  auto cleaned = worktree::cleanup_worktree(entry);
  if (!outcome) return std::unexpected(outcome.error());
  if (cleaned && *cleaned) return with_branch_line(outcome->summary, entry);
  return outcome->summary;
}
}  // namespace spawn::foreground

namespace spawn::background {
Result<std::string> spawn_background(const std::string& provider, const std::string& model,
                                     const task::SubagentTask& task, std::uint64_t timeout_secs) {
  const fs::path wd = util::workdir();
  const std::string bin = util::default_vesk_bin();
  auto wt = worktree::setup_worktree(wd, bin);
  if (!wt) return std::unexpected(wt.error());
  worktree::WorktreeEntry entry = *wt ? **wt : worktree::register_session(wd, bin);
  const bool is_worktree = !entry.branch.empty();
  agent::subagent::bg_results::record_start(entry.id, task.label());
  auto cfg = make_config(provider, model, timeout_secs, task, entry.worktree);
  rt::spawn([entry, is_worktree, cfg] {
    worktree::update_worktree_status(entry.id, AgentPhase::Running);
    auto outcome = settled(agent::spawn::spawn_in_process(cfg));
    const AgentPhase phase = outcome ? AgentPhase::Complete : AgentPhase::Failed;
    worktree::update_worktree_status(entry.id, phase);
    std::string text = outcome ? outcome->summary : outcome.error().message();
    if (is_worktree) {
      auto committed = worktree::commit_pending_work(entry);
      if (committed && *committed) text = with_branch_line(std::move(text), entry);
    }
    agent::subagent::bg_results::record_done(entry.id, phase, std::move(text));
    if (is_worktree) {
      (void)worktree::cleanup_worktree(entry);
    } else {
      worktree::unregister_worktree(entry.id);
    }
  }).detach();
  return entry.id;
}
}  // namespace spawn::background

namespace spawn_many {
std::string job_name(const MultiSpawn& job, std::size_t position) {
  return fmt::format("{}#{}", job.task.label(), position);
}

std::vector<JobResult> spawn_many(const std::vector<MultiSpawn>& jobs) {
  std::vector<rt::TaskHandle<JobResult>> running;
  running.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    running.push_back(rt::spawn([job = jobs[i], i]() -> JobResult {
      MultiSpawn settled = job;
      const std::string name = job_name(job, i);
      auto key = router::splice::route_job(settled.provider, settled.model, name, std::cerr);
      if (!key) return std::unexpected(key.error());
      auto result = spawn::foreground::spawn(settled.provider, settled.model, settled.timeout_secs,
                                             settled.task);
      if (*key) router::splice::route_done(**key);
      return result;
    }));
  }
  std::vector<JobResult> out;
  out.reserve(jobs.size());
  for (auto& h : running) {
    auto joined = h.join();
    if (joined) {
      out.push_back(std::move(*joined));
    } else {
      out.push_back(std::unexpected(Error::cli(joined.error().message)));
    }
  }
  return out;
}

std::vector<Result<std::string>> spawn_many_background(const std::vector<MultiSpawn>& jobs) {
  std::vector<Result<std::string>> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) {
    out.push_back(
        spawn::background::spawn_background(job.provider, job.model, job.task, job.timeout_secs));
  }
  return out;
}
}  // namespace spawn_many

namespace aggregate {
std::string fold_results(const std::vector<spawn_many::JobResult>& results) {
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += fmt::format("<subagent_result index=\"{}\" status=\"{}\">\n{}\n</subagent_result>\n",
                       i + 1, r ? "success" : "error", r ? *r : r.error().display());
  }
  return out;
}
}  // namespace aggregate

}  // namespace vesk::subagent
