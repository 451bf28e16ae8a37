#include "vesk/app/repl_dispatch_fullscreen.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "vesk/agent/spawn.h"
#include "vesk/engine/engine.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/mlx/settings.h"
#include "vesk/provider/sampling.h"
#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/repl/term/guard.h"
#include "vesk/repl/term/init.h"
#include "vesk/repl/tips_present/present.h"
#include "vesk/repl/widgets/pickers/pickers.h"
#include "vesk/tips/tips.h"
#include "vesk/tool/ask_user/ui.h"
#include "vesk/util/notice.h"
#include "vesk/util/utf8.h"

namespace vesk::app::repl_dispatch {

namespace {

// Warms the model catalogue so that the pickers find it ready. The session waits for it before
// it returns: the build reads process-wide tables that the program's exit destroys, so it must
// not run on past the session (a session whose terminal cannot be set up returns at once).
class CatalogWarmup {
 public:
  CatalogWarmup() {
    try {
      thread_ = std::thread([] {
        (void)pthread_setname_np(pthread_self(), "vesk-catalog");
        try {
          (void)model_catalog::catalog();
        } catch (...) {
          // A catalogue that cannot load now loads again when a picker asks.
        }
      });
    } catch (...) {
      // No thread: the catalogue loads on first use instead.
    }
  }
  ~CatalogWarmup() {
    if (thread_.joinable()) thread_.join();
  }
  CatalogWarmup(const CatalogWarmup&) = delete;
  CatalogWarmup& operator=(const CatalogWarmup&) = delete;

 private:
  std::thread thread_;
};

// Set to any valid UTF-8 value, the empty one included.
bool panic_test_requested() {
  const char* v = std::getenv("VESK_PANIC_TEST");
  return v != nullptr && util::is_valid_utf8(v);
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// What the console still holds is not meant for the shell that gets the terminal back.
void flush_stdin() { (void)::tcflush(STDIN_FILENO, TCIFLUSH); }

}  // namespace

std::pair<std::string, std::uint16_t> backend_of(const std::string& provider_name) {
  if (provider_name != "mlx") return {provider_name, 0};
  const auto s = provider::mlx::config::MlxSettings::resolve();
  return {std::string(provider::mlx::config::label(s.backend)), s.port};
}

Result<void> run_fullscreen(const config::LoadedConfig& loaded, BootContext& boot) {
  namespace run = repl::loop::run;
  engine::Engine& engine = *boot.engine;
  const CatalogWarmup catalog_warmup;
  repl::widgets::pickers::install();
  repl::AppState state = repl::AppState::create(engine);
  state.session_tag = first_chars(boot.session.id(), 8);
  tips::context::install_config(loaded.config.tips);
  tips::present::on_session_start(state);
  repl::complete::set_turn_complete_hook(&tips::present::on_turn_complete);
  engine.set_ui_sender(state.engine_tx);
  tool::ask_user::ui::set_ui_sender(state.engine_tx);
  agent::spawn::set_parent_ui_tx(state.engine_tx);
  provider::route_log::set_tui_active(true);
  util::notice::set_transcript(true);

  Result<void> result;
  {
    repl::term::TerminalGuard guard;
    if (panic_test_requested()) {
      repl::term::panic("VESK_PANIC_TEST: deliberate panic to exercise the crash-log hook");
    }
    auto terminal = repl::term::init_terminal();
    if (!terminal) {
      provider::route_log::set_tui_active(false);
      util::notice::set_transcript(false);
      result = fail(std::move(terminal.error()));
    } else {
      {
        run::EventPoller poller;
        rt::Receiver<run::PhoneMessage> remote = run::spawn_poller();
        run::LoopContext cx{engine,         boot.session, state,        *terminal,          poller,
                            &loaded.config, &loaded,      &boot.skills, &boot.user_commands};
        result = run::run_loop(cx, remote);
        remote.close();
      }
      provider::route_log::set_tui_active(false);
      util::notice::set_transcript(false);
      flush_stdin();
    }
  }  // the terminal handle goes, then the guard restores the terminal
  // Notes that came after the last frame; a redirected standard error has them already.
  for (const auto& line : util::notice::drain()) {
    if (::isatty(STDERR_FILENO) == 1) util::notice::note(line);
  }
  return result;
}

}  // namespace vesk::app::repl_dispatch
