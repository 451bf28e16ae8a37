// The permission rules of the tool call running on this thread, for the tools that meet files
// only as they run: a search reads whatever files it walks into, so the decision made before the
// call cannot name them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vesk/permissions/permissions.h"

namespace vesk::permissions {

// Puts `rules` (read, never copied: they must outlive the scope) in effect on this thread until
// the scope ends; scopes nest. The engine opens one around each call it runs.
class RulesInEffect {
 public:
  RulesInEffect(const PermissionRules& rules, std::filesystem::path cwd);
  ~RulesInEffect();
  RulesInEffect(const RulesInEffect&) = delete;
  RulesInEffect& operator=(const RulesInEffect&) = delete;

 private:
  friend bool reading_denied(const std::filesystem::path& path);
  friend bool reads_may_be_denied();
  friend class ReadsLeftOut;
  const PermissionRules* rules_;
  std::filesystem::path cwd_;
  const RulesInEffect* previous_;
};

// Whether the rules in effect refuse showing the contents of `path` (a `Read(…)` deny rule names
// it, by any of its spellings); false when no rules are in effect.
bool reading_denied(const std::filesystem::path& path);

// Whether any deny rule in effect could name a file for reading, so that a tool can spare itself
// the work of asking file by file.
bool reads_may_be_denied();

// What a search leaves out under the rules in effect. The candidates (every file the search
// could read) are all tested at the start, so that what is left out, and the note that says
// so, never depends on what the files hold; a search then drops each record that `denied`
// refuses, before it cuts the records to its limit.
class ReadsLeftOut {
 public:
  explicit ReadsLeftOut(const std::vector<std::filesystem::path>& candidates);
  // Remembered per path. A denied path that was not among the candidates is named too.
  bool denied(const std::filesystem::path& path);
  bool any() const { return !names_.empty(); }
  // "[left out: a deny rule forbids reading {names}]", the first few names and how many more;
  // each name relative to the working directory when it lies inside it.
  std::string note() const;

 private:
  std::map<std::filesystem::path, bool> answers_;
  std::vector<std::string> names_;
};

}  // namespace vesk::permissions
