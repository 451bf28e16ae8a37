// The auto-tune pipeline: tune and fuse a candidate, smoke-test it on the local server, then
// stage it, reject it, leave it ready or activate it in the `_auto` final slot; resuming a
// staged candidate, scoring a test-lane candidate and the idle auto-apply of a staged one.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesk/arena/arena.h"
#include "vesk/config/types.h"
#include "vesk/raziduvo/types.h"
#include "vesk/util/error.h"

namespace vesk::raziduvo::ops {

namespace autotune {

// What served before a staging change.
struct PriorServing {
  std::optional<std::string> model_env;
  std::optional<std::filesystem::path> active;
  // The folder the running server served, read from the server itself.
  std::optional<std::filesystem::path> served;
  std::optional<std::filesystem::path> active_target() const { return active; }
};

struct BuiltCandidate {
  std::filesystem::path fused_dir;
  std::string name;
};

enum class OutcomeKind { Deferred = 0, Rejected = 1, Ready = 2, Activate = 3 };

namespace promote {
std::filesystem::path auto_slot_dir(const std::filesystem::path& final_lane);
}  // namespace promote

namespace candidate {
// Tunes, checks the adapter directory and fuses it into `<test>/<name>-fused-<seconds>`.
Result<BuiltCandidate> build(const types::RaziduvoConfig& config, const std::string& model_path,
                             const std::string& data_dir, std::uint32_t iters, std::ostream& err);
}  // namespace candidate

namespace evaluate {
namespace current_active_path {
std::optional<std::filesystem::path> current_active_path(const std::filesystem::path& slot);
}  // namespace current_active_path
namespace smoke_path {
// Brings the local server onto `dir` and sends it the smoke prompt; a server that cannot come
// up on the model fails the test. VESK_MLX_MODEL stays on `dir`.
// A server that does not come up on `dir` fails the test; what failed ("the server refused it:
// …" or "no server came up on it: …") goes to `why` when given.
Result<bool> smoke_path(const std::filesystem::path& dir, std::string* why = nullptr);
}  // namespace smoke_path
}  // namespace evaluate

namespace serving {
namespace capture {
PriorServing capture(const std::filesystem::path& slot);
}  // namespace capture
namespace restore {
// Serves the model the server served at capture again, starting the server if it has gone down
// (a failure when it cannot); without one, points VESK_MLX_MODEL back at the prior model and
// brings a running server onto it.
Result<void> restore(const PriorServing& prior);
}  // namespace restore
}  // namespace serving

namespace activate {
namespace server_ready {
bool server_ready();
}  // namespace server_ready
namespace rollback_to_prior {
Result<void> rollback_to_prior(const std::filesystem::path& link, const PriorServing& prior);
}  // namespace rollback_to_prior
namespace activate {
// Freezes, stages and links the model as the `_auto` slot's active one and bounces the server
// onto it; the link is turned back to the prior target when the server does not serve it.
Result<std::filesystem::path> activate(const std::filesystem::path& staged,
                                       const std::filesystem::path& final_lane,
                                       const PriorServing& prior);
}  // namespace activate
}  // namespace activate

namespace outcome {
Result<std::filesystem::path> apply(OutcomeKind kind, const types::RaziduvoConfig& config,
                                    const std::filesystem::path& fused_dir, const std::string& name,
                                    const PriorServing& prior);
}  // namespace outcome

// `raziduvo auto-tune`: the fused directory, or the `_auto` slot's active link once activated.
Result<std::filesystem::path> run_auto_tune(std::string_view mode, const std::string& model_path,
                                            const std::string& data_dir, std::uint32_t iters,
                                            std::ostream& err);

namespace resume {
// Activates the candidate auto-tune staged while a session was live.
Result<std::filesystem::path> run_resume();
}  // namespace resume

namespace idle_apply {
void evaluate_and_activate(const std::filesystem::path& staged,
                           const std::filesystem::path& final_lane, std::ostream& out,
                           std::ostream& err);
}  // namespace idle_apply

namespace idle_hook {
// Activates a staged candidate when staging is on, the mode is automatic and no session is
// live; every outcome is a line on `out` or `err`.
void auto_activate_on_idle(const ::vesk::config::AppConfig& app, std::ostream& out,
                           std::ostream& err);
}  // namespace idle_hook

}  // namespace autotune

namespace smoke {
namespace smoke_pass {
// Some candidate produced tokens and a non-empty reply that is not an error.
bool smoke_pass(const arena::ArenaResult& result);
}  // namespace smoke_pass
namespace smoke_score {
double smoke_score(const arena::ArenaResult& result);
}  // namespace smoke_score
}  // namespace smoke

namespace test {
namespace persist {
// The first candidate entry of that name gets the score; a new name is appended without a path.
Result<void> record_score(const std::string& name, double score);
}  // namespace persist
// `raziduvo test`: the smoke score of a test-lane candidate, recorded in the state file. The
// server and VESK_MLX_MODEL are left as they are.
Result<double> run_test(const std::string& name);
}  // namespace test

}  // namespace vesk::raziduvo::ops
