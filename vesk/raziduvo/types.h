// The staging state `raziduvo.toml` as a record, and the resolved form the program reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/util/record/record.h"

namespace vesk::raziduvo::types {

namespace file_blocks {

// Lane directories that replace the default ones under the root.
struct LaneRoots {
  std::optional<std::string> base;
  std::optional<std::string> test;
  std::optional<std::string> final_;
  bool operator==(const LaneRoots&) const = default;
  static void describe(record::Fields<LaneRoots>& f);
};

struct GateConfig {
  double min_score = 0.85;
  bool operator==(const GateConfig&) const = default;
  static void describe(record::Fields<GateConfig>& f);
};

struct HistoryConfig {
  std::uint64_t ring_size = 5;
  bool operator==(const HistoryConfig&) const = default;
  static void describe(record::Fields<HistoryConfig>& f);
};

struct CandidateEntry {
  std::string name;
  std::optional<std::string> path;
  std::optional<double> score;
  bool operator==(const CandidateEntry&) const = default;
  static void describe(record::Fields<CandidateEntry>& f);
};

struct ServeConfig {
  std::optional<std::string> launchd_label;
  std::optional<std::uint16_t> port;
  bool operator==(const ServeConfig&) const = default;
  static void describe(record::Fields<ServeConfig>& f);
};

}  // namespace file_blocks

namespace raziduvo_file {

struct RaziduvoFile {
  bool enabled = false;
  std::optional<std::string> active_model;
  file_blocks::LaneRoots lanes;
  file_blocks::GateConfig gate;
  file_blocks::HistoryConfig history;
  std::vector<file_blocks::CandidateEntry> candidates;
  std::optional<std::string> pending_auto;
  file_blocks::ServeConfig serve;
  bool operator==(const RaziduvoFile&) const = default;
  static void describe(record::Fields<RaziduvoFile>& f);
};

}  // namespace raziduvo_file

namespace runtime {

struct ResolvedLanes {
  std::filesystem::path base;
  std::filesystem::path test;
  std::filesystem::path final_;
};

// One link as the status report shows it: the target resolved against the link's directory.
struct SymlinkTarget {
  std::filesystem::path link;
  std::filesystem::path target;
};

struct SlotStatus {
  std::string name;
  std::optional<SymlinkTarget> active;
  std::vector<SymlinkTarget> history;  // newest first
};

struct RaziduvoStatus {
  std::filesystem::path config_path;
  std::filesystem::path root;
  std::filesystem::path base;
  std::filesystem::path test;
  std::filesystem::path final_;
  std::optional<std::string> active_model;
  bool enabled = false;
  std::vector<SlotStatus> final_slots;
  std::vector<std::filesystem::path> candidates;
};

struct RaziduvoConfig {
  std::filesystem::path root;
  raziduvo_file::RaziduvoFile file;
  ResolvedLanes lanes;
  bool enabled = false;
};

}  // namespace runtime

using file_blocks::CandidateEntry;
using file_blocks::LaneRoots;
using raziduvo_file::RaziduvoFile;
using runtime::RaziduvoConfig;
using runtime::RaziduvoStatus;
using runtime::ResolvedLanes;
using runtime::SlotStatus;
using runtime::SymlinkTarget;

}  // namespace vesk::raziduvo::types
