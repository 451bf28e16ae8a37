// Session files: the TOML writer and the readers of the current and the legacy forms.
#include "vesk/session/session_file.h"

#include <limits>

#include "vesk/util/record/detail.h"
#include "vesk/util/utf8.h"

namespace vesk::session {
namespace {

namespace rd = record::detail;
using json = nlohmann::json;
using provider::ContentBlock;
using rd::Node;
using rd::TomlItem;

// Converts between SessionFile and its stored text. Writing builds a tree of TomlItem nodes, with
// values held as finished TOML text, and renders it at the end; the first helper to fail leaves
// its reason in err and ends the conversion. Reading TOML rejects a known top-level key of the
// wrong type and ignores unknown keys, while legacy documents become JSON values in which a
// mistyped optional key counts as absent. A tool input that TOML cannot hold is stored twice, as a
// reduced form and as exact JSON, and the reader prefers the exact one.
bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A key such as max_len stays as it is; an empty key, or one with a space or a dot, is quoted by
// toml_string.
bool key_text(std::string_view k, std::string& out, std::string& err) {
  if (bare_key(k)) {
    out = std::string(k);
    return true;
  }
  return rd::toml_string(k, out, err);
}

// What TOML cannot hold: a null, or an integer past the signed 64-bit range.
bool unrepresentable(const json& v) {
  // Only the unsigned kind can exceed 9223372036854775807; a signed number fits by its type.
  return v.is_null() || (v.is_number_unsigned() &&
                         v.get<std::uint64_t>() >
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// One JSON value as an inline TOML value; values TOML cannot hold are left out and `lossy` set.
bool inline_value(const json& v, std::string& out, std::string& err, bool& lossy, int depth) {
  switch (v.type()) {
    case json::value_t::boolean:
      out = rd::toml_bool(v.get<bool>());
      return true;
    case json::value_t::number_integer:
      out = std::to_string(v.get<std::int64_t>());
      return true;
    case json::value_t::number_unsigned:
      // Callers test unrepresentable first, so the number is within TOML's signed range here.
      out = std::to_string(v.get<std::uint64_t>());
      return true;
    case json::value_t::number_float:
      out = rd::toml_float(v.get<double>());
      return true;
    case json::value_t::string:
      return rd::toml_string(v.get_ref<const std::string&>(), out, err);
    case json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& e : v) {
        // Dropping an element moves the later ones up: [1, null, 2] becomes [1, 2]. The flag
        // travels up to write_block, which then stores the exact JSON as well.
        if (unrepresentable(e)) {
          lossy = true;
          continue;
        }
        // The element is written in place; every level of the recursion has its own vector, so the
        // reference stays valid during the call.
        if (!inline_value(e, items.emplace_back(), err, lossy, depth + 1)) return false;
      }
      // Spread over lines at the top only: an inline table may not span lines.
      if (depth == 0 && items.size() >= 2) {
        // At the top, [1, 2] puts each element on its own line with a trailing comma, which TOML
        // allows in arrays. A list of one element stays on a single line.
        out = "[\n";
        for (const auto& i : items) out += "    " + i + ",\n";
        out += ']';
      } else {
        out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
        out += ']';
      }
      return true;
    }
    case json::value_t::object: {
      out = "{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (unrepresentable(e)) {
          lossy = true;
          continue;
        }
        std::string key, value;
        if (!key_text(k, key, err) || !inline_value(e, value, err, lossy, depth + 1)) return false;
        // {"a": 1, "b": [2, 3]} comes out as {a = 1, b = [2, 3]}; the inner list stays on one line
        // because its depth is above 0.
        out += (first ? "" : ", ") + key + " = " + value;
        first = false;
      }
      out += '}';
      return true;
    }
    default:
      // Callers filter nulls out beforehand, so what is left for this branch is a binary or
      // discarded value.
      err = "unsupported unit type";
      return false;
  }
}

// A JSON object as a table: plain values first, nested objects as sub-tables.
bool object_table(const json& v, TomlItem& out, std::string& err, bool& lossy) {
  out.kind = TomlItem::Kind::table;
  for (const auto& [k, e] : v.items()) {
    if (unrepresentable(e)) {
      lossy = true;
      continue;
    }
    // In TOML a key that follows a sub-table's header belongs to that sub-table, so plain values
    // and tables are collected in separate lists. Objects inside an array do not come this way;
    // inline_value writes them as inline tables.
    if (e.is_object()) {
      TomlItem sub;
      if (!object_table(e, sub, err, lossy)) return false;
      out.tables.emplace_back(k, std::move(sub));
    } else {
      std::string text;
      if (!inline_value(e, text, err, lossy, 0)) return false;
      out.values.emplace_back(k, std::move(text));
    }
  }
  return true;
}

bool put_string(TomlItem& t, std::string_view key, std::string_view value, std::string& err) {
  std::string text;
  // TomlItem takes values as finished TOML text, so the string must be quoted before it is added.
  // On failure the table is left unchanged.
  if (!rd::toml_string(value, text, err)) return false;
  t.values.emplace_back(std::string(key), std::move(text));
  return true;
}

bool write_block(const ContentBlock& b, TomlItem& out, std::string& err) {
  out.kind = TomlItem::Kind::table;
  if (const auto* t = b.get_if<ContentBlock::Text>()) {
    return put_string(out, "type", "text", err) && put_string(out, "text", t->text, err);
  }
  if (const auto* i = b.get_if<ContentBlock::Image>()) {
    TomlItem src;
    src.kind = TomlItem::Kind::table;
    if (!put_string(out, "type", "image", err) || !put_string(src, "type", i->source.type, err) ||
        !put_string(src, "media_type", i->source.media_type, err) ||
        !put_string(src, "data", i->source.data, err)) {
      return false;
    }
    out.tables.emplace_back("source", std::move(src));
    return true;
  }
  if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
    if (!put_string(out, "type", "tool_use", err) || !put_string(out, "id", u->id, err) ||
        !put_string(out, "name", u->name, err)) {
      return false;
    }
    bool lossy = false;
    // A null input is written as an empty table and marked lossy, so the text null is stored
    // beside it and the reader restores a null rather than an empty object.
    if (u->input.is_object() || u->input.is_null()) {
      TomlItem input;
      if (!object_table(u->input.is_null() ? json::object() : u->input, input, err, lossy)) {
        return false;
      }
      lossy = lossy || u->input.is_null();
      out.tables.emplace_back("input", std::move(input));
    } else if (unrepresentable(u->input)) {
      // Null was handled above, so this is an integer past the signed range; the empty inline
      // table only fills the input key, and the number itself goes into the exact text.
      lossy = true;
      out.values.emplace_back("input", "{}");
    } else {
      std::string text;
      if (!inline_value(u->input, text, err, lossy, 0)) return false;
      out.values.emplace_back("input", std::move(text));
    }
    // For {"a": null, "b": 1} the table holds b alone and this key holds {"a":null,"b":1}. An
    // input that TOML can hold gets no second copy.
    if (lossy && !put_string(out, kInputJsonKey, u->input.dump(), err)) return false;
    return true;
  }
  if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
    if (!put_string(out, "type", "tool_result", err) ||
        !put_string(out, "tool_use_id", r->tool_use_id, err) ||
        !put_string(out, "content", r->content, err)) {
      return false;
    }
    // Unset and false are both left out, so the file does not tell them apart.
    if (r->is_error == true) out.values.emplace_back("is_error", "true");
    return true;
  }
  // Whatever reaches this line is taken to be thinking, without a null check. A new block kind
  // must be handled above it.
  const auto& th = *b.get_if<ContentBlock::Thinking>();
  return put_string(out, "type", "thinking", err) &&
         put_string(out, "thinking", th.thinking, err) &&
         put_string(out, "signature", th.signature, err);
}

const Node* member(const Node& n, std::string_view key) {
  // A node that is not a map gives the same nullptr as a missing key, so callers need only one
  // check.
  if (n.kind != Node::Kind::map) return nullptr;
  for (const auto& e : n.entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// Puts back the exact inputs stored beside their table forms.
void restore_exact_inputs(const Node& messages, std::vector<provider::ApiMessage>& out) {
  // Matching is by position: item j of message i in the parsed tree belongs to out[i].content[j].
  // The decoded list must therefore keep the order of the tree, and the bounds cover the case
  // where the lengths differ.
  for (std::size_t i = 0; i < messages.items.size() && i < out.size(); ++i) {
    const Node* content = member(messages.items[i], "content");
    if (content == nullptr || content->kind != Node::Kind::sequence) continue;
    for (std::size_t j = 0; j < content->items.size() && j < out[i].content.size(); ++j) {
      const Node* exact = member(content->items[j], kInputJsonKey);
      auto* use = std::get_if<ContentBlock::ToolUse>(&out[i].content[j].value);
      // The key counts only as a string beside a tool-use block; anywhere else it is ignored.
      if (exact == nullptr || exact->kind != Node::Kind::string || use == nullptr) continue;
      // With exceptions turned off, broken JSON gives a discarded value, and the input already
      // read from the table form stays.
      json parsed = json::parse(exact->text, nullptr, false);
      if (!parsed.is_discarded()) use->input = std::move(parsed);
    }
  }
}

std::optional<SessionFile> read_toml_file(std::string_view text) {
  Node root;
  record::ReadError perr;
  if (!rd::parse_toml(text, root, perr) || root.kind != Node::Kind::map) return std::nullopt;
  SessionFile f;
  // The flags record presence, which the fields cannot show: an empty id is accepted, a missing
  // one is not.
  bool has_version = false, has_id = false, has_workdir = false, has_messages = false;
  // Points into root, which must stay alive and unchanged until the messages have been read after
  // the loop.
  const Node* messages = nullptr;
  auto opt = [](const Node& v, std::optional<std::string>& out) {
    if (v.kind != Node::Kind::string) return false;
    out = v.text;
    return true;
  };
  for (const auto& e : root.entries) {
    const Node& v = e.value;
    bool ok = true;
    if (e.key == "schema_version") {
      // The range is checked before the narrowing cast, which would turn 4294967296 into 0. Any
      // version that fits is accepted.
      ok = v.kind == Node::Kind::integer && v.integer >= 0 &&
           v.integer <= std::numeric_limits<std::uint32_t>::max();
      if (ok) f.schema_version = static_cast<std::uint32_t>(v.integer);
      has_version = true;
    } else if (e.key == "id" || e.key == "workdir") {
      ok = v.kind == Node::Kind::string;
      (e.key == "id" ? f.id : f.workdir) = v.text;
      (e.key == "id" ? has_id : has_workdir) = true;
    } else if (e.key == "messages") {
      messages = &v;
      has_messages = true;
    } else if (e.key == "archived") {
      ok = v.kind == Node::Kind::boolean;
      f.archived = v.boolean;
    } else if (e.key == "title") {
      ok = opt(v, f.title);
    } else if (e.key == "tag") {
      ok = opt(v, f.tag);
    } else if (e.key == "forked_from") {
      ok = opt(v, f.forked_from);
    } else if (e.key == "branch") {
      ok = opt(v, f.branch);
    } else if (e.key == "provider") {
      ok = opt(v, f.provider);
    } else if (e.key == "model") {
      ok = opt(v, f.model);
    } else if (e.key == "checkpoint_ref") {
      ok = opt(v, f.checkpoint_ref);
    } else if (e.key == "compaction_summary_path") {
      ok = opt(v, f.compaction_summary_path);
    }
    // One known key of the wrong type rejects the whole file. Some branches copy the value before
    // this test, which does no harm because f is then discarded.
    if (!ok) return std::nullopt;
  }
  if (!has_version || !has_id || !has_workdir || !has_messages) return std::nullopt;
  rd::Ctx ctx(record::Format::toml, text);
  if (!provider::wire_detail::read_messages(*messages, f.messages, ctx)) return std::nullopt;
  // This has to follow read_messages, since it overwrites inputs which that call has filled from
  // the table forms.
  restore_exact_inputs(*messages, f.messages);
  return f;
}

}  // namespace

SessionFile SessionFile::from_session(const Session& s) {
  // schema_version keeps its default of 1, so a session that came from a legacy document is
  // written back in the current form.
  SessionFile f;
  f.id = s.id();
  // A path may hold bytes that are not UTF-8, which the TOML writer would refuse. The lossy form
  // lets such a session be saved, but the path read back then differs from the real one.
  f.workdir = util::to_utf8_lossy(s.workdir().native());
  f.messages = s.messages();
  f.title = s.title();
  f.tag = s.tag;
  f.archived = s.archived;
  f.forked_from = s.forked_from;
  f.branch = s.branch;
  f.provider = s.provider;
  f.model = s.model;
  f.checkpoint_ref = s.checkpoint_ref;
  if (s.compaction_summary_path) {
    f.compaction_summary_path = util::to_utf8_lossy(s.compaction_summary_path->native());
  }
  return f;
}

// Callable only on an rvalue because it moves the fields out and uses the SessionFile up. The
// schema version is not carried over, and the snapshot and token counts start at their defaults.
Session SessionFile::to_session() && {
  Session s(std::move(id), std::filesystem::path(std::move(workdir)));
  s.messages_mut() = std::move(messages);
  s.set_title(std::move(title));
  s.tag = std::move(tag);
  s.archived = archived;
  s.forked_from = std::move(forked_from);
  s.branch = std::move(branch);
  s.provider = std::move(provider);
  s.model = std::move(model);
  s.checkpoint_ref = std::move(checkpoint_ref);
  if (compaction_summary_path) s.compaction_summary_path = std::move(*compaction_summary_path);
  return s;
}

std::expected<std::string, std::string> to_toml(const SessionFile& f) {
  std::string err;
  TomlItem root;
  root.kind = TomlItem::Kind::table;
  std::string text;
  root.values.emplace_back("schema_version", std::to_string(f.schema_version));
  auto put = [&](std::string_view key, const std::optional<std::string>& v) {
    // An absent value counts as success and writes no key, as TOML has no null.
    return !v || put_string(root, key, *v, err);
  };
  if (!put_string(root, "id", f.id, err) || !put_string(root, "workdir", f.workdir, err)) {
    return std::unexpected(err);
  }
  if (f.messages.empty()) {
    // An array of tables with no elements would leave no trace in the text, and the reader rejects
    // a file without a messages key, so the empty list is spelled out.
    root.values.emplace_back("messages", "[]");
  } else {
    TomlItem list;
    list.kind = TomlItem::Kind::table_array;
    for (const auto& m : f.messages) {
      // The reference is used only until the next emplace_back, which may move the elements.
      TomlItem& element = list.elements.emplace_back();
      element.kind = TomlItem::Kind::table;
      if (!put_string(element, "role", m.role, err)) return std::unexpected(err);
      if (m.content.empty()) {
        // As with messages, an empty list needs an explicit value to appear at all.
        element.values.emplace_back("content", "[]");
        continue;
      }
      TomlItem blocks;
      blocks.kind = TomlItem::Kind::table_array;
      for (const auto& b : m.content) {
        if (!write_block(b, blocks.elements.emplace_back(), err)) return std::unexpected(err);
      }
      element.tables.emplace_back("content", std::move(blocks));
    }
    root.tables.emplace_back("messages", std::move(list));
  }
  if (!put("title", f.title) || !put("tag", f.tag)) return std::unexpected(err);
  // Only true is written; a missing key reads back as the default false.
  if (f.archived) root.values.emplace_back("archived", "true");
  if (!put("forked_from", f.forked_from) || !put("branch", f.branch) ||
      !put("provider", f.provider) || !put("model", f.model) ||
      !put("checkpoint_ref", f.checkpoint_ref) ||
      !put("compaction_summary_path", f.compaction_summary_path)) {
    return std::unexpected(err);
  }
  return rd::render_toml(root);
}

namespace types {

std::optional<SessionFile> parse_legacy_value(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto id = v.find("id");
  const auto workdir = v.find("workdir");
  const auto messages = v.find("messages");
  // The types are checked here because get<std::string>() below throws on anything but a string.
  if (id == v.end() || !id->is_string() || workdir == v.end() || !workdir->is_string() ||
      messages == v.end() || !messages->is_array()) {
    return std::nullopt;
  }
  auto list = provider::messages_from_json(*messages);
  if (!list) return std::nullopt;
  SessionFile f;
  f.schema_version = 0;
  f.id = id->get<std::string>();
  f.workdir = workdir->get<std::string>();
  f.messages = std::move(*list);
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = v.find(key);
    // Unlike in the TOML reader, a value of the wrong type is treated as missing and the rest of
    // the document is still used.
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  f.title = text("title");
  f.tag = text("tag");
  f.forked_from = text("forked_from");
  f.branch = text("branch");
  f.provider = text("provider");
  f.model = text("model");
  f.checkpoint_ref = text("checkpoint_ref");
  f.compaction_summary_path = text("compaction_summary_path");
  const auto archived = v.find("archived");
  // The order of the tests matters: the iterator must be valid before it is dereferenced, and
  // get<bool>() throws on another type.
  f.archived = archived != v.end() && archived->is_boolean() && archived->get<bool>();
  return f;
}

}  // namespace types

namespace storage::io {

std::optional<SessionFile> parse_session_raw(const std::filesystem::path& path,
                                             std::string_view text) {
  // extension() includes the dot and the comparison is case-sensitive, so x.TOML takes the YAML
  // branch. So does a file named just .toml, which has no extension by the filesystem rules.
  if (path.extension() == ".toml") return read_toml_file(text);
  Node root;
  record::ReadError err;
  // JSON documents go through the YAML parser too, since JSON is close to a subset of YAML, so
  // both legacy forms share one set of rules.
  if (!rd::parse_yaml(text, root, err)) return std::nullopt;
  return types::parse_legacy_value(rd::to_json(root));
}

}  // namespace storage::io

}  // namespace vesk::session
