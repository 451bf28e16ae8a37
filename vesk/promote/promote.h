// Promotion of a scored candidate into a final slot, rollback to the slot's history ring, and
// bringing the local model server onto the model that is now active.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "vesk/raziduvo/types.h"
#include "vesk/util/error.h"

namespace vesk::raziduvo::ops {

namespace promote {
namespace gate::check {
// The candidate's first recorded score must reach `gate.min_score`.
Result<void> check(const types::RaziduvoFile& file, const std::string& name);
}  // namespace gate::check
namespace announce {
// Tells the server and prints whether it was bounced or the change waits for its next start.
Result<void> announce(const std::filesystem::path& model, std::ostream& out);
}  // namespace announce
// Freezes, stages and activates the candidate; the path of the slot's `active` link.
Result<std::filesystem::path> run_promote(const std::string& name, std::ostream& out);
}  // namespace promote

namespace relocate::freeze_into_final {
// A copy of `src` as the next version under `<slot>/weights`.
Result<std::filesystem::path> freeze_into_final(const std::filesystem::path& src,
                                                const std::filesystem::path& slot);
}  // namespace relocate::freeze_into_final

namespace lane_flip {
namespace next_version {
// "v" and one more than the largest index named in the directory ("v1" for none).
std::string next_version(const std::filesystem::path& dir);
}  // namespace next_version
namespace rotate_active_to_history {
// Moves `active` into the ring as its next version and trims the ring; none without `active`.
Result<std::optional<std::filesystem::path>> rotate_active_to_history(
    const std::filesystem::path& active, const std::filesystem::path& history,
    std::uint64_t ring_size);
}  // namespace rotate_active_to_history
namespace atomic_symlink {
// A new directory link at `link`, made under a temporary name and renamed into place.
Result<void> atomic_symlink(const std::filesystem::path& target, const std::filesystem::path& link);
}  // namespace atomic_symlink
}  // namespace lane_flip

namespace history_evict::evict_overflow {
// Moves the lowest-indexed links to the trash until at most `ring_size` remain.
Result<void> evict_overflow(const std::filesystem::path& history, std::uint64_t ring_size);
}  // namespace history_evict::evict_overflow

namespace rollback {
namespace mod_newest_history {
std::optional<std::filesystem::path> newest_history(const std::filesystem::path& history);
}  // namespace mod_newest_history
namespace run_rollback {
Result<std::filesystem::path> run_rollback(const std::string& name, std::ostream& out);
}  // namespace run_rollback
}  // namespace rollback

namespace serve_control {
enum class Applied { Bounced, Deferred };
namespace env {
// Sets VESK_MLX_MODEL for this process.
void bind(const std::filesystem::path& model);
}  // namespace env
namespace apply_after_promote {
// Bounces the server onto `model` unless a session uses it or it is down.
Result<Applied> apply_after_promote(const std::filesystem::path& model);
}  // namespace apply_after_promote
namespace bounce_live {
// Brings the server onto `model` whether or not sessions use it.
Result<void> bounce_live(const std::filesystem::path& model);
}  // namespace bounce_live
namespace server_switch {
// Points VESK_MLX_MODEL at `model` and, when the server answers, stops it (through its backend,
// and for the kinds whose backend cannot stop it, by ending the process on the configured
// port); starts it on the model, whatever the autostart setting, with the kind it was running
// as (keep_backend_kind), and confirms that /v1/models lists the model. A switch after which
// the server does not serve the model, a down one that cannot be started included, fails.
Result<void> switch_running(const std::filesystem::path& model);
// Where the backend is chosen automatically and a server answers, pins VESK_MLX_BACKEND to the
// kind it answers as, so that it can be started as such again once it is down.
void keep_backend_kind();
// Whether the running server lists `model`, by its path or by its directory's name.
bool serves(const std::filesystem::path& model);
// The folder of the model the running server serves, from its command line, when the server
// answers and lists it.
std::optional<std::filesystem::path> served_path();
}  // namespace server_switch
}  // namespace serve_control

}  // namespace vesk::raziduvo::ops
