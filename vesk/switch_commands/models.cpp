// `vesk models`: the catalogue with each entry's state, and the locally served models.
#include <fmt/format.h>

#include "vesk/model_catalog/catalog.h"
#include "vesk/switch_commands/config.h"
#include "vesk/switch_commands/curl.h"
#include "vesk/switch_commands/switch.h"

namespace vesk::app::switch_commands {
namespace {

// Padded to `width` characters (code points), as a text field is.
std::string field(std::string_view text, std::size_t width) {
  // Padding by bytes would shift the columns after non-ASCII text. UTF-8 continuation bytes have
  // the form 10xxxxxx and are not counted, so the two bytes C3 A9 of "é" add one. Longer text is
  // left whole, not cut.
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

void heading(std::ostream& out, std::string_view title) {
  out << style::cyan << title << style::reset << '\n';
}

// A variable that is set but empty counts as missing, and an entry without a key variable is never
// reported as present.
bool key_present(const SwitchConfig& e) {
  if (!e.env_key) return false;
  const char* v = std::getenv(e.env_key->c_str());
  return v != nullptr && *v != '\0';
}

}  // namespace

std::set<std::string> local_ollama_models() {
  // curl gives up after 3 seconds, well inside run_curl's own 30-second limit, so an Ollama that
  // does not answer delays the listing only briefly.
  auto ran = run_curl({"-sS", "-m", "3", kOllamaTags});
  // Each kind of failure gives the same empty set, which handle_models shows as models that are
  // not pulled.
  if (!ran || ran->exit_code != 0) return {};
  auto names = ollama_model_names(ran->out);
  return {names.begin(), names.end()};
}

void handle_models(std::ostream& out) {
  const auto catalogue = SwitchConfig::load_all();
  // Asked once, before any output, and reused for each offline entry.
  const auto local = local_ollama_models();

  heading(out, "\u2500\u2500 Cloud Providers (keyless via Ollama) \u2500\u2500");
  for (const auto& e : catalogue) {
    if (e.group == "cloud") out << "  " << field(e.id, 30) << ' ' << e.display_name << '\n';
  }

  out << '\n';
  heading(out, "\u2500\u2500 Offline Providers (keyless via Ollama) \u2500\u2500");
  for (const auto& e : catalogue) {
    if (e.group != "offline") continue;
    const bool pulled = local.contains(e.test_model);
    out << "  " << field(e.id, 30) << ' '
        << (pulled ? fmt::format("{}\u2713{}", style::green, style::reset)
                   : fmt::format("{}\u2717{}", style::dim, style::reset))
        << ' ' << field(e.test_model, 24) << " (" << e.display_name << ")\n";
  }

  out << '\n';
  heading(out, "\u2500\u2500 Online Providers (API key required) \u2500\u2500");
  // The mark shows only that a key is set; no request is made to test it. A missing key is
  // therefore a yellow question mark and not a cross.
  for (const auto& e : catalogue) {
    if (e.group != "online") continue;
    out << "  " << field(e.id, 30) << ' '
        << (key_present(e) ? fmt::format("{}\u2713{}", style::green, style::reset)
                           : fmt::format("{}?{}", style::yellow, style::reset))
        << ' ' << e.test_model << " (" << e.display_name << ")\n";
  }

  // These come from the model catalogue, not from the provider texts. Collecting them first lets
  // the whole section, heading included, be dropped when there are none.
  std::vector<model_catalog::ModelEntry> served;
  for (const auto& m : model_catalog::catalog()) {
    if (m.display_name.starts_with("raziduvo:")) served.push_back(m);
  }
  if (!served.empty()) {
    out << '\n';
    heading(out, "\u2500\u2500 Raziduvo (local, served) \u2500\u2500");
    for (const auto& m : served) {
      out << "  " << field(m.display_name, 30) << ' ' << style::green << "\u2713" << style::reset
          << ' ' << m.model_id << '\n';
    }
  }

  out << '\n';
  heading(out, "\u2500\u2500 Auto-Route \u2500\u2500");
  out << "  " << field("auto-route", 30) << " pick best available provider automatically\n";

  out << '\n'
      << style::dim << "Usage: vesk switch <id>   e.g. vesk switch anthropic" << style::reset
      << '\n';
}

}  // namespace vesk::app::switch_commands
