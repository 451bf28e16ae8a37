#include "vesk/app/after_session.h"

#include <fmt/format.h>

#include <ostream>

#include "vesk/app/session_instance.h"
#include "vesk/log/insights.h"
#include "vesk/log/read.h"
#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/provider/mlx/registry.h"
#include "vesk/raziduvo/autotune_mode.h"
#include "vesk/raziduvo/config.h"

namespace vesk::app::after_session {

namespace {

void idle_activation(const config::AppConfig& config, std::ostream& err) {
  namespace mode = raziduvo::ops::autotune::mode;
  const bool automatic = mode::parse(config.training.self_update_mode) == mode::Mode::Auto;
  auto staging = raziduvo::config::load::load();
  if (!staging || !staging->enabled) return;
  bool exists = false;
  if (staging->file.pending_auto) {
    std::error_code ec;
    (void)std::filesystem::status(*staging->file.pending_auto, ec);
    exists = !ec && std::filesystem::exists(*staging->file.pending_auto, ec);
  }
  const bool idle = provider::mlx::registry::snapshot().pids.empty();
  if (!(automatic && idle && staging->file.pending_auto && exists)) {
    if (staging->file.pending_auto && !exists) {
      err << "raziduvo: pending_auto points at a missing dir — left for `raziduvo resume` to "
             "report\n";
      err.flush();
    }
    return;
  }
  // Activation needs the staging lifecycle (smoke test, slots, activation), which is not built;
  // the candidate stays pending for `raziduvo resume`.
  err << "raziduvo: idle activation failed (staging is not available in this build) — pending "
         "preserved for `raziduvo resume`\n";
  err.flush();
}

}  // namespace

void run(const config::AppConfig& config, const session::Session& session, std::ostream& out,
         std::ostream& err) {
  provider::mlx::lifecycle::on_exit();
  session_instance::deregister();
  if (log::insights::store::load_config().console_autoexport) {
    if (auto path = log::bundle::export_trace_bundle(session.id())) {
      out << fmt::format("insights: exported session log → {}\n", path->string());
      out.flush();
    } else {
      err << fmt::format("insights: console_autoexport skipped ({})\n", path.error().display());
      err.flush();
    }
  }
  idle_activation(config, err);
}

}  // namespace vesk::app::after_session
