// Planning: names, targets and where their writes land, confinement and the in-memory
// application of each section.
#include <system_error>

#include "vesk/tool/apply_patch/apply_patch.h"
#include "vesk/tool/apply_patch/hunk.h"
#include "vesk/tool/apply_patch/parse.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/files/write_sequence.h"
#include "vesk/util/error.h"
#include "vesk/util/path.h"

namespace vesk::tool::apply_patch {
namespace fs = std::filesystem;

// Turns one parsed section into a PatchResult by reading files and changing text in memory,
// without writing to disk. The section's name is expanded against the working directory, checked
// for where it really leads, and only then read; the hunks are applied to the text found.
// plan_file_patch runs these steps and takes an earlier section's result for the same file when
// there is one. The name is the new path, or the old one for a deletion, whose new path is just
// "/dev/null"; the other side and then "file" are fallbacks.
std::string section_name(const FilePatch& patch) {
  const bool deletion = patch.new_path == "/dev/null";
  const auto& first = deletion ? patch.old_path : patch.new_path;
  const auto& second = deletion ? patch.new_path : patch.old_path;
  std::string chosen = first ? *first : second ? *second : "file";
  return std::string(strip_ab_prefix(chosen));
}

fs::path resolve_patch_path(const FilePatch& patch, const fs::path& cwd) {
  return util::expand_path(section_name(patch), cwd);
}

fs::path write_location(const FilePatch& patch, const fs::path& cwd) {
  const fs::path named = resolve_patch_path(patch, cwd);
  // A deletion removes the name itself: a link goes, what it leads to stays.
  if (patch.new_path == "/dev/null") return named;
  // If the landing place cannot be found, the plain name is returned and the error dropped;
  // confinement_error is what reports such a failure.
  auto l = files::detail::landing(named, cwd);
  return l ? l->path : named;
}

// No value means the target may be used; otherwise the text says why it is refused.
std::optional<std::string> confinement_error(std::string_view name, const fs::path& target,
                                             const fs::path& cwd) {
  auto l = files::detail::landing(target, cwd);
  if (!l)
    return "cannot follow patch path '" + std::string(name) +
           "': " + Error::io(l.error()).message();
  if (l->inside) return std::nullopt;
  // This choice affects the wording alone, as both cases are refused: here the name looks local
  // but leads elsewhere, for example through a link.
  if (l->named_inside)
    return "patch path '" + std::string(name) + "' leads to '" + l->path.string() +
           "', outside the working directory";
  return "patch path '" + std::string(name) + "' is outside the working directory";
}

std::expected<PatchResult, std::string> plan_file_patch(
    const FilePatch& patch, const fs::path& cwd, const std::optional<EarlierResult>& earlier) {
  PatchResult r;
  r.name = section_name(patch);
  r.is_create = patch.old_path == "/dev/null";
  r.is_delete = patch.new_path == "/dev/null";
  // With "/dev/null" on both sides the section counts as a deletion, so the two flags are never
  // both set.
  if (r.is_delete) r.is_create = false;
  if (!r.is_delete) r.mode = patch.new_mode;
  const fs::path target = util::expand_path(r.name, cwd);
  // The check comes before anything is read, so a refused path never has its content loaded.
  if (auto refusal = confinement_error(r.name, target, cwd)) return std::unexpected(*refusal);

  // The file as this section finds it: an earlier section's result, else the disk.
  auto current = [&]() -> std::expected<std::optional<std::string>, std::string> {
    // If two sections edit the same file, the second must match its hunks against the text the
    // first one left, which the disk does not show.
    if (earlier) return *earlier;
    std::error_code ec;
    // A missing file is a success holding no text, which keeps it apart from a read error; each
    // caller decides what absence means.
    if (!fs::exists(fs::status(target, ec))) return std::optional<std::string>{};
    auto text = files::read_text_file(target);
    if (!text) return std::unexpected("cannot read '" + target.string() + "': " + text.error());
    return std::optional<std::string>{std::move(*text)};
  };

  if (patch.move != FilePatch::Move::None) {
    // A rename or a copy starts from its source as the patch found it on disk, so that two
    // renames can swap two files.
    r.moved_from = std::string(strip_ab_prefix(patch.old_path.value_or("")));
    r.is_copy = patch.move == FilePatch::Move::Copy;
    r.is_create = false;
    const fs::path source = util::expand_path(r.moved_from, cwd);
    // The source needs its own check, because its content ends up in the result even though the
    // target is a different file.
    if (auto refusal = confinement_error(r.moved_from, source, cwd))
      return std::unexpected(*refusal);
    std::error_code ec;
    // A directory fails this test too and gets the same "missing file" message.
    if (!fs::is_regular_file(fs::status(source, ec)))
      return std::unexpected(std::string(r.is_copy ? "patch copies" : "patch renames") +
                             " missing file '" + r.moved_from + "'");
    auto text = files::read_text_file(source);
    if (!text) return std::unexpected("cannot read '" + source.string() + "': " + text.error());
    r.old_text = std::move(*text);
  } else if (r.is_delete) {
    auto have = current();
    if (!have) return std::unexpected(have.error());
    // Deleting a file that is already absent is not an error and gives empty old text. The return
    // skips the hunks, so they are not compared with the content.
    r.old_text = have->value_or("");
    return r;
  }
  // A creation starts from empty text and a rename or copy already holds its source's text, so
  // what remains is a plain update, which needs an existing file.
  if (!r.is_create && r.moved_from.empty()) {
    auto have = current();
    if (!have) return std::unexpected(have.error());
    if (!*have)
      return std::unexpected("patch targets missing file '" + r.name + "' (not a create patch)");
    r.old_text = std::move(**have);
  }
  PatchedText text(r.old_text);
  for (std::size_t i = 0; i < patch.hunks.size(); ++i) {
    // The same text object goes through the hunks in order and the first failure ends the plan.
    // Messages count from 1, so index 1 is reported as "hunk 2".
    if (auto ok = text.apply(patch.hunks[i]); !ok)
      return std::unexpected("hunk " + std::to_string(i + 1) + " for '" + r.name +
                             "': " + ok.error());
  }
  r.new_text = text.text();
  return r;
}

}  // namespace vesk::tool::apply_patch
