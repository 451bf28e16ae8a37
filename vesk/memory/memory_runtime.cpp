// The memory runtime.
#include "vesk/memory/memory_runtime.h"

#include <fmt/format.h>

#include "vesk/memory/backends.h"

namespace vesk::memory {

// Serves a conversation's memory from a list of hits cached in the runtime. open() makes the
// directories, recalls the notes into `hits` and copies the settings; the context calls then copy,
// rank and cut that list without reading the disk. A note written later is therefore seen only
// after refresh().
std::string MemoryContext::render() const {
  std::string out = "\n\n<memory>\n";
  for (const auto& h : hits) out += fmt::format("- [{}:{}] {}\n", h.scope, h.id, h.body);
  out += "</memory>\n";
  return out;
}

Result<std::optional<MemoryRuntime>> MemoryRuntime::open(const config::MemoryConfig& config) {
  if (!config.enabled) return std::optional<MemoryRuntime>();
  MemoryRuntime rt;
  rt.root = config.paths.root;
  // Comes before the manifests and the recall, which use these directories; it is the one step
  // whose failure makes open() fail.
  if (auto r = paths::ensure_dirs(rt.root); !r) return fail(Error::io(r.error()));
  (void)backends::ensure_default_manifests(rt.root);
  rt.hits = recall::recall(rt.root);
  rt.inject_limit = config.inject_limit;
  rt.distill_threshold = config.distill_threshold;
  rt.truncate_buffer = config.truncate_buffer;
  rt.max_distill_failures = config.max_distill_failures;
  rt.capture = config.capture;
  rt.inject = config.inject;
  return std::optional<MemoryRuntime>(std::move(rt));
}

void MemoryRuntime::refresh() { hits = recall::recall(root); }

MemoryContext MemoryRuntime::context_for(std::string_view query) const {
  // Ranks before cutting: with a limit of 1, a matching note of weight 80 would otherwise lose its
  // place to an unrelated one of weight 100.
  MemoryContext c{recall::rank_for_query(hits, query)};
  // Guarded because resize would pad a shorter list with empty hits.
  if (c.hits.size() > inject_limit) c.hits.resize(inject_limit);
  return c;
}

MemoryContext MemoryRuntime::context() const {
  MemoryContext c{hits};
  if (c.hits.size() > inject_limit) c.hits.resize(inject_limit);
  return c;
}

void MemoryRuntime::capture_turn_now(std::string_view session_id, std::uint64_t turn,
                                     std::string_view text) {
  if (!capture) return;
  (void)capture::capture_turn(paths::turns_dir(root), session_id, turn, text);
}

}  // namespace vesk::memory
