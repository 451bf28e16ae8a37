// The work behind `re new`, `re save` and `re locate`: argument parsing, the pipeline they
// share (read, parse, templates, root, identity) and each command's own steps. Failures are
// message texts; the commands turn them into the program's error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vesk/re/macho.h"
#include "vesk/re/project/identity.h"
#include "vesk/re/project/templates.h"
#include "vesk/util/error.h"

namespace vesk::re::project {

namespace save_args {

struct SaveArgs {
  std::string bin;
  std::optional<std::string> category;
  // Every other "--<name>=<value>" option, a later one winning.
  std::map<std::string, std::string> overrides;
};

// None when no argument names a binary.
std::optional<SaveArgs> parse(const std::vector<std::string>& args);

}  // namespace save_args

namespace pipeline {

struct Loaded {
  std::vector<std::uint8_t> bytes;
  macho_types::MachO macho;
  templates::Templates templates;
  std::filesystem::path root;
  identity::Identity identity;
  std::vector<std::string> arch_folders;
};

struct Failure {
  std::string message;
  // The I/O error when the binary could not be read.
  std::optional<Error> read_error;
};

std::expected<Loaded, Failure> run(const std::string& bin,
                                   const std::optional<std::string>& category);

// The "arch" override when given (even empty), else the first architecture folder, else "".
std::string choose_arch(const std::vector<std::string>& arch_folders,
                        const std::map<std::string, std::string>& overrides);

}  // namespace pipeline

namespace new_exec {

// Product, "v" and the detected version, the architecture in parentheses; the category when
// none of them is there.
std::string diary_title(const identity::Identity& id, std::string_view arch);

// Files the binary: project folders, the pristine copy (never replaced) and the diary.
std::expected<std::filesystem::path, std::string> new_project(
    const std::filesystem::path& root, const templates::Templates& tmpl,
    const identity::Identity& id, const std::filesystem::path& bin, std::string_view arch,
    const std::map<std::string, std::string>& overrides);

}  // namespace new_exec

namespace new_pipeline {
// One project per architecture folder of the binary, without overrides; the folders filed.
std::expected<std::vector<std::string>, std::string> ensure_projects(
    const std::string& bin, const std::optional<std::string>& category);
}  // namespace new_pipeline

namespace save_exec {
// Copies the binary into the next revision of the "stage" override's stage, else the default.
std::expected<std::filesystem::path, std::string> save(
    const std::filesystem::path& root, const templates::Templates& tmpl,
    const identity::Identity& id, const std::filesystem::path& bin, std::string_view arch,
    const std::map<std::string, std::string>& overrides);
}  // namespace save_exec

namespace save_pipeline {
std::expected<std::string, std::string> save_revision(
    const std::string& bin, const std::optional<std::string>& category,
    const std::map<std::string, std::string>& overrides);
}  // namespace save_pipeline

namespace locate_emit {
// One "target root=… category=… path=… blanks=…" line per architecture reported.
std::vector<std::string> lines(const std::filesystem::path& root, const identity::Identity& id,
                               const templates::Template& tmpl,
                               const std::vector<std::string>& arch_folders);
}  // namespace locate_emit

namespace locate_pipeline {
std::expected<std::vector<std::string>, std::string> locate_lines(
    const std::string& bin, const std::optional<std::string>& category,
    const std::map<std::string, std::string>& overrides);
}  // namespace locate_pipeline

}  // namespace vesk::re::project
