// notebook_edit: the notebook is read as JSON, one cell changed in memory, the old file backed
// up and the whole notebook written back with sorted keys and two-space indentation.
#include "vesk/tool/notebook_edit/notebook_edit.h"

#include <unistd.h>

#include <charconv>
#include <chrono>

#include "vesk/permissions/file_uses.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/files/write_sequence.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/atomic.h"
#include "vesk/util/backup.h"
#include "vesk/util/error.h"
#include "vesk/util/path.h"

namespace vesk::tool::notebook_edit {
namespace fs = std::filesystem;
using nlohmann::json;

// The names are compared exactly, so "Insert" with a capital is refused.
std::expected<EditMode, std::string> parse_edit_mode(const json& value) {
  if (!value.is_string()) return EditMode::Replace;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "replace") return EditMode::Replace;
  if (s == "insert") return EditMode::Insert;
  if (s == "delete") return EditMode::Delete;
  return std::unexpected("edit_mode must be replace, insert, or delete; got '" + s + "'");
}

namespace {

// Reads a whole number that is zero or more. A missing key, a negative number, text or a float
// such as 4.0 all give nullopt, which leaves the default to the caller.
std::optional<std::uint64_t> non_negative(const json& nb, const char* key) {
  if (!nb.is_object()) return std::nullopt;
  auto it = nb.find(key);
  if (it == nb.end() || !it->is_number_integer()) return std::nullopt;
  // The unsigned case is read first so that values above the signed 64-bit maximum survive; the
  // signed case remains for negative numbers and for values built from signed integers.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// A missing member and one of another type are treated alike. The text is copied, so the caller
// may change or move the JSON afterwards.
std::optional<std::string> str_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Digits come out lowest first and are put in front: 0x2f yields "f", then "2f". Zero needs its
// own answer because the loop would return empty text.
std::string hex128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 15)]);
    v >>= 4;
  }
  return out;
}

// The members a cell of `type` has in nbformat 4: a code cell has its execution count and
// outputs, a markdown cell neither (and code cells have no attachments).
void shape_cell(json& cell, std::string_view type) {
  if (type == "code") {
    // Applied to an existing code cell, this also discards the old count and outputs, which
    // belonged to the replaced source.
    cell["execution_count"] = nullptr;
    cell["outputs"] = json::array();
    cell.erase("attachments");
  } else {
    cell.erase("execution_count");
    cell.erase("outputs");
  }
}

}  // namespace

bool supports_cell_ids(const json& notebook) {
  // An absent or unreadable major version counts as 4, and then the minor version decides: 4.4 has
  // no ids, 4.5 has them, and 4 without a minor has none.
  auto major = non_negative(notebook, "nbformat").value_or(4);
  if (major > 4) return true;
  if (major < 4) return false;
  auto minor = non_negative(notebook, "nbformat_minor");
  return minor && *minor >= 5;
}

std::string notebook_language(const json& notebook) {
  const json::json_pointer ptr("/metadata/language_info/name");
  // contains() is asked first because at() throws on a missing path. It also copes with a notebook
  // that is not an object, which call() has not ruled out when it asks for the language.
  if (notebook.contains(ptr) && notebook.at(ptr).is_string())
    return notebook.at(ptr).get<std::string>();
  return "python";
}

// The XOR changes only the low 32 bits, and within one process two different clock readings always
// give different ids. A reading near 1.7e18 ns makes 16 hex digits, within the 64 characters
// nbformat allows. A clock set before the epoch counts as 0.
std::string new_cell_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  unsigned __int128 v = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  v ^= static_cast<unsigned __int128>(static_cast<std::uint32_t>(::getpid()));
  return hex128(v);
}

std::optional<std::size_t> find_cell_index(const json& cells, std::string_view id) {
  // Real ids are searched through all cells before any position is tried, so a cell whose id is
  // "cell-1" wins over the cell at index 1.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (auto cid = str_member(cells[i], "id"); cid && *cid == id) return i;
  }
  if (!id.starts_with("cell-")) return std::nullopt;
  std::string_view num = id.substr(5);
  // from_chars does not accept a plus sign, so one is removed here: "cell-+2" means the same as
  // "cell-2".
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // The whole rest must be a number that fits: "cell-2x" stops early and a number too large for 64
  // bits sets ec, and both count as not found.
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  if (n >= cells.size()) return std::nullopt;
  return static_cast<std::size_t>(n);
}

namespace {

// The arguments of one call. An empty optional means the member was absent or not a string.
struct Args {
  std::string path, source;
  std::optional<std::string> cell_id, cell_type;
  EditMode mode = EditMode::Replace;
};

json make_cell(std::string_view type, const std::string& source, bool with_id) {
  json cell = {{"cell_type", type}, {"metadata", json::object()}, {"source", source}};
  shape_cell(cell, type);
  if (with_id) cell["id"] = new_cell_id();
  return cell;
}

// The edit itself; returns the reported id.
std::expected<std::optional<std::string>, std::string> apply_edit(json& cells, const Args& a,
                                                                  bool ids) {
  // Without a cell_id the edit applies to position 0, which puts an insert at the beginning.
  // validate_input is what insists on a cell_id for replace and delete.
  std::size_t target = 0;
  EditMode mode = a.mode;
  if (a.cell_id) {
    auto found = find_cell_index(cells, *a.cell_id);
    if (!found) return std::unexpected("cell '" + *a.cell_id + "' not found in notebook");
    // An insert goes behind the named cell. In a notebook of three cells "cell-2" gives target 3,
    // which appends.
    target = *found + (mode == EditMode::Insert ? 1 : 0);
  }
  // A found index is always below the size, so this holds only for an empty notebook with no
  // cell_id given; the replace then adds the first cell.
  if (mode == EditMode::Replace && target == cells.size()) mode = EditMode::Insert;
  auto checked_type = [&]() -> std::expected<std::string, std::string> {
    std::string type = a.cell_type.value_or("code");
    if (type != "code" && type != "markdown")
      return std::unexpected("cell_type must be code or markdown; got '" + type + "'");
    return type;
  };
  switch (mode) {
    case EditMode::Insert: {
      auto type = checked_type();
      if (!type) return std::unexpected(type.error());
      json cell = make_cell(*type, a.source, ids);
      // The id has to be read here, because the next statement moves the cell away.
      std::optional<std::string> reported = ids ? str_member(cell, "id") : a.cell_id;
      cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(target), std::move(cell));
      return reported;
    }
    case EditMode::Replace: {
      if (target >= cells.size())
        return std::unexpected("cell index " + std::to_string(target) + " out of range");
      json& cell = cells[target];
      // A null entry is turned into an empty object and filled in; any other non-object is
      // refused, since setting a member on it would throw.
      if (cell.is_null()) cell = json::object();
      if (!cell.is_object())
        return std::unexpected("cell index " + std::to_string(target) + " is not a JSON object");
      // The cell's own type is used unless the call gives a new one. A type other than code and
      // markdown, such as raw, is kept and its other members are left alone.
      std::string type = str_member(cell, "cell_type").value_or("");
      if (a.cell_type) {
        auto t = checked_type();
        if (!t) return std::unexpected(t.error());
        type = *t;
        cell["cell_type"] = type;
      }
      cell["source"] = a.source;
      if (type == "code" || type == "markdown") shape_cell(cell, type);
      if (!ids) return a.cell_id;
      // An existing id survives the replace; a new one is made only where it is missing or not a
      // string.
      if (!str_member(cell, "id")) cell["id"] = new_cell_id();
      return str_member(cell, "id");
    }
    case EditMode::Delete:
      // An empty cells array with no cell_id gets here with target 0, and erasing the end position
      // would be undefined.
      if (target >= cells.size())
        return std::unexpected("cell index " + std::to_string(target) + " out of range");
      cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(target));
      return a.cell_id;
  }
  return a.cell_id;
}

// validate_input judges the arguments alone; call reads them again and does all the work on files.
// The edit happens in memory first, then the backup is made, then the file is written, so an error
// before the last step leaves the notebook itself unchanged.
class NotebookEditTool final : public Tool {
 public:
  std::string_view name() const override { return "notebook_edit"; }
  std::string_view description() const override {
    return "Edit Jupyter notebook (.ipynb) cells. Supports replace, insert, and delete on code "
           "or markdown cells.";
  }
  std::vector<std::string_view> aliases() const override { return {"notebook", "ipynb_edit"}; }
  std::optional<std::string_view> search_hint() const override {
    return "edit Jupyter notebook cells in .ipynb files";
  }
  json input_schema() const override {
    auto prop = [](const char* desc) { return json{{"type", "string"}, {"description", desc}}; };
    json cell_type = prop("Cell type. Required for insert; optional for replace.");
    cell_type["enum"] = {"code", "markdown"};
    json edit_mode = prop("Edit operation. Defaults to replace.");
    edit_mode["enum"] = {"replace", "insert", "delete"};
    return {{"type", "object"},
            {"properties",
             {{"notebook_path", prop("Path to the .ipynb notebook file.")},
              {"cell_id", prop("Target cell id (or cell-N index). Required for replace/delete; "
                               "optional for insert (defaults to beginning).")},
              {"new_source", prop("New cell source text.")},
              {"cell_type", cell_type},
              {"edit_mode", edit_mode}}},
            {"required", {"notebook_path", "new_source"}}};
  }
  ValidationResult validate_input(const json& input) const override {
    auto path = helpers::get_str(input, "notebook_path");
    if (!path) return ValidationResult::fail(path.error().display(), 1);
    // Only this copy is lower-cased, and only in ASCII, so "A.IPYNB" passes and the path is used
    // as it was given.
    std::string lower(*path);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!lower.ends_with(".ipynb"))
      return ValidationResult::fail(
          "file must be a Jupyter notebook (.ipynb). Use edit for other files.", 2);
    auto mode = parse_edit_mode(
        input.is_object() && input.contains("edit_mode") ? input["edit_mode"] : json());
    if (!mode) return ValidationResult::fail(mode.error(), 4);
    auto is_str = [&](const char* k) { return input.contains(k) && input[k].is_string(); };
    // Only the presence of a type is checked here; a value such as "raw" passes and is refused
    // later by apply_edit.
    if (*mode == EditMode::Insert && !is_str("cell_type"))
      return ValidationResult::fail("cell_type is required when edit_mode=insert", 5);
    if (*mode != EditMode::Insert && !is_str("cell_id"))
      return ValidationResult::fail("cell_id is required when edit_mode is replace or delete", 7);
    return ValidationResult::valid();
  }
  ToolOutput call(json input, const fs::path& cwd, std::stop_token) const override {
    Args a;
    auto path = helpers::get_str(input, "notebook_path");
    if (!path) return ToolOutput::err(path.error().display());
    auto source = helpers::get_str(input, "new_source");
    if (!source) return ToolOutput::err(source.error().display());
    a.path = *path;
    a.source = *source;
    a.cell_id = str_member(input, "cell_id");
    a.cell_type = str_member(input, "cell_type");
    auto mode = parse_edit_mode(input.contains("edit_mode") ? input["edit_mode"] : json());
    if (!mode) return ToolOutput::err(mode.error());
    a.mode = *mode;

    const fs::path expanded = util::expand_path(a.path, cwd);
    auto target = files::detail::change_target(expanded, a.path, cwd);
    if (!target) return ToolOutput::err(target.error());
    std::error_code ec;
    // The error_code overload does not throw, and a status that cannot be read counts as a missing
    // file.
    if (!fs::exists(fs::status(expanded, ec)))
      return ToolOutput::err("notebook file does not exist: " + expanded.string());
    auto text = files::read_text_file(expanded);
    if (!text)
      return ToolOutput::err("cannot read notebook '" + expanded.string() + "': " + text.error());
    json nb;
    try {
      nb = json::parse(*text);
    } catch (const json::parse_error& e) {
      return ToolOutput::err(std::string("notebook is not valid JSON: ") + e.what());
    }
    const std::string language = notebook_language(nb);
    const bool ids = supports_cell_ids(nb);
    // The contains() test must come before the subscript, which would add a null "cells" member to
    // an object without one.
    if (!nb.is_object() || !nb.contains("cells") || !nb["cells"].is_array())
      return ToolOutput::err("notebook missing 'cells' array");
    auto reported = apply_edit(nb["cells"], a, ids);
    if (!reported) return ToolOutput::err(reported.error());

    auto backup = util::backup_file(*target);
    if (!backup)
      return ToolOutput::err("backup failed for '" + expanded.string() +
                             "': " + Error::io(backup.error()).message());
    std::string out;
    try {
      // dump() throws on text that is not valid UTF-8, which new_source may bring in. The notebook
      // has not been written at this point.
      out = nb.dump(2) + "\n";
    } catch (const json::exception& e) {
      return ToolOutput::err(std::string("failed to serialize notebook: ") + e.what());
    }
    if (auto w = util::atomic_write(*target, out); !w)
      return ToolOutput::err(Error::io(w.error()).message());

    const char* verb = a.mode == EditMode::Replace  ? "Updated"
                       : a.mode == EditMode::Insert ? "Inserted"
                                                    : "Deleted";
    std::string shown_type = a.mode == EditMode::Delete ? "deleted" : a.cell_type.value_or("code");
    // The id falls back in steps: the one reported by the edit, then the caller's cell_id, then
    // "?", as for an insert without cell_id into a notebook that has no ids.
    std::string id = reported->value_or(a.cell_id.value_or("?"));
    std::string note = *backup ? " (backup: " + (*backup)->string() + ")" : "";
    return ToolOutput::ok("NotebookEdit(" + a.path + "@" + id + ")" + note + "\n" + verb +
                          " cell " + id + " (" + language + ", " + json(shown_type).dump() + ")");
  }
};

const ToolRegistration kRegistration{{&factory}};

// Tells the permission code which file a call concerns. Input without a notebook_path names no
// file, and validate_input refuses it as well.
std::vector<permissions::FileUse> uses(const json& input) {
  auto path = helpers::get_str(input, "notebook_path");
  if (!path) return {};
  return {{std::string(*path), false, true}};
}
const permissions::FileUseRegistration kUses{"notebook_edit", &uses};

}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<NotebookEditTool>(); }

}  // namespace vesk::tool::notebook_edit
