// Places where local model tools keep their downloads, the probe that seeds the model-roots
// file, and the rescan that merges newly found folders into it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/model_files/roots/roots.h"

namespace vesk::model_catalog::roots {

struct RootEntry {
  std::string path;  // tilde form
  std::string label;
  bool operator==(const RootEntry&) const = default;
};

struct ProbeResult {
  std::vector<RootEntry> found;
  std::optional<std::string> lmstudio_dir;
  std::optional<std::string> lms_bin;
  std::optional<std::string> raziduvo_root;
};

struct Candidate {
  std::filesystem::path path;
  std::string label;
  bool operator==(const Candidate&) const = default;
};

// "~/rest" for paths under the home folder ("~" for the home itself); others unchanged.
std::string tildeify(const std::filesystem::path& p);

// The application probes in their fixed order, existing folders only.
std::vector<Candidate> provider_dirs(const std::filesystem::path& home);
std::filesystem::path hub_cache(const std::filesystem::path& home);
std::optional<std::filesystem::path> omlx_from_settings(const std::filesystem::path& home);
std::optional<std::filesystem::path> lmstudio_dir(const std::filesystem::path& home);
std::optional<std::filesystem::path> lms_bin(const std::filesystem::path& home);
std::optional<std::filesystem::path> which_lms();
// Where desktops mount removable and network volumes: `/media/$USER`, `/run/media/$USER`,
// `/mnt`.
std::vector<std::filesystem::path> volume_dirs();
std::vector<std::filesystem::path> scan_volumes();
void scan_volume(const std::filesystem::path& folder, int level,
                 std::vector<std::filesystem::path>& out);

bool is_mlx_dir(const std::filesystem::path& folder);
bool dir_has_weights(const std::filesystem::path& folder);

std::optional<std::size_t> rel_depth(const std::filesystem::path& root,
                                     const std::filesystem::path& path);
bool excluded_by(const std::filesystem::path& path, const Root& root);
bool covered_by(const std::filesystem::path& path, const Root& root);
bool should_skip(const std::filesystem::path& path, const std::vector<Root>& roots);

void push_root(std::vector<RootEntry>& found, std::set<std::string>& seen,
               const std::filesystem::path& folder, const std::string& label,
               const std::vector<Root>& roots);
ProbeResult probe_with(const std::vector<Root>& roots);
ProbeResult probe();

// The first-run text for a probe result, and the text a first run writes.
std::string format_probe(const ProbeResult& r);
std::string seeded_contents();

// Reads the file for the rescan: a missing file is the empty record; an unreadable or invalid
// one is an error.
std::expected<RootsFile, std::string> read_file();
void merge_scalars(RootsFile& f, const ProbeResult& r);
std::size_t merge_roots(RootsFile& f, const std::vector<RootEntry>& found);
// Probes again with the file's roots and rewrites the file with what is new. Answers (added,
// total).
std::expected<std::pair<std::size_t, std::size_t>, std::string> rescan_roots();

}  // namespace vesk::model_catalog::roots
