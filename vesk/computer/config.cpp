// Reading the [computer] table of computer.toml.
#include "vesk/computer/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#include "vesk/sampling/settings_file.h"
#include "vesk/util/notice.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/record/record.h"
#include "vesk/util/record/toml_order.h"
#include "vesk/util/utf8.h"

#ifndef VESK_CUA_INSTALL_SCRIPT_URL
#define VESK_CUA_INSTALL_SCRIPT_URL "https://cua-driver.invalid/install.sh"
#endif

namespace vesk::computer::config {

namespace rec = vesk::record;

void ComputerConfig::describe(rec::Fields<ComputerConfig>& f) {
  f.name("ComputerConfig");
  f.field("enabled", &ComputerConfig::enabled).or_default();
  f.field("dry_run", &ComputerConfig::dry_run).or_default();
  f.field("backend", &ComputerConfig::backend).or_default();
  f.field("capture_mode", &ComputerConfig::capture_mode).or_default();
  f.field("approval", &ComputerConfig::approval).or_default();
  f.field("verify", &ComputerConfig::verify).or_default();
  f.field("allowed_bundle_ids", &ComputerConfig::allowed_bundle_ids).or_default();
  f.field("denied_bundle_ids", &ComputerConfig::denied_bundle_ids).or_default();
  f.field("cua_command", &ComputerConfig::cua_command).or_default();
  f.field("cua_telemetry", &ComputerConfig::cua_telemetry).or_default();
  f.field("noninteractive", &ComputerConfig::noninteractive).or_default();
}

namespace {
// The reader's view of the document: only `computer` matters.
struct File {
  ComputerConfig computer;
  static void describe(rec::Fields<File>& f) {
    f.name("File");
    f.field("computer", &File::computer).or_default();
  }
};
}  // namespace

std::expected<std::filesystem::path, std::string> config_path() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected("home directory not found");
  return *home / ".vesk" / "computer.toml";
}

bool is_globally_enabled() { return load_config().enabled; }

namespace {
std::string toml_text(const toml::table& t) {
  std::ostringstream out;
  out << t;
  return out.str();
}

// The reader's message without the place it gives, which is that of a probe text.
std::string what_is_wrong(const rec::ReadError& e) {
  const std::string& m = e.message.empty() ? e.text : e.message;
  return m.substr(0, m.find(" at line "));
}

// The keys that take one of a few words, and the words, compared exactly as the parts that use
// them compare.
struct Words {
  std::string_view key;
  std::string ComputerConfig::*field;
  std::vector<std::string_view> accepted;
};

const std::vector<Words>& enumerated() {
  static const std::vector<Words> k = {
      {"backend", &ComputerConfig::backend, {"osascript", "cua-driver"}},
      {"capture_mode", &ComputerConfig::capture_mode, {"som", "vision", "ax"}},
      {"approval", &ComputerConfig::approval, {"ask", "session", "always"}}};
  return k;
}

// ["a", "b"]
std::string word_list(const std::vector<std::string_view>& words) {
  std::string list = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("\"{}\"", words[i]);
  }
  return list + "]";
}

// A misspelt key is passed over by the reader and its setting keeps its default in silence; a
// word none of the parts take turns computer use away at its first call. Both are named.
void name_mistakes(const std::filesystem::path& path, const toml::table& doc) {
  const toml::table* table = doc["computer"].as_table();
  if (table == nullptr) return;
  const auto& fields = rec::detail::schema_of<ComputerConfig>().fields;
  for (const rec::TomlEntry& e : rec::in_file_order(*table)) {
    const bool known =
        std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.key == e.key; });
    if (!known) {
      util::notice::config_note(
          fmt::format("{}: unknown key `computer.{}` at line {} column {} is "
                      "ignored",
                      path.string(), e.key, e.line, e.column));
      continue;
    }
    const auto* text = e.value->as_string();
    if (text == nullptr) continue;
    for (const Words& w : enumerated()) {
      if (w.key != e.key ||
          std::find(w.accepted.begin(), w.accepted.end(), text->get()) != w.accepted.end())
        continue;
      std::string written, err;
      if (!rec::detail::toml_string(text->get(), written, err)) written = "\"" + text->get() + "\"";
      util::notice::config_note(
          fmt::format("{}: `computer.{}` at line {} column {}: unknown value {} (expected one of "
                      "{})",
                      path.string(), e.key, text->source().begin.line, text->source().begin.column,
                      written, word_list(w.accepted)));
    }
  }
}
}  // namespace

ComputerConfig load_config() {
  auto path = config_path();
  if (!path) return {};
  auto text = util::read_utf8_file(*path);
  if (!text) return {};
  auto file = rec::read_toml<File>(*text);
  // A mistake is named (once per process, as each reader of the file runs it afresh), and a
  // value of the wrong type costs only its own setting: the rest of the file still holds.
  toml::table doc;
  try {
    doc = toml::parse(*text);
    name_mistakes(*path, doc);
  } catch (const toml::parse_error& e) {
    if (file) return std::move(file->computer);
    util::notice::config_fault(fmt::format("parse {}: {} at line {} column {}", path->string(),
                                           e.description(), e.source().begin.line,
                                           e.source().begin.column));
    return {};
  }
  if (file) return std::move(file->computer);
  toml::table* table = doc["computer"].as_table();
  if (table == nullptr) {
    util::notice::config_fault(
        fmt::format("parse {}: {}", path->string(), what_is_wrong(file.error())));
    return {};
  }
  std::vector<std::string> wrong;
  for (const auto& [key, value] : *table) {
    toml::table probe;
    probe.insert("computer", toml::table{});
    probe["computer"].as_table()->insert(key.str(), value);
    auto alone = rec::read_toml<File>(toml_text(probe));
    if (alone) continue;
    wrong.emplace_back(key.str());
    util::notice::config_note(
        fmt::format("{}: `computer.{}` at line {} column {}: {}; that setting keeps its default",
                    path->string(), key.str(), value.source().begin.line,
                    value.source().begin.column, what_is_wrong(alone.error())));
  }
  for (const auto& key : wrong) table->erase(key);
  auto rest = rec::read_toml<File>(toml_text(doc));
  if (!rest) {
    util::notice::config_fault(
        fmt::format("parse {}: {}", path->string(), what_is_wrong(rest.error())));
    return {};
  }
  return std::move(rest->computer);
}

namespace keys {
namespace {
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<File, std::string> parse_file(std::string_view text) {
  auto file = rec::read_toml<File>(text);
  if (!file) return std::unexpected(settings_file::reader_message(file.error()));
  return std::move(*file);
}
}  // namespace

std::expected<bool, std::string> parse_bool(std::string_view value) {
  const std::string v = lower_ascii(value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::unexpected(fmt::format("expected true/false, got {}", v));
}

std::expected<std::string, std::string> one_of(std::string_view value,
                                               const std::vector<std::string_view>& accepted) {
  const std::string v = lower_ascii(value);
  for (auto a : accepted)
    if (v == a) return v;
  return std::unexpected(fmt::format("expected one of {}, got {}", word_list(accepted), value));
}

std::expected<void, std::string> save(const ComputerConfig& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  File file{config};
  auto text = rec::write_toml(file);
  if (!text) return std::unexpected("encode computer.toml: " + text.error());
  return settings_file::save_text(*path, *text);
}

std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value) {
  auto loaded = settings_file::read_for_update<File>("computer.toml", parse_file);
  if (!loaded) return std::unexpected(loaded.error());
  ComputerConfig& c = loaded->computer;
  const std::pair<std::string_view, bool ComputerConfig::*> flags[] = {
      {"computer.enabled", &ComputerConfig::enabled},
      {"computer.dry_run", &ComputerConfig::dry_run},
      {"computer.verify", &ComputerConfig::verify},
      {"computer.cua_telemetry", &ComputerConfig::cua_telemetry}};
  bool known = false;
  for (const auto& [name, field] : flags) {
    if (key != name) continue;
    auto on = parse_bool(value);
    if (!on) return std::unexpected(on.error());
    c.*field = *on;
    known = true;
  }
  for (const Words& w : enumerated()) {
    if (!key.starts_with("computer.") || key.substr(9) != w.key) continue;
    auto v = one_of(value, w.accepted);
    if (!v) return std::unexpected(v.error());
    c.*w.field = *v;
    known = true;
  }
  if (key == "computer.cua_command") {
    c.cua_command = std::string(value);
    known = true;
  }
  if (!known) return std::unexpected(fmt::format("unknown computer setting: {}", key));
  return save(c);
}
}  // namespace keys

std::string cua_install_hint() {
  return std::string("/bin/bash -c \"$(curl -fsSL ") + VESK_CUA_INSTALL_SCRIPT_URL + ")\"";
}

}  // namespace vesk::computer::config
