// Argument parsing, the shared pipeline and the steps of the three project commands.
#include "vesk/re/project/pipeline.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/re/project/folders.h"
#include "vesk/re/run.h"

namespace vesk::re::project {
namespace fs = std::filesystem;

namespace save_args {

std::optional<SaveArgs> parse(const std::vector<std::string>& args) {
  auto is_option = [](const std::string& a) { return a.size() > 1 && a.starts_with("--"); };
  SaveArgs out;
  bool have_bin = false;
  for (const std::string& a : args) {
    if (!is_option(a)) {
      if (!have_bin) {
        out.bin = a;
        have_bin = true;
      }
      continue;
    }
    std::string_view rest(a);
    while (rest.starts_with("--")) rest.remove_prefix(2);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(rest.substr(0, eq));
    std::string value(rest.substr(eq + 1));
    if (name == "category") {
      out.category = std::move(value);
    } else {
      out.overrides.insert_or_assign(std::move(name), std::move(value));
    }
  }
  if (!have_bin) return std::nullopt;
  return out;
}

}  // namespace save_args

namespace pipeline {

std::expected<Loaded, Failure> run(const std::string& bin,
                                   const std::optional<std::string>& category) {
  Loaded out;
  auto bytes = read_binary::read_binary(bin);
  if (!bytes)
    return std::unexpected(
        Failure{fmt::format("{}: {}", bin, bytes.error().message()), std::move(bytes.error())});
  out.bytes = std::move(*bytes);
  out.macho = macho_parse::parse(Bytes(out.bytes.data(), out.bytes.size()));
  if (out.macho.error)
    return std::unexpected(Failure{fmt::format("{}: {}", bin, *out.macho.error), std::nullopt});
  out.templates = template_load::load();
  auto root = root::ensure(out.templates.root.candidates);
  if (!root)
    return std::unexpected(
        Failure{fmt::format("projects-reversing root: {}", root.error()), std::nullopt});
  out.root = std::move(*root);
  identity_derive::Derived derived = identity_derive::derive(bin, out.macho, category);
  out.identity = std::move(derived.identity);
  out.arch_folders = std::move(derived.arch_folders);
  return out;
}

std::string choose_arch(const std::vector<std::string>& arch_folders,
                        const std::map<std::string, std::string>& overrides) {
  if (auto it = overrides.find("arch"); it != overrides.end()) return it->second;
  if (!arch_folders.empty()) return arch_folders.front();
  return {};
}

}  // namespace pipeline

namespace {

std::string blank_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "=\u2026 --";
    out += names[i];
  }
  return out;
}

const templates::Template* find_template(const templates::Templates& tmpl,
                                         const std::string& category) {
  auto it = tmpl.template_.find(category);
  return it == tmpl.template_.end() ? nullptr : &it->second;
}

// The project folder of `id`, or the blank-segment message that starts with `verb`.
std::expected<resolve_concrete::ProjectPath, std::string> project_path(
    const fs::path& root, const templates::Templates& tmpl, const identity::Identity& id,
    std::string_view arch, const std::map<std::string, std::string>& overrides,
    std::string_view verb) {
  const templates::Template* t = find_template(tmpl, id.category);
  if (t == nullptr)
    return std::unexpected(fmt::format("no template for category '{}'", id.category));
  const auto segments = resolve::resolve(id, *t, arch);
  auto path = resolve_concrete::concrete_path(root, t->category_dir, segments, overrides);
  if (!path)
    return std::unexpected(fmt::format("{} \u2014 fill blank segment(s) with --{}=\u2026 ", verb,
                                       blank_list(path.error())));
  return std::move(*path);
}

std::expected<void, std::error_code> copy_with_mode(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return std::unexpected(ec);
  const fs::perms mode = fs::status(from, ec).permissions();
  if (ec) return std::unexpected(ec);
  fs::permissions(to, mode, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

namespace new_exec {

std::string diary_title(const identity::Identity& id, std::string_view arch) {
  std::vector<std::string> pieces;
  if (id.product.detected) pieces.push_back(id.product.text);
  if (id.version.detected) pieces.push_back("v" + id.version.text);
  if (!arch.empty()) pieces.push_back(fmt::format("({})", arch));
  if (pieces.empty()) return id.category;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += pieces[i];
  }
  return out;
}

std::expected<fs::path, std::string> new_project(
    const fs::path& root, const templates::Templates& tmpl, const identity::Identity& id,
    const fs::path& bin, std::string_view arch,
    const std::map<std::string, std::string>& overrides) {
  auto path = project_path(root, tmpl, id, arch, overrides, "cannot create");
  if (!path) return std::unexpected(std::move(path.error()));
  const auto [arch_level, format_level] = tree::roots(path->folder, path->has_format);
  if (auto made = tree::scaffold(arch_level, format_level, tmpl.stages.order, tmpl.areas); !made)
    return std::unexpected(
        fmt::format("scaffold {}: {}", path->folder.string(), os_text(made.error())));

  if (tmpl.stages.order.empty())
    return std::unexpected(
        std::string("copy pristine into 1-original: the templates document names no stage"));
  const fs::path pristine = format_level / tmpl.stages.order.front() / bin.filename();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(pristine, ec))) {
    if (auto copied = copy_with_mode(bin, pristine); !copied)
      return std::unexpected(
          fmt::format("copy pristine into 1-original: {}", os_text(copied.error())));
  }
  if (auto diary = diary_scaffold::ensure_main(arch_level / "diary", diary_title(id, arch)); !diary)
    return std::unexpected(fmt::format("diary scaffold: {}", os_text(diary.error())));
  return path->folder;
}

}  // namespace new_exec

namespace new_pipeline {

std::expected<std::vector<std::string>, std::string> ensure_projects(
    const std::string& bin, const std::optional<std::string>& category) {
  auto loaded = pipeline::run(bin, category);
  if (!loaded) return std::unexpected(std::move(loaded.error().message));
  std::vector<std::string> archs = loaded->arch_folders;
  if (archs.empty()) archs.emplace_back();
  std::vector<std::string> out;
  for (const std::string& arch : archs) {
    auto project =
        new_exec::new_project(loaded->root, loaded->templates, loaded->identity, bin, arch, {});
    if (!project) return std::unexpected(std::move(project.error()));
    out.push_back(project->string());
  }
  return out;
}

}  // namespace new_pipeline

namespace save_exec {

std::expected<fs::path, std::string> save(const fs::path& root, const templates::Templates& tmpl,
                                          const identity::Identity& id, const fs::path& bin,
                                          std::string_view arch,
                                          const std::map<std::string, std::string>& overrides) {
  auto path = project_path(root, tmpl, id, arch, overrides, "cannot save");
  if (!path) return std::unexpected(std::move(path.error()));
  const auto [arch_level, format_level] = tree::roots(path->folder, path->has_format);
  if (auto made = tree::scaffold(arch_level, format_level, tmpl.stages.order, tmpl.areas); !made)
    return std::unexpected(
        fmt::format("scaffold {}: {}", path->folder.string(), os_text(made.error())));
  auto stage_it = overrides.find("stage");
  const std::string& stage = stage_it != overrides.end() ? stage_it->second : tmpl.stages.default_;
  auto rev = revision::next_revision(format_level / stage);
  if (!rev) return std::unexpected(fmt::format("allocate revision: {}", os_text(rev.error())));
  if (auto copied = copy_with_mode(bin, *rev / bin.filename()); !copied)
    return std::unexpected(fmt::format("copy into {}: {}", rev->string(), os_text(copied.error())));
  return std::move(*rev);
}

}  // namespace save_exec

namespace save_pipeline {

std::expected<std::string, std::string> save_revision(
    const std::string& bin, const std::optional<std::string>& category,
    const std::map<std::string, std::string>& overrides) {
  auto loaded = pipeline::run(bin, category);
  if (!loaded) return std::unexpected(std::move(loaded.error().message));
  const std::string arch = pipeline::choose_arch(loaded->arch_folders, overrides);
  auto rev =
      save_exec::save(loaded->root, loaded->templates, loaded->identity, bin, arch, overrides);
  if (!rev) return std::unexpected(std::move(rev.error()));
  return rev->string();
}

}  // namespace save_pipeline

namespace locate_emit {

std::vector<std::string> lines(const fs::path& root, const identity::Identity& id,
                               const templates::Template& tmpl,
                               const std::vector<std::string>& arch_folders) {
  std::vector<std::string> archs;
  const bool has_arch =
      std::find(tmpl.segments.begin(), tmpl.segments.end(), "arch") != tmpl.segments.end();
  if (has_arch && !arch_folders.empty()) {
    archs = arch_folders;
  } else {
    archs.emplace_back();
  }
  std::vector<std::string> out;
  for (const std::string& arch : archs) {
    const auto segments = resolve::resolve(id, tmpl, arch);
    const auto blanks = std::count_if(segments.begin(), segments.end(),
                                      [](const templates::Segment& s) { return s.blank(); });
    out.push_back(fmt::format("target root={} category={} path={}/{} blanks={}", root.string(),
                              tmpl.category_dir, tmpl.category_dir, resolve::render_tail(segments),
                              blanks));
  }
  return out;
}

}  // namespace locate_emit

namespace locate_pipeline {

std::expected<std::vector<std::string>, std::string> locate_lines(
    const std::string& bin, const std::optional<std::string>& category,
    const std::map<std::string, std::string>& overrides) {
  auto loaded = pipeline::run(bin, category);
  if (!loaded) return std::unexpected(std::move(loaded.error().message));
  identity::Identity id = loaded->identity;
  id.apply_overrides(overrides);
  const templates::Template* t = find_template(loaded->templates, id.category);
  if (t == nullptr) {
    std::string have;
    for (const auto& [name, _] : loaded->templates.template_) {
      if (!have.empty()) have += '|';
      have += name;
    }
    return std::unexpected(
        fmt::format("no template for category '{}' (have: {})", id.category, have));
  }
  return locate_emit::lines(loaded->root, id, *t, loaded->arch_folders);
}

}  // namespace locate_pipeline

}  // namespace vesk::re::project
