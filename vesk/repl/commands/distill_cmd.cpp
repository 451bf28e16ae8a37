// /distill: the captured turns no compaction has consumed yet, summarised by the model into one
// durable note and a compaction record that marks them consumed.
#include "vesk/repl/commands/distill_cmd.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "vesk/repl/commands/commands.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands::distill_cmd {

namespace fs = std::filesystem;

namespace io {

// One distillation runs through distill_core: undistilled_turns gathers the turn files,
// prompt::build joins them into one request, the model's trimmed answer becomes the summary, and
// write_outputs stores it. The file names gathered with the turns go into the compaction record,
// from which the next run learns what to skip. Turns count as consumed only once that record
// exists, so a failed run can be repeated. The outcome is a variant that report turns into a line,
// which lets a caller run the core without printing.
std::vector<Turn> undistilled_turns(const fs::path& root) {
  const auto consumed = memory::compact::distilled_filenames(memory::paths::compactions_dir(root));
  std::vector<Turn> out;
  std::error_code ec;
  fs::directory_iterator it(memory::paths::turns_dir(root), ec);
  // A turns directory that cannot be opened counts as one without turns.
  if (ec) return out;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // The name is checked as well as the content, since it is later written into the record.
    if (!util::is_valid_utf8(name) || consumed.contains(name)) continue;
    if (!e.is_regular_file(ec)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad() || !util::is_valid_utf8(text.str())) continue;
    out.push_back({name, text.str()});
  }
  return out;
}

std::expected<Outputs, std::error_code> write_outputs(const fs::path& root,
                                                      std::string_view summary,
                                                      const std::vector<std::string>& consumed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0 instead of a huge unsigned number. The note and the record
  // share this stamp.
  const std::uint64_t stamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  memory::Note note;
  note.id = std::to_string(stamp);
  note.scope = "project";
  note.tags = {"distilled"};
  note.created = note.id;
  note.body = std::string(summary);
  const fs::path notes = memory::paths::notes_dir(root);
  // The note goes first: a record without its note would mark the turns consumed and lose them.
  if (auto w = note.write(notes); !w) return std::unexpected(w.error());
  // Must match the file name that note.write uses: both the removal below and the returned path
  // rely on it.
  const fs::path note_path = notes / (note.id + ".toml");
  auto record = memory::compact::write_compaction(memory::paths::compactions_dir(root), stamp,
                                                  summary, consumed);
  if (!record) {
    std::error_code ignored;
    // A failed removal is ignored so that the caller gets the record's error, which is the cause.
    fs::remove(note_path, ignored);
    return std::unexpected(record.error());
  }
  return Outputs{*record, note_path};
}

}  // namespace io

namespace prompt {

// The separator stands between turns only, so a single turn follows the instruction directly.
std::string build(const std::vector<std::string>& turns) {
  std::string out =
      "Distill the following captured conversation turns into a single concise durable note: "
      "capture the key facts, decisions, names, and identifiers the user will need later. "
      "Output ONLY the note body \u2014 no preamble, no headings.\n\n";
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i) out += "\n---\n";
    out += turns[i];
  }
  return out;
}

}  // namespace prompt

namespace core {

Outcome distill_core(engine::Engine& engine) {
  memory::MemoryRuntime* rt = engine.memory();
  if (!rt) return MemoryDisabled{};
  // A copy, so the path does not depend on the runtime object during the model call.
  const fs::path root = rt->root;
  const auto turns = io::undistilled_turns(root);
  if (turns.empty()) return NothingNew{};
  std::vector<std::string> texts, names;
  for (const auto& t : turns) {
    texts.push_back(t.content);
    // Exactly the turns put into the prompt are later listed as consumed; a file captured while
    // the model answers waits for the next run.
    names.push_back(t.name);
  }
  const provider::ApiMessage msg = provider::ApiMessage::user_text(prompt::build(texts));
  auto answer = engine.query_model(std::span(&msg, 1));
  // Two layers: the query can fail, or it can succeed without an answer.
  if (!answer || !*answer) return Failed{};
  const std::string summary(util::trim_space(**answer));
  if (summary.empty()) return Failed{};
  auto written = io::write_outputs(root, summary, names);
  if (!written) return Failed{};
  // The runtime is asked for again rather than kept across the model call. If it is gone by now,
  // the files stay written and only the refresh is skipped.
  if (memory::MemoryRuntime* now = engine.memory()) {
    now->refresh();
    // Any success clears the failure count and lets automatic distillation run again.
    now->distill_failures = 0;
    now->auto_distill_disabled = false;
  }
  return Distilled{turns.size(), written->compaction, written->note};
}

}  // namespace core

void report(const Outcome& outcome) {
  std::string line;
  if (std::holds_alternative<MemoryDisabled>(outcome)) {
    line = "\x1b[31mMemory is disabled \u2014 enable [memory] to use /distill.\x1b[0m";
  } else if (std::holds_alternative<NothingNew>(outcome)) {
    line = "\x1b[33mNothing new to distill \u2014 all captured turns are already distilled.\x1b[0m";
  } else if (std::holds_alternative<Failed>(outcome)) {
    line = "\x1b[31mDistill failed \u2014 model returned no summary or write failed.\x1b[0m";
  } else {
    // Only Distilled is left here. A new alternative in Outcome needs its own branch above, or
    // std::get throws.
    const auto& d = std::get<Distilled>(outcome);
    line = fmt::format("\x1b[32mDistilled {} turn(s) \u2192 {} + {} (recall refreshed).\x1b[0m",
                       d.turns, d.compaction.string(), d.note.string());
  }
  std::cout << line << "\n" << std::flush;
}

}  // namespace vesk::repl::commands::distill_cmd

namespace vesk::repl::commands::builtin {
Result<bool> distill(CommandCtx ctx) {
  distill_cmd::report(distill_cmd::core::distill_core(ctx.engine));
  return false;
}
}  // namespace vesk::repl::commands::builtin
