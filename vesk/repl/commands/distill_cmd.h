// Distillation of captured turns into one durable memory note, for /distill and for the
// session's own automatic distillation.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "vesk/engine/engine.h"
#include "vesk/memory/store.h"

namespace vesk::repl::commands::distill_cmd {

namespace io {
struct Turn {
  std::string name;  // the file name in the turns directory
  std::string content;
};
struct Outputs {
  std::filesystem::path compaction;
  std::filesystem::path note;
};
// Captured turns that no compaction record lists, in listing order; unreadable ones skipped.
std::vector<Turn> undistilled_turns(const std::filesystem::path& root);
// The note, then the record that consumes the turns; a failed record takes the note back.
std::expected<Outputs, std::error_code> write_outputs(const std::filesystem::path& root,
                                                      std::string_view summary,
                                                      const std::vector<std::string>& consumed);
}  // namespace io

namespace prompt {
std::string build(const std::vector<std::string>& turns);
}

struct MemoryDisabled {};
struct NothingNew {};
struct Failed {};
struct Distilled {
  std::size_t turns = 0;
  std::filesystem::path compaction;
  std::filesystem::path note;
};
using Outcome = std::variant<MemoryDisabled, NothingNew, Failed, Distilled>;

namespace core {
Outcome distill_core(engine::Engine& engine);
}
// One coloured line for the outcome.
void report(const Outcome& outcome);

}  // namespace vesk::repl::commands::distill_cmd
