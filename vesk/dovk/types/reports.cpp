// Fields, plain texts and JSON forms of the dovk report records.
#include <fmt/format.h>

#include "vesk/dovk/types/branch.h"
#include "vesk/dovk/types/diff.h"
#include "vesk/dovk/types/log.h"
#include "vesk/dovk/types/restore.h"
#include "vesk/dovk/types/snapshot.h"
#include "vesk/dovk/types/status.h"
#include "vesk/dovk/types/tag.h"
#include "vesk/dovk/types/verify.h"

namespace vesk::dovk::types {
namespace {

// Binds the report records to their TOML keys and builds their plain texts and JSON trees. Each
// describe pairs key names with members for the record library, which read_report and write_toml
// rely on; text() serves the plain branch of render_report, and to_json_value builds an ordered
// tree that dump_json turns into a string. Keys are spelled out once in describe and again in
// to_json_value, so a new or renamed field needs both places changed. List records are put
// together from the text and JSON of their entries.
template <class Item>
std::string lines_of(const std::vector<Item>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item but the first, so the result has no trailing newline
    // and an empty list gives an empty string.
    if (i) out += '\n';
    out += items[i].text();
  }
  return out;
}

// A linear search; StatusReport::text runs it up to four times per changed file, so its cost grows
// with the product of the list lengths.
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Sets the key only when there is a value, so an absent one is missing from the object rather than
// null. The ordered JSON type keeps insertion order, so where this is called decides where the key
// appears.
template <class T>
void optional_member(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

std::string short_id(std::string_view text) {
  // Byte 12 is the first one dropped. If its top bits are 10 it continues a UTF-8 character, the
  // cut would split that character, and the whole text is returned. The size test comes first
  // because it guards the read of text[12]. A 40-digit hex hash becomes its first 12 digits; a
  // text of exactly 12 bytes comes back unchanged.
  if (text.size() > 12 && (static_cast<unsigned char>(text[12]) & 0xc0) != 0x80) {
    return std::string(text.substr(0, 12));
  }
  return std::string(text);
}

Result<std::string> dump_json(const Json& value) {
  // dump() throws when a string in the tree is not valid UTF-8; catching it here keeps the failure
  // inside the Result that callers already check.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::json(e.what()));
  }
}

void StatusReport::describe(record::Fields<StatusReport>& f) {
  f.name("StatusReport");
  f.field("repository_root", &StatusReport::repository_root).or_default();
  f.field("branch", &StatusReport::branch).or_default();
  f.field("changed_files", &StatusReport::changed_files).or_default();
  f.field("added_files", &StatusReport::added_files).or_default();
  f.field("modified_files", &StatusReport::modified_files).or_default();
  f.field("deleted_files", &StatusReport::deleted_files).or_default();
  f.field("renamed_files", &StatusReport::renamed_files).or_default();
}

std::string StatusReport::text() const {
  // Only changed_files decides what is printed: a path that stands in one of the other lists alone
  // does not show up.
  if (changed_files.empty()) return "Nothing changed.";
  std::string out;
  for (std::size_t i = 0; i < changed_files.size(); ++i) {
    const std::string& p = changed_files[i];
    // The first list that holds the path wins, so one in both added_files and modified_files gets
    // A. With changed files a.txt and b.txt and only a.txt in added_files, the lines are "A a.txt"
    // and "? b.txt".
    const char* code = contains(added_files, p)      ? "A"
                       : contains(modified_files, p) ? "M"
                       : contains(deleted_files, p)  ? "D"
                       : contains(renamed_files, p)  ? "R"
                                                     : "?";
    if (i) out += '\n';
    out += fmt::format("{} {}", code, p);
  }
  return out;
}

Json StatusReport::to_json_value() const {
  // The braces make a JSON object because each element is a pair starting with a string; an
  // element of another shape would turn the whole value into an array. Empty lists are still
  // written, as [].
  return Json{{"repository_root", repository_root}, {"branch", branch},
              {"changed_files", changed_files},     {"added_files", added_files},
              {"modified_files", modified_files},   {"deleted_files", deleted_files},
              {"renamed_files", renamed_files}};
}

void VerifyReport::describe(record::Fields<VerifyReport>& f) {
  f.name("VerifyReport");
  f.field("total_objects", &VerifyReport::total_objects).or_default();
  f.field("valid", &VerifyReport::valid).or_default();
  f.field("corrupt", &VerifyReport::corrupt).or_default();
  f.field("reachable", &VerifyReport::reachable).or_default();
  f.field("unreachable", &VerifyReport::unreachable).or_default();
  f.field("errors", &VerifyReport::errors).or_default();
}

// The errors list is not part of this line and reaches the reader only through the TOML and JSON
// forms. The unreachable count is the one printed as Orphans.
std::string VerifyReport::text() const {
  return fmt::format("Objects: {} total, {} valid, {} corrupt. Reachable: {}, Orphans: {}",
                     total_objects, valid, corrupt, reachable, unreachable);
}

Json VerifyReport::to_json_value() const {
  return Json{{"total_objects", total_objects},
              {"valid", valid},
              {"corrupt", corrupt},
              {"reachable", reachable},
              {"unreachable", unreachable},
              {"errors", errors}};
}

void RestorePlan::describe(record::Fields<RestorePlan>& f) {
  f.name("RestorePlan");
  f.field("create", &RestorePlan::create).or_default();
  f.field("overwrite", &RestorePlan::overwrite).or_default();
  f.field("remove", &RestorePlan::remove).or_default();
  f.field("unchanged", &RestorePlan::unchanged).or_default();
}

std::string RestorePlan::text() const {
  // A plan with nothing but unchanged paths counts as no work and gives this sentence too.
  if (!has_work()) return "Nothing to restore";
  std::vector<std::string> lines;
  // Lines are grouped by action, not sorted by path. The three labels have six letters each, so
  // the paths line up; unchanged paths are not listed.
  for (const auto& p : create) lines.push_back("create  " + p);
  for (const auto& p : overwrite) lines.push_back("modify  " + p);
  for (const auto& p : remove) lines.push_back("remove  " + p);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Json RestorePlan::to_json_value() const {
  return Json{
      {"create", create}, {"overwrite", overwrite}, {"remove", remove}, {"unchanged", unchanged}};
}

void DiffEntry::describe(record::Fields<DiffEntry>& f) {
  f.name("DiffEntry");
  f.field("path", &DiffEntry::path).or_default();
  f.field("status", &DiffEntry::status).or_default();
  // The four optional members carry no or_default mark, unlike the other fields, since their own
  // empty state already says that there is no value.
  f.field("old_hash", &DiffEntry::old_hash);
  f.field("new_hash", &DiffEntry::new_hash);
  f.field("old_size", &DiffEntry::old_size);
  f.field("new_size", &DiffEntry::new_size);
  f.field("lines_added", &DiffEntry::lines_added).or_default();
  f.field("lines_deleted", &DiffEntry::lines_deleted).or_default();
  f.field("patch", &DiffEntry::patch).or_default();
}

std::string DiffEntry::text() const {
  // The comparison is exact and case-sensitive; any other status word, and an empty one, gives
  // "?".
  const char* code = status == "added"      ? "A"
                     : status == "modified" ? "M"
                     : status == "deleted"  ? "D"
                     : status == "renamed"  ? "R"
                                            : "?";
  return fmt::format("{} {}", code, path);
}

Json DiffEntry::to_json_value() const {
  // The object starts with the two keys that are always present; the optional ones are added
  // before the line counts so that the key order follows describe.
  Json j{{"path", path}, {"status", status}};
  optional_member(j, "old_hash", old_hash);
  optional_member(j, "new_hash", new_hash);
  optional_member(j, "old_size", old_size);
  optional_member(j, "new_size", new_size);
  j["lines_added"] = lines_added;
  j["lines_deleted"] = lines_deleted;
  j["patch"] = patch;
  return j;
}

void DiffReport::describe(record::Fields<DiffReport>& f) {
  f.name("DiffReport");
  f.field("files_changed", &DiffReport::files_changed).or_default();
  f.field("lines_added", &DiffReport::lines_added).or_default();
  f.field("lines_deleted", &DiffReport::lines_deleted).or_default();
  f.field("entries", &DiffReport::entries).or_default();
}

std::string DiffReport::text() const {
  // The header uses the stored totals, not the size of entries. Totals of 2, 5 and 1 give "2 files
  // changed, +5 -1", followed by one line per entry.
  std::string out =
      fmt::format("{} files changed, +{} -{}", files_changed, lines_added, lines_deleted);
  for (const auto& e : entries) out += "\n" + e.text();
  return out;
}

Json DiffReport::to_json_value() const {
  return Json{{"files_changed", files_changed},
              {"lines_added", lines_added},
              {"lines_deleted", lines_deleted},
              {"entries", json_items(entries)}};
}

void LogEntry::describe(record::Fields<LogEntry>& f) {
  f.name("LogEntry");
  f.field("hash", &LogEntry::hash).or_default();
  f.field("author", &LogEntry::author).or_default();
  f.field("message", &LogEntry::message).or_default();
  f.field("timestamp", &LogEntry::timestamp).or_default();
}

std::string LogEntry::text() const {
  // The timestamp is left out here and the hash is shortened; TOML and JSON keep both in full.
  return fmt::format("{}  {}  {}", short_id(hash), author, message);
}

Json LogEntry::to_json_value() const {
  return Json{{"hash", hash}, {"author", author}, {"message", message}, {"timestamp", timestamp}};
}

void LogReport::describe(record::Fields<LogReport>& f) {
  f.name("LogReport");
  f.field("entries", &LogReport::entries).or_default();
}

// The empty case needs its own text because lines_of would return an empty string.
std::string LogReport::text() const { return entries.empty() ? "(no saves)" : lines_of(entries); }

Json LogReport::to_json_value() const { return Json{{"entries", json_items(entries)}}; }

void SnapshotReport::describe(record::Fields<SnapshotReport>& f) {
  f.name("SnapshotReport");
  f.field("saved", &SnapshotReport::saved).or_default();
  // Both ids are optional and go without or_default, so an absent id stays distinct from an empty
  // string.
  f.field("snapshot_id", &SnapshotReport::snapshot_id);
  f.field("parent_snapshot_id", &SnapshotReport::parent_snapshot_id);
  f.field("repository_root", &SnapshotReport::repository_root).or_default();
  f.field("branch", &SnapshotReport::branch).or_default();
  f.field("changed_files", &SnapshotReport::changed_files).or_default();
  f.field("added_files", &SnapshotReport::added_files).or_default();
  f.field("modified_files", &SnapshotReport::modified_files).or_default();
  f.field("deleted_files", &SnapshotReport::deleted_files).or_default();
  f.field("renamed_files", &SnapshotReport::renamed_files).or_default();
  f.field("object_count", &SnapshotReport::object_count).or_default();
  f.field("bytes_added", &SnapshotReport::bytes_added).or_default();
  f.field("bytes_reused", &SnapshotReport::bytes_reused).or_default();
  f.field("verification_status", &SnapshotReport::verification_status).or_default();
  f.field("transaction_id", &SnapshotReport::transaction_id).or_default();
}

std::string SnapshotReport::text() const {
  // Without a save the id and the file lists are not looked at; the sentence names only the
  // branch.
  if (!saved) return fmt::format("Nothing to save on {}: no changes.", branch);
  // A save without an id still gives a line, with "?" in its place. The count is that of
  // changed_files, not object_count: three changed files print "(3 files)".
  return fmt::format("Saved as {} ({} files)", snapshot_id ? short_id(*snapshot_id) : "?",
                     changed_files.size());
}

Json SnapshotReport::to_json_value() const {
  // One pair is enough to make this an object, which the keyed assignments below extend in the
  // order they run.
  Json j{{"saved", saved}};
  optional_member(j, "snapshot_id", snapshot_id);
  optional_member(j, "parent_snapshot_id", parent_snapshot_id);
  j["repository_root"] = repository_root;
  j["branch"] = branch;
  j["changed_files"] = changed_files;
  j["added_files"] = added_files;
  j["modified_files"] = modified_files;
  j["deleted_files"] = deleted_files;
  j["renamed_files"] = renamed_files;
  j["object_count"] = object_count;
  j["bytes_added"] = bytes_added;
  j["bytes_reused"] = bytes_reused;
  j["verification_status"] = verification_status;
  j["transaction_id"] = transaction_id;
  return j;
}

void TagEntry::describe(record::Fields<TagEntry>& f) {
  f.name("TagEntry");
  f.field("name", &TagEntry::name).or_default();
  f.field("hash", &TagEntry::hash).or_default();
}

std::string TagEntry::text() const { return fmt::format("{}  {}", name, short_id(hash)); }

Json TagEntry::to_json_value() const { return Json{{"name", name}, {"hash", hash}}; }

void TagReport::describe(record::Fields<TagReport>& f) {
  f.name("TagReport");
  f.field("tags", &TagReport::tags).or_default();
}

// No tags gives an empty string; there is no placeholder sentence as in LogReport.
std::string TagReport::text() const { return lines_of(tags); }

Json TagReport::to_json_value() const { return Json{{"tags", json_items(tags)}}; }

void BranchReport::describe(record::Fields<BranchReport>& f) {
  f.name("BranchReport");
  f.field("current", &BranchReport::current).or_default();
  f.field("branches", &BranchReport::branches).or_default();
}

std::string BranchReport::text() const {
  std::string out;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (i) out += '\n';
    // Both prefixes are two characters wide, so the names stay aligned whether or not one is
    // marked.
    out += (branches[i] == current ? "* " : "  ") + branches[i];
  }
  return out;
}

Json BranchReport::to_json_value() const {
  return Json{{"current", current}, {"branches", branches}};
}

}  // namespace vesk::dovk::types
