/*
 * Turns each source in the sessions directory into at most one JSON line and divides the lines
 * between a training and a validation file. run_export drives it: it loads the configuration,
 * makes the output directory, lists the sources in path order, converts them, splits the lines and
 * writes both files. A source is first tried as a saved session, whose messages are flattened to
 * text, and otherwise parsed as a tagged transcript. Both routes meet in a list of (role, text)
 * pairs that from_pairs serialises. A source without a conversation is skipped, while having no
 * lines at all is an error.
 */
#include "vesk/session_export/export.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vesk/raziduvo/config.h"
#include "vesk/session/storage.h"
#include "vesk/util/atomic.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo::ops::export_ {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return Error::io(ec).message(); }

// Text that is not valid UTF-8 is tested with trim_space instead of the Unicode trim. The same
// test decides which messages, transcript bodies and pairs are dropped.
bool blank(std::string_view text) {
  return util::is_valid_utf8(text) ? util::trim_white_space(text).empty()
                                   : util::trim_space(text).empty();
}

}  // namespace

std::vector<fs::path> scan::session_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An unreadable or absent directory counts as having no sources, so run_export reports it
  // through its "0 chat rows" error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The file type check has its own error code, so an entry whose type cannot be read is skipped
    // without ending the scan.
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || kind_ec) continue;
    const fs::path ext = it->path().extension();
    // The comparison is case-sensitive: "a.JSON" is not a source.
    if (ext == ".txt" || ext == ".toml" || ext == ".yaml" || ext == ".json") {
      out.push_back(it->path());
    }
  }
  // Directory order is unspecified. Sorting makes the result repeatable, and it matters because a
  // line's position decides which file it goes to.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Pair> flatten::flatten(const provider::ApiMessage& message) {
  using provider::ContentBlock;
  std::string text;
  for (const ContentBlock& block : message.content) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) {
      // Blocks are joined with nothing between them: the text "Let me look." and a call of "read"
      // become "Let me look.[tool_call read]".
      text += t->text;
    } else if (const auto* u = block.get_if<ContentBlock::ToolUse>()) {
      text += "[tool_call " + u->name + "]";
    } else if (const auto* r = block.get_if<ContentBlock::ToolResult>()) {
      text += r->content;
    } else if (block.is<ContentBlock::Image>()) {
      text += "[image]";
    }
  }
  if (blank(text)) return std::nullopt;
  return Pair{message.role, std::move(text)};
}

std::optional<std::string> transcript::open_tag::open_tag(std::string_view line) {
  const std::string_view t = util::trim_white_space(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  std::string_view tag = t.substr(1);
  // The closing bracket is optional, so "[ASSISTANT" still gives "ASSISTANT". Whatever follows the
  // bracket is ignored here.
  if (const std::size_t close = tag.find(']'); close != std::string_view::npos) {
    tag = tag.substr(0, close);
  }
  if (tag.empty()) return std::nullopt;
  for (const char c : tag) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return std::nullopt;
  }
  return std::string(tag);
}

namespace {

// The tool of a "[TOOL_CALL] tool=name" line, "unknown" when it names none.
std::string tool_name(std::string_view line) {
  constexpr std::string_view kKey = "tool=";
  const std::size_t at = line.find(kKey);
  if (at == std::string_view::npos) return "unknown";
  std::string_view rest = line.substr(at + kKey.size());
  // The name ends at the next "tool=" or at the end of the line, so "tool=a tool=b" gives "a" once
  // trimmed. Spaces inside a name are kept.
  if (const std::size_t next = rest.find(kKey); next != std::string_view::npos) {
    rest = rest.substr(0, next);
  }
  const std::string_view name = util::trim_white_space(rest);
  return name.empty() ? std::string("unknown") : std::string(name);
}

}  // namespace

std::vector<Pair> transcript::transcript_turns::turns(std::string_view text) {
  constexpr std::string_view kHeaderEnd = "\n---\n";
  // The first separator wins wherever it stands, and turns before it are dropped with the header.
  // Later separators are body text.
  if (const std::size_t at = text.find(kHeaderEnd); at != std::string_view::npos) {
    text.remove_prefix(at + kHeaderEnd.size());
  }
  const std::vector<std::string_view> lines = util::split_lines(text);
  std::vector<Pair> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::optional<std::string> tag = open_tag::open_tag(lines[i]);
    // The tag line is kept because a tool call's name is on it, while i moves on through the body.
    const std::string_view tag_line = lines[i];
    ++i;
    if (!tag) continue;
    std::string body;
    bool first = true;
    // Inside a body only "[END]" is special. Another tag line there, such as "[ASSISTANT]", is
    // added as text and opens no turn.
    while (i < lines.size()) {
      const std::string_view line = lines[i++];
      if (util::trim_white_space(line) == "[END]") break;
      // The flag, not an empty body, decides on the newline, so an empty first line is preserved:
      // lines "" and "x" give "\nx".
      if (!first) body += '\n';
      body += line;
      first = false;
    }
    // Bodies of other tags, such as "[SYSTEM]", have been consumed by now and are dropped. A tool
    // call's body is dropped too, leaving just its marker.
    if (*tag == "USER" || *tag == "ASSISTANT") {
      if (!blank(body)) out.emplace_back(*tag == "USER" ? "user" : "assistant", std::move(body));
    } else if (*tag == "TOOL_CALL") {
      out.emplace_back("assistant", "[tool_call " + tool_name(tag_line) + "]");
    }
  }
  return out;
}

std::optional<std::string> jsonl::from_pairs::from_pairs(const std::vector<Pair>& pairs) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& [role, text] : pairs) {
    if (blank(text)) continue;
    // A default nlohmann object sorts its keys, so "content" precedes "role" in the output.
    messages.push_back(nlohmann::json{{"content", text}, {"role", role}});
  }
  if (messages.empty()) return std::nullopt;
  const nlohmann::json line{{"messages", std::move(messages)}};
  // The indent of -1 keeps the object on one line, as the output format needs. Non-ASCII text is
  // written as is, and the replace handler puts U+FFFD for invalid UTF-8 where the default handler
  // would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> jsonl::to_jsonl_line::to_jsonl_line(
    const std::vector<provider::ApiMessage>& messages) {
  std::vector<Pair> pairs;
  for (const auto& m : messages) {
    if (auto p = flatten::flatten(m)) pairs.push_back(std::move(*p));
  }
  return from_pairs::from_pairs(pairs);
}

std::optional<std::string> line_for::line_for(const fs::path& path) {
  // The session reader goes first. A file it accepts is not retried as a transcript, even when its
  // messages flatten to nothing.
  if (auto s = session::load_from_file(path)) {
    std::vector<Pair> pairs;
    for (const auto& m : s->messages()) {
      if (auto p = flatten::flatten(m)) pairs.push_back(std::move(*p));
    }
    return jsonl::from_pairs::from_pairs(pairs);
  }
  const std::optional<std::string> text = util::read_utf8_file(path);
  if (!text) return std::nullopt;
  return jsonl::from_pairs::from_pairs(transcript::transcript_turns::turns(*text));
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_train_valid::split_train_valid(
    const std::vector<std::string>& lines) {
  std::vector<std::string> train;
  std::vector<std::string> valid;
  if (lines.size() == 1) return {lines, lines};
  // Indexes 0, 10, 20 and so on go to validation: 21 lines give 3 and 18. From two lines on, index
  // 1 goes to training, so neither set is empty.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    (i % 10 == 0 ? valid : train).push_back(lines[i]);
  }
  if (train.empty()) train = valid;
  return {std::move(train), std::move(valid)};
}

Result<void> write_lines::write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  // The refusal comes before any write, so an existing file at the path keeps its content.
  if (lines.empty()) return fail(Error::cli("export: refusing to write empty " + path.string()));
  std::string text;
  for (const auto& l : lines) text.append(l).push_back('\n');
  if (auto w = util::atomic_write_private(path, text); !w) {
    return fail(Error::cli("write " + path.string() + ": " + os_text(w.error())));
  }
  return {};
}

Result<std::pair<std::size_t, std::size_t>> run_export() {
  auto cfg = config::load::load();
  if (!cfg) return fail(cfg.error());
  const fs::path out_dir = cfg->lanes.test / kDataDir;
  // The directory is made before the sources are looked at, so an export refused for want of lines
  // still leaves it behind.
  if (auto made = util::make_private_dirs(out_dir); !made)
    return fail(Error::cli("mkdir " + out_dir.string() + ": " + os_text(made.error())));
  const std::optional<fs::path> dir = session::sessions_dir();
  if (!dir) return fail(Error::cli("export: no home dir, can't find ~/.vesk/sessions"));

  std::vector<std::string> lines;
  for (const fs::path& source : scan::session_files(*dir)) {
    if (auto line = line_for::line_for(source)) lines.push_back(std::move(*line));
  }
  if (lines.empty()) {
    return fail(Error::cli("export: 0 chat rows from " + dir->string() +
                           " (expected Session TOML/YAML/JSON or plaintext [USER]/[ASSISTANT] "
                           "transcripts). Refusing to write empty train.jsonl/valid.jsonl"));
  }
  // With at least one line both sets are non-empty, so the empty-list refusal in write_lines does
  // not arise here. A single line is counted in both totals returned below.
  auto [train, valid] = split_train_valid::split_train_valid(lines);
  if (auto r = write_lines::write_lines(out_dir / "train.jsonl", train); !r) return fail(r.error());
  if (auto r = write_lines::write_lines(out_dir / "valid.jsonl", valid); !r) return fail(r.error());
  return std::pair{train.size(), valid.size()};
}

}  // namespace vesk::raziduvo::ops::export_
