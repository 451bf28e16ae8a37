// `vesk auto-route`.
#include "vesk/switch_commands/auto_route.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vesk/switch_commands/curl.h"
#include "vesk/switch_commands/env_writer.h"

namespace vesk::app::switch_commands {
namespace {

struct Words {
  bool dry_run = false;
  bool next = false;
  std::optional<std::string> filter;
};

// Words may come in any order and unknown ones are ignored. The first filter wins: "free paid
// next" gives the filter "free" with next set.
Words read_words(std::string_view arguments) {
  Words w;
  std::istringstream in{std::string(arguments)};
  std::string word;
  while (in >> word) {
    if (word == "-n" || word == "--dry-run") {
      w.dry_run = true;
    } else if (word == "next") {
      w.next = true;
    } else if (!w.filter && (word == "free" || word == "paid" || word == "cloud" ||
                             word == "online" || word == "offline")) {
      w.filter = word;
    }
  }
  return w;
}

// An entry without a key variable needs none, so it is not reported; a variable set to an empty
// string counts as unset.
bool env_unset(const std::optional<std::string>& name) {
  if (!name) return false;
  const char* v = std::getenv(name->c_str());
  return v == nullptr || *v == '\0';
}

// A plain search through the whole text, so something like "export " before the needle does not
// matter.
bool contains_line_with(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

bool in_filter(const SwitchConfig& entry, const std::optional<std::string>& filter) {
  if (entry.id == "auto_route") return false;
  if (!filter) return true;
  const std::string& g = entry.group;
  // "free" and "paid" stand for groups: free covers cloud and offline, paid is online. The other
  // filter words are group names themselves.
  if (*filter == "free") return g == "cloud" || g == "offline";
  if (*filter == "paid") return g == "online";
  return g == *filter;
}

// Works back from the env file to the catalogue entry it was written for, mainly by its model. No
// home, no readable file or no match gives no id.
std::optional<std::string> current_provider_id(const std::vector<SwitchConfig>& catalogue) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::ifstream in(std::filesystem::path(home) / ".vesk" / "vesk.env", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buf.str();
  if (contains_line_with(text, "VESK_PROVIDER=auto-route")) return "auto-route";

  std::istringstream lines(text);
  std::string line;
  std::optional<std::string> model;
  while (std::getline(lines, line)) {
    if (line.find("ANTHROPIC_MODEL=") == std::string::npos) continue;
    // Records that a model line exists before its value is known, which keeps "no line" apart from
    // "empty value" below.
    model.emplace();
    const auto open = line.find('"');
    // The value lies between the first two quotes: ANTHROPIC_MODEL="abc" gives abc. Without a
    // closing quote the rest of the line is taken; without any quote the value stays empty.
    if (open != std::string::npos) {
      const auto close = line.find('"', open + 1);
      *model =
          line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    break;
  }
  if (!model) {
    // No model line: the one-line file of the anthropic entry, whose key variable is all it sets.
    // Any endpoint line means some other writer's file, which names no catalogue entry.
    if (contains_line_with(text, "ANTHROPIC_API_KEY=") &&
        !contains_line_with(text, "ANTHROPIC_BASE_URL=")) {
      for (const auto& e : catalogue) {
        if (e.id == "anthropic") return e.id;
      }
    }
    return std::nullopt;
  }
  // An empty model would match the entries whose test model is empty; it names none.
  if (model->empty()) return std::nullopt;
  // Catalogue order decides when two entries share a model: the first one is returned.
  for (const auto& e : catalogue) {
    if (e.active_model_label == *model || e.test_model == *model) return e.id;
  }
  return std::nullopt;
}

// Returns the reason to skip the entry, or nothing when it may be used. If run_curl() gives no
// result there is no verdict, and the entry is not held back.
std::optional<std::string> check_ollama(const SwitchConfig& entry) {
  auto ran = run_curl({"-sS", "-m", "3", kOllamaTags});
  if (!ran) return std::nullopt;
  if (ran->exit_code != 0) return "Ollama not running";
  for (const auto& name : ollama_model_names(ran->out)) {
    // A prefix is enough, because the list may carry tags: a test model "abc" accepts
    // "abc:latest".
    if (name.starts_with(entry.test_model)) return std::nullopt;
  }
  return "model " + entry.test_model + " not in ollama list";
}

std::optional<std::string> check_candidate(const SwitchConfig& entry) {
  // Asked before any request, so a missing key costs no waiting. A true answer implies that
  // env_key has a value, which makes the dereference valid.
  if (env_unset(entry.env_key)) return *entry.env_key + " not set";
  if (entry.group == "cloud" || entry.group == "offline") return check_ollama(entry);
  if (entry.test_url.empty()) return std::nullopt;
  // Asks for the headers only, for at most five seconds and without following redirects.
  auto ran = run_curl({"-sSI", "-m", "5", "--max-redirs", "0", entry.test_url});
  if (!ran) return std::nullopt;
  // Any header received shows that something answered, whatever the exit code. A status such as
  // 401 or 404 therefore counts as reachable; this does not test the key.
  if (!ran->out.empty() || ran->exit_code == 0) return std::nullopt;
  return "endpoint unreachable";
}

void handle_auto_route(std::string_view arguments, std::ostream& out, std::ostream& err) {
  const Words words = read_words(arguments);
  const auto catalogue = SwitchConfig::load_all(err);
  const auto current = current_provider_id(catalogue);
  // The pointers refer into catalogue, which must stay alive and unchanged until the chosen entry
  // is written.
  std::vector<const SwitchConfig*> candidates;
  for (const auto& e : catalogue) {
    if (in_filter(e, words.filter)) candidates.push_back(&e);
  }
  if (candidates.empty()) {
    err << "No candidates match filter.\n";
    return;
  }
  out << style::cyan << "Auto-routing vesk provider\u2026" << style::reset << '\n';
  // With "next", candidates are passed over up to and including the current one. For a, b, c with
  // b current, a and b are skipped and c is the first to be tested.
  bool skipping = words.next;
  const SwitchConfig* chosen = nullptr;
  for (const SwitchConfig* c : candidates) {
    if (skipping) {
      out << "  " << style::dim << "skip " << c->id << style::reset << '\n';
      if (current && c->id == *current) skipping = false;
      continue;
    }
    out << "  testing " << style::yellow << c->id << style::reset << " \u2026 ";
    // Shows the name while the check runs, which may take several seconds.
    out.flush();
    if (auto reason = check_candidate(*c)) {
      out << style::red << "skip" << style::reset << " (" << *reason << ")\n";
      continue;
    }
    out << style::green << "OK" << style::reset << '\n';
    // The first usable candidate ends the search; those after it are not contacted.
    chosen = c;
    break;
  }
  if (chosen == nullptr) {
    err << style::red << "No working provider found." << style::reset
        << " Run 'vesk models' to see options.\n";
    return;
  }
  // A dry run has made the same checks and requests by now; only the write to the env file is left
  // out.
  if (words.dry_run) {
    out << style::dim << "--dry-run: would switch to " << chosen->id << style::reset << '\n';
    return;
  }
  auto label = write_vesk_env(*chosen, "");
  if (label) {
    out << style::green << "Switched vesk to" << style::reset << ' ' << chosen->id << " \u00b7 "
        << *label << '\n';
  } else {
    err << style::red << "Failed to write env:" << style::reset << ' ' << label.error().display()
        << '\n';
  }
}

}  // namespace vesk::app::switch_commands
