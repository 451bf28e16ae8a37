// Fault and failure state of one attention-state tier, and the tier label of a request's hits.
#pragma once

#include <cstdint>
#include <string>

namespace quon {

// A fault is one bad entry (the tier goes on); a failure switches the tier off for good. Each
// kind is announced once on standard error.
struct KVHealth {
  std::string name;
  std::string last_error;
  uint64_t faults = 0;
  bool healthy = true;
  bool fault_logged = false;
  bool failure_logged = false;

  void note_fault(const std::string& reason);
  void mark_failed(const std::string& reason);
  // Prints the line with `tag` every time.
  void log_once(const char* tag, const std::string& reason) const;
};

// "none", "gpu", "host", "disk" (exactly one source) or "mixed".
std::string tier_label(uint64_t gpu, uint64_t host, uint64_t disk);

}  // namespace quon
