#include "vesk/raziduvo/types.h"

namespace vesk::raziduvo::types {
namespace file_blocks {

void LaneRoots::describe(record::Fields<LaneRoots>& f) {
  f.name("LaneRoots");
  f.field("base", &LaneRoots::base);
  f.field("test", &LaneRoots::test);
  f.field("final", &LaneRoots::final_);
}

void GateConfig::describe(record::Fields<GateConfig>& f) {
  f.name("GateConfig");
  f.field("min_score", &GateConfig::min_score).or_default();
}

void HistoryConfig::describe(record::Fields<HistoryConfig>& f) {
  f.name("HistoryConfig");
  f.field("ring_size", &HistoryConfig::ring_size).or_default();
}

void CandidateEntry::describe(record::Fields<CandidateEntry>& f) {
  f.name("CandidateEntry");
  f.field("name", &CandidateEntry::name);
  f.field("path", &CandidateEntry::path);
  f.field("score", &CandidateEntry::score);
}

void ServeConfig::describe(record::Fields<ServeConfig>& f) {
  f.name("ServeConfig");
  f.field("launchd_label", &ServeConfig::launchd_label);
  f.field("port", &ServeConfig::port);
}

}  // namespace file_blocks

namespace raziduvo_file {

void RaziduvoFile::describe(record::Fields<RaziduvoFile>& f) {
  f.name("RaziduvoFile");
  f.field("enabled", &RaziduvoFile::enabled).or_default();
  f.field("active_model", &RaziduvoFile::active_model);
  f.field("lanes", &RaziduvoFile::lanes).or_default();
  f.field("gate", &RaziduvoFile::gate).or_default();
  f.field("history", &RaziduvoFile::history).or_default();
  f.field("candidates", &RaziduvoFile::candidates).or_default();
  f.field("pending_auto", &RaziduvoFile::pending_auto);
  f.field("serve", &RaziduvoFile::serve).or_default();
}

}  // namespace raziduvo_file
}  // namespace vesk::raziduvo::types
