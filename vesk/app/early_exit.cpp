// Help, version and configuration print.
#include "vesk/app/early_exit.h"

#include <string_view>

#include "vesk/app/train_commands/train_commands.h"
#include "vesk/build_info/build_info.h"
#include "vesk/serve/serve.h"
#include "vesk/ui/ui.h"
#include "vesk/util/dev.h"

namespace vesk::app {
namespace {

// The usage text after the title. The three subcommand groups are held apart from the frame so
// each can be kept next to its own commands' wording.
constexpr std::string_view kFrameHead = R"(
Usage:
  vesk [options] [prompt]

Options:
  -p, --provider <id>   Override provider id (try: auto-route)
  -m, --model <name>    Override model name
  -C, --workdir <path>  Override working directory
      --prompt <text>   Send prompt (for extension bridge)
      --json            Output newline-delimited JSON events
      --print-config    Print merged config and exit
      --auto-route      Use selvo auto-route for provider selection
      --mlx-tarvo       Force the mlx-tarvo backend (:8765); this is already the default
      --orchestrator    Start the orchestrator server before entering REPL
      --pm <mode>       Permission mode: ask|accept-edits|auto|bypass
      --remote <type>   Start remote relay (legacy): vesk
  remote start          Start Vesk Remote relay in background
  remote stop           Stop Vesk Remote relay
  remote status         Show Vesk Remote status
)";

// Starts its raw string on the line of its first entry, because kFrameHead already ends in a line
// feed and a break here would leave a blank line inside the list.
constexpr std::string_view kRaziduvoBlock =
    R"(  raziduvo status       Show Raziduvo lanes (active/history/candidates)
  raziduvo update <rep> Pull HF model into 2_test with live progress
  raziduvo export       Saved sessions -> train/valid.jsonl corpus
  raziduvo tune <model> Local LoRA fine-tune (mlx_lm.lora)
  raziduvo auto-tune    tune + fuse + flip _auto/active (VeskMenu Auto mode)
  raziduvo test <cand>  Arena-smoke a 2_test candidate and record its score
  raziduvo resume       Activate a fused auto-tune staged while busy
  raziduvo promote <c>  Flip a scored candidate to 3_final/<c>/active
  raziduvo rollback <n> Restore prior active from the history ring
)";

// Follows train_commands::kHelp in help_text and has no line feed in front of its first entry, so
// the text before it has to end its own last line.
constexpr std::string_view kAgentBlock =
    R"(  agent spawn [--provider p] [--model m] [--label l] --prompt <text>
  agent list             List agents (id, state, label, pid)
  agent send <id> <msg>  Queue followup (running) or resume (done)
  agent attach <id>      Tail events.jsonl until Ctrl+C
  agent stop <id>        Stop worker; keep session for resume
  agent interrupt <id> <msg>  Abort in-flight turn, inject message
  agent worker <id>      Internal: run worker loop for agent dir
)";

// Closes the usage text and ends in a line feed; early_text adds one more, so the printed help
// ends in an empty line.
constexpr std::string_view kFrameTail =
    R"(  run [--auto] [text]   Run a task non-interactively (--task <file> for a task file)
  vesk dev [args]        Run the development binary (vesk-dev)
  vesk export --pdf [id] Export a session to a styled PDF (newest if id omitted)
  vesk models            List all available providers and models
  vesk targets           List project roots and whether each symlink points at its target
  vesk serve [--stdio]   Start the app-server (HTTP+SSE on :8791, or stdio pipe)
  vesk dovk <cmd> [--format toml]  Typed dovk: status|snapshot [msg]|diff|log [N]|verify|restore <id> [--force]|branch|tag
  vesk switch <id>       Switch to provider  e.g. vesk switch cloud-gemma4
  vesk auto-route        Pick and switch to best available provider
  vesk auto-route free   Keyless providers only (cloud + offline)
  vesk auto-route next   Skip current provider, pick next best
  vesk auto-route --dry-run  Show what would be selected without switching
  -h, --help            Show this help text
)";

}  // namespace

// The colour is reset before the bracket, so the magenta covers the name with its "[DEV]" mark and
// "(native foundation)" keeps the terminal's own colour. help_text starts with this result, so a
// development run shows the same escapes there.
std::string title() {
  if (util::is_dev()) return "\x1b[35mVesk Code [DEV]\x1b[0m (native foundation)";
  return "Vesk Code (native foundation)";
}

// Joins the blocks in reading order. kFrameHead opens with a line feed of its own, so the one
// added after the title leaves a blank line before "Usage:".
std::string help_text() {
  std::string text = title();
  text += '\n';
  text += kFrameHead;
  text += kRaziduvoBlock;
  text += train_commands::kHelp;
  text += kAgentBlock;
  text += kFrameTail;
  return text;
}

// The order of the tests decides when several flags are set: --help with --version gives the help
// alone. The usage of serve is passed on as it stands, so serve::kUsage has to bring its own final
// line feed.
std::optional<std::string> early_text(const Cli& cli) {
  if (cli.help) return help_text() + '\n';
  if (cli.serve_help) return std::string(serve::kUsage);
  if (cli.version) return full_report() + '\n';
  return std::nullopt;
}

Result<void> print_config(const config::LoadedConfig& loaded, std::ostream& out) {
  return ui::info::print_config(loaded, out);
}

// Looks at the text flags before the configuration flag, so --help with --print-config prints the
// help and renders no configuration. On NotHandled nothing has been written to out.
Result<EarlyExit> handle_early_exits(const Cli& cli, const config::LoadedConfig& loaded,
                                     std::ostream& out) {
  if (auto text = early_text(cli)) {
    out << *text;
    return EarlyExit::Handled;
  }
  if (cli.print_config) {
    // A failure goes back as an error and not as NotHandled, which would tell the caller that none
    // of these flags was set.
    if (auto printed = print_config(loaded, out); !printed) return fail(std::move(printed.error()));
    return EarlyExit::Handled;
  }
  return EarlyExit::NotHandled;
}

}  // namespace vesk::app
