#include "vesk/app/after_session.h"

#include <fmt/format.h>

#include <ostream>

#include "vesk/app/session_instance.h"
#include "vesk/autotune/autotune.h"
#include "vesk/log/insights.h"
#include "vesk/log/read.h"
#include "vesk/provider/mlx/lifecycle.h"

namespace vesk::app::after_session {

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
  raziduvo::ops::autotune::idle_hook::auto_activate_on_idle(config, out, err);
}

}  // namespace vesk::app::after_session
