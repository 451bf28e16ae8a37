// The error line and the listings.
#include <fmt/format.h>

#include "vesk/computer/config.h"
#include "vesk/config/save.h"
#include "vesk/provider/builtins.h"
#include "vesk/streaming_ui/streaming.h"
#include "vesk/tool/registry.h"
#include "vesk/ui/ui.h"

namespace vesk::ui {

namespace error {
void print_error(const Error& e, std::ostream& out) {
  // A terminal may be in raw mode here (the line-mode session), where a line feed alone does
  // not return the carriage.
  out << "\x1b[38;5;9m"
      << "error: " << e.display() << streaming_ui::line_break() << "\x1b[0m";
  out.flush();
}
}  // namespace error

namespace info {

void print_providers(std::string_view active_id, std::ostream& out) {
  for (const auto& spec : provider::config_loader::load_provider_specs()) {
    out << "  " << fmt::format("{:<14}", spec.id) << ' ' << spec.display_name;
    if (spec.id == active_id) out << " <- active";
    out << '\n';
  }
  out.flush();
}

namespace {
void print_tool(const tool::Tool& t, std::ostream& out) {
  // The setting is read for each such tool, so a listing follows an edit of the file at once.
  if (t.name().starts_with("computer.") && !computer::config::load_config().enabled) return;
  out << "  " << fmt::format("{:<10}", t.name()) << ' ' << t.description() << '\n';
}
}  // namespace

void print_tools(std::ostream& out) {
  for (const auto& d : tool::descriptors()) {
    if (auto t = d.factory()) print_tool(*t, out);
  }
  for (const auto& c : tool::contributors()) {
    for (const auto& t : c.contribute()) {
      if (t) print_tool(*t, out);
    }
  }
  out.flush();
}

Result<void> print_config(const config::LoadedConfig& loaded, std::ostream& out) {
  auto text = config::render_toml(loaded.config);
  if (!text) return fail(std::move(text.error()));
  out << *text << '\n';
  if (loaded.merged_files.empty()) {
    out << "config sources: defaults only\n";
  } else {
    out << "config sources:\n";
    for (const auto& file : loaded.merged_files) out << "  " << file.string() << '\n';
  }
  out.flush();
  return {};
}

void print_repl_help(std::ostream& out) {
  out << "Auth: set one of these env vars before launching:\n"
         "  ANTHROPIC_API_KEY   — Anthropic Claude\n"
         "  OPENROUTER_API_KEY  — OpenRouter (any model)\n"
         "  OPENAI_API_KEY      — OpenAI GPT\n"
         "  GROQ_API_KEY        — Groq fast inference\n"
         "  Or: vesk -p ollama   — local models, no key needed\n"
         "\n";
  out.flush();
}

}  // namespace info
}  // namespace vesk::ui
