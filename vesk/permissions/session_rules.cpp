// The session's rules at start-up, and the record of trusted project rules files.
#include "vesk/permissions/session_rules.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

#include "vesk/permissions/rules_io.h"
#include "vesk/util/atomic.h"
#include "vesk/util/crypto.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/detail.h"

namespace vesk::permissions {
namespace fs = std::filesystem;

namespace {

// Resolving links gives one key to a directory reached by different routes, so an answer is found
// again whichever route the session was started from. When the directory cannot be resolved, the
// absolute path is used instead.
std::string project_key(const fs::path& project_dir) {
  std::error_code ec;
  fs::path c = fs::canonical(project_dir, ec);
  return (ec ? fs::absolute(project_dir, ec) : c).string();
}

struct TrustEntry {
  std::string path, sha256;
  bool trusted = false;
};

// A store that is missing or does not parse gives an empty list, so its answers count as not
// given. An entry lacking one of the three values, or with `trusted = "yes"` instead of a boolean,
// is skipped and the others still count.
std::vector<TrustEntry> read_store(const fs::path& store) {
  std::vector<TrustEntry> out;
  toml::table t;
  try {
    t = toml::parse_file(store.string());
  } catch (const std::exception&) {
    return out;
  }
  const toml::array* a = t["project"].as_array();
  if (a == nullptr) return out;
  for (const toml::node& n : *a) {
    const toml::table* e = n.as_table();
    if (e == nullptr) continue;
    auto path = (*e)["path"].value<std::string>();
    auto hash = (*e)["sha256"].value<std::string>();
    auto trusted = (*e)["trusted"].value<bool>();
    if (path && hash && trusted) out.push_back({*path, *hash, *trusted});
  }
  return out;
}

int rank(PermissionMode m) {
  switch (m) {
    case PermissionMode::Ask:
      return 0;
    case PermissionMode::AcceptEdits:
    case PermissionMode::Auto:
      return 1;
    case PermissionMode::Bypass:
      return 2;
  }
  return 0;
}

// A file with no allow rules and a mode at least as strict as the user's can only restrict.
bool adds_nothing_looser(const PermissionRules& project, PermissionMode base_mode) {
  // The mode test fails where stricter() answers with a third mode: a project's Auto against the
  // user's AcceptEdits gives Ask, which is not Auto, so that file needs trust even without allow
  // rules.
  return project.allow.empty() && stricter(project.mode, base_mode) == project.mode;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

PermissionMode stricter(PermissionMode a, PermissionMode b) {
  if (a == b) return a;
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? a : b;
  // Two different modes of equal rank, AcceptEdits and Auto, give Ask, so the result can be a mode
  // that neither side named.
  return PermissionMode::Ask;
}

std::optional<bool> recorded_trust(const fs::path& store, const fs::path& project_dir,
                                   std::string_view file_text) {
  const std::string key = project_key(project_dir);
  const std::string hash = util::crypto::sha256_hex(file_text);
  for (const auto& e : read_store(store)) {
    // Both must match: after one changed byte in the file the hash differs and the result is none,
    // which means the question is open, while false is a recorded refusal.
    if (e.path == key && e.sha256 == hash) return e.trusted;
  }
  return std::nullopt;
}

Result<void> record_trust(const fs::path& store, const fs::path& project_dir,
                          std::string_view file_text, bool trusted) {
  const std::string key = project_key(project_dir);
  std::vector<TrustEntry> entries = read_store(store);
  // One answer per project: a changed file replaces the answer about its old content.
  std::erase_if(entries, [&](const TrustEntry& e) { return e.path == key; });
  entries.push_back({key, util::crypto::sha256_hex(file_text), trusted});
  std::string text =
      "# Answers to \"Trust the permission rules in ...?\", by project and file content.\n";
  for (const auto& e : entries) {
    std::string path, err;
    if (!record::detail::toml_string(e.path, path, err)) continue;  // a path TOML cannot hold
    text += fmt::format("\n[[project]]\npath = {}\nsha256 = \"{}\"\ntrusted = {}\n", path, e.sha256,
                        e.trusted ? "true" : "false");
  }
  std::error_code ec;
  fs::create_directories(store.parent_path(), ec);
  if (auto w = util::atomic_write(store, text); !w) return fail(Error::io(w.error()));
  return {};
}

SessionRules load_session_rules(const SessionRulesRequest& req) {
  SessionRules out;
  const fs::path project_file = req.project_dir / ".vesk" / "permissions.toml";
  const std::optional<fs::path> global_file =
      req.home ? std::optional<fs::path>(*req.home / ".vesk" / "permissions.toml") : std::nullopt;
  out.save_to = global_file.value_or(project_file);

  // A session started in the home directory has one file, the user's own.
  const bool one_file = global_file && same_file(project_file, *global_file);
  // In the home directory the project side stays Missing. Read as a project file too, the user's
  // own file could raise a trust question and would give its warnings twice.
  const RulesFileRead project = one_file ? RulesFileRead{} : read_rules_state(project_file);
  const RulesFileRead global = global_file ? read_rules_state(*global_file) : RulesFileRead{};

  bool broken = false;
  for (auto [file, state] : {std::pair{&project_file, &project},
                             std::pair{global_file ? &*global_file : nullptr, &global}}) {
    if (file == nullptr) continue;
    // A misspelt key is passed over; the rules it was meant to hold are not in effect.
    for (const auto& key : state->unknown_keys) {
      out.warnings.push_back(
          fmt::format("warning: {}: unknown key {} is ignored", file->string(), key));
    }
    if (state->state != RulesFileRead::State::Broken) continue;
    broken = true;
    out.warnings.push_back(
        fmt::format("warning: cannot read permission rules {}: {}; every tool call will ask",
                    file->string(), state->problem));
  }

  // The user's own rules, with the configured mode when the user has no file.
  PermissionRules base;
  bool base_from_file = false;
  if (global.state == RulesFileRead::State::Read) {
    base = global.rules;
    base_from_file = true;
  }
  // The command line's mode is held back here, because the project file is compared with the
  // user's own mode below; it is applied at the very end.
  base = PermissionRules::apply_effective_mode(std::move(base), base_from_file, req.configured_mode,
                                               std::nullopt);

  PermissionRules rules = base;
  if (project.state == RulesFileRead::State::Read) {
    std::optional<bool> trusted;
    const fs::path store = req.home ? *req.home / ".vesk" / "trusted_permissions.toml" : fs::path();
    if (adds_nothing_looser(project.rules, base.mode)) {
      trusted = false;  // nothing to trust: its denials and mode apply anyway
    } else if (req.home) {
      // The hash is taken from the bytes the rules were parsed from, not from a second read, so
      // the answer fits the rules in use even if the file changes meanwhile.
      trusted = recorded_trust(store, req.project_dir, project.text);
      // Without an ask callback the question stays open and the file is treated as untrusted. If
      // the answer cannot be stored it still holds for this session, and a later one can ask
      // again.
      if (!trusted && req.ask) {
        trusted =
            req.ask(fmt::format("Trust the permission rules in {}? [y/N]", project_file.string()));
        (void)record_trust(store, req.project_dir, project.text, *trusted);
      }
      if (!trusted || !*trusted) {
        out.warnings.push_back(fmt::format(
            "warning: the allow rules and the mode of {} are ignored until you trust it (an "
            "interactive session in the project asks)",
            project_file.string()));
      }
    } else {
      out.warnings.push_back(fmt::format(
          "warning: the allow rules and the mode of {} are ignored: there is no home directory "
          "to keep your trust in",
          project_file.string()));
    }
    if (trusted && *trusted) {
      // A trusted project file is in effect alone, as the user's own would be.
      rules = project.rules;
      out.save_to = project_file;
    } else {
      // The project's allow rules are left out; its denials are added to the user's, and the mode
      // can move only towards stricter. With Bypass for the user and Auto in the project, Auto
      // applies.
      for (const auto& d : project.rules.deny) rules.add_deny(d);
      rules.mode = stricter(base.mode, project.rules.mode);
    }
  }
  // This comes after the merge so that it also overrides a trusted project file's mode: the
  // denials of a file that does not read are unknown.
  if (broken) rules.mode = PermissionMode::Ask;
  out.file_mode = rules.mode;
  out.rules = PermissionRules::apply_effective_mode(
      std::move(rules), true, "",
      req.cli_mode ? std::optional<std::string_view>(*req.cli_mode) : std::nullopt);
  return out;
}

// No ask callback is set, so a project file that needs trust and has no recorded answer is not
// trusted here; the warnings and the save path are dropped with the rest of the result.
PermissionRules PermissionRules::load_effective(const fs::path& project_dir,
                                                std::string_view configured_mode,
                                                std::optional<std::string_view> cli_mode) {
  SessionRulesRequest req;
  req.project_dir = project_dir;
  req.home = platform::home_dir();
  req.configured_mode = std::string(configured_mode);
  if (cli_mode) req.cli_mode = std::string(*cli_mode);
  return load_session_rules(req).rules;
}

}  // namespace vesk::permissions
