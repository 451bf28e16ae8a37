// Writers and readers of the conversation records. Both readers walk the record framework's
// document tree, so the JSON and TOML forms share one set of field rules and error texts.
#include "vesk/provider/wire.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace vesk::provider {

namespace rd = vesk::record::detail;
using rd::Ctx;
using rd::Node;
using json = nlohmann::json;

// Converts conversation messages to and from JSON and TOML. The JSON writers build values
// directly, while the TOML writers append text to one output string and report failure through an
// error string. Both readers first turn their input into a Node tree and then descend through
// read_messages, read_message, read_blocks and read_block, each of which describes its record as a
// list of FieldSpec entries for read_fields to fill. A Ctx travels along, holding the format, the
// path to the current value and the error, which the public functions return as text.
ApiMessage ApiMessage::user_text(std::string text) {
  ApiMessage m;
  m.role = "user";
  m.content.emplace_back(ContentBlock::Text{std::move(text)});
  return m;
}

// --- JSON form ------------------------------------------------------------------------------

json to_json(const ContentBlock& block) {
  json j = json::object();
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          j["type"] = "text";
          j["text"] = b.text;
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
          j["type"] = "tool_use";
          j["id"] = b.id;
          j["name"] = b.name;
          j["input"] = b.input;
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolResult>) {
          j["type"] = "tool_result";
          j["tool_use_id"] = b.tool_use_id;
          j["content"] = b.content;
          // Written only when set, so an unset flag and an explicit false remain different after a
          // round trip.
          if (b.is_error) j["is_error"] = *b.is_error;
        } else if constexpr (std::is_same_v<B, ContentBlock::Image>) {
          j["type"] = "image";
          j["source"] = {{"type", b.source.type},
                         {"media_type", b.source.media_type},
                         {"data", b.source.data}};
        } else {
          // The last branch takes whatever alternative is left, which is Thinking; a new block
          // type needs its own branch above.
          j["type"] = "thinking";
          j["thinking"] = b.thinking;
          j["signature"] = b.signature;
        }
      },
      block.value);
  return j;
}

json to_json(const ApiMessage& message) {
  json content = json::array();
  for (const auto& b : message.content) content.push_back(to_json(b));
  return json{{"role", message.role}, {"content", std::move(content)}};
}

json to_json(std::span<const ApiMessage> messages) {
  json out = json::array();
  for (const auto& m : messages) out.push_back(to_json(m));
  return out;
}

// --- readers --------------------------------------------------------------------------------

namespace {

// The order is a contract: read_variant yields an index into this array, and the switch in
// read_block picks the block type by that number.
const std::array<std::string, 5> kTags = {"text", "tool_use", "tool_result", "image", "thinking"};

// One field of a record: its key and how to read its value.
struct FieldSpec {
  std::string_view key;
  // An optional field may be missing from a map or cut off the end of a positional record.
  bool optional;
  // The readers write through captured references, so the target object must outlive the spec.
  std::function<bool(const Node&, Ctx&)> read;
};

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Reads a record given by key or by position, with the framework's rules: unknown keys are
// skipped, a key given twice is refused, positional records may not be short (nor long in
// JSON). `size_text` names the record in a length error.
bool read_fields(const Node& n, std::span<const Node> positional, bool is_positional,
                 std::span<FieldSpec> fields, std::string_view size_text, Ctx& ctx,
                 std::string_view skip_key = {}) {
  // For a positional tool_result the tag is already removed, leaving up to three values. Two are
  // enough, since is_error is optional and last; one alone fails with invalid length 1, expected 3
  // elements.
  if (is_positional) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= positional.size()) {
        if (fields[i].optional) continue;
        return ctx.fail(n.mark, fmt::format("invalid length {}, expected {} with {} element{}",
                                            positional.size(), size_text, fields.size(),
                                            plural(fields.size())));
      }
      // A failed read returns without the matching pop. That is harmless to the callers, which
      // then use the context only to take its error.
      ctx.push(i);
      if (!fields[i].read(positional[i], ctx)) return false;
      ctx.pop();
    }
    // Surplus values are an error in JSON but are ignored in TOML. The JSON block ["text", "a",
    // "b"] leaves two values for one field and fails with invalid length 2.
    if (ctx.format() == record::Format::json && positional.size() > fields.size()) {
      return ctx.fail(n.mark, fmt::format("invalid length {}, expected fewer elements in array",
                                          positional.size()));
    }
    return true;
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& e : n.entries) {
    // The skipped key is the tag that read_block has already consumed but that is still among the
    // map's entries.
    if (!e.key_is_scalar || (!skip_key.empty() && e.key == skip_key)) continue;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != e.key) ++i;
    // An unknown key is passed over before its value is looked at, so that value may have any
    // shape.
    if (i == fields.size()) continue;
    if (seen[i]) return ctx.fail(e.key_mark, fmt::format("duplicate field `{}`", e.key));
    seen[i] = true;
    ctx.push(e.key);
    if (!fields[i].read(e.value, ctx)) return false;
    ctx.pop();
  }
  // Runs after all entries are read, so a bad value in a present field is reported ahead of a
  // missing one; among missing fields the first in spec order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) {
      return ctx.fail(n.mark, fmt::format("missing field `{}`", fields[i].key));
    }
  }
  return true;
}

FieldSpec text_field(std::string_view key, std::string& out) {
  return {key, false,
          [&out](const Node& v, Ctx& ctx) { return rd::read_string(v, out, ctx, "a string"); }};
}

bool read_image_source(const Node& n, ImageSource& out, Ctx& ctx) {
  std::array<FieldSpec, 3> f = {text_field("type", out.type),
                                text_field("media_type", out.media_type),
                                text_field("data", out.data)};
  // No skip key here: in an image source, type is an ordinary field and must be read.
  if (n.kind == Node::Kind::map) return read_fields(n, {}, false, f, "", ctx);
  if (n.kind == Node::Kind::sequence) {
    return read_fields(n, n.items, true, f, "struct ImageSource", ctx);
  }
  return ctx.invalid_type(n, "struct ImageSource");
}

// The tag is located before any other field is read, because it decides which fields are valid and
// a map may list it last. In the positional form it has to be the first item: ["text", "hi"] gives
// the tag text and leaves hi as the rest.
bool read_block(const Node& n, ContentBlock& out, Ctx& ctx) {
  const Node* tag = nullptr;
  std::span<const Node> rest;
  bool positional = false;
  if (n.kind == Node::Kind::map) {
    for (const auto& e : n.entries) {
      if (e.key_is_scalar && e.key == "type") {
        if (tag != nullptr) return ctx.fail(e.key_mark, "duplicate field `type`");
        tag = &e.value;
      }
    }
    if (tag == nullptr) return ctx.fail(n.mark, "missing field `type`");
  } else if (n.kind == Node::Kind::sequence) {
    if (n.items.empty()) return ctx.fail(n.mark, "missing field `type`");
    positional = true;
    tag = &n.items[0];
    rest = std::span<const Node>(n.items).subspan(1);
  } else {
    return ctx.invalid_type(n, "internally tagged enum ContentBlock");
  }
  std::size_t index = 0;
  // The path says type for the positional form too, where the tag really sits at index 0.
  ctx.push(std::string("type"));
  if (!rd::read_variant(*tag, kTags, index, ctx)) return false;
  ctx.pop();

  auto run = [&](std::span<FieldSpec> fields, std::string_view variant) {
    std::string size_text = fmt::format("struct variant ContentBlock::{}", variant);
    return read_fields(n, rest, positional, fields, size_text, ctx, "type");
  };
  switch (index) {
    case 0: {
      ContentBlock::Text b;
      std::array<FieldSpec, 1> f = {text_field("text", b.text)};
      if (!run(f, "Text")) return false;
      // The block is filled as a local and moved out only once complete, so a failed read leaves
      // out.value as it was. The other cases follow the same pattern.
      out.value = std::move(b);
      return true;
    }
    case 1: {
      ContentBlock::ToolUse b;
      std::array<FieldSpec, 3> f = {text_field("id", b.id), text_field("name", b.name),
                                    FieldSpec{"input", false, [&b](const Node& v, Ctx&) {
                                                // Takes whatever value is there, null included; this
                                                // reader cannot fail.
                                                b.input = rd::to_json(v);
                                                return true;
                                              }}};
      if (!run(f, "ToolUse")) return false;
      out.value = std::move(b);
      return true;
    }
    case 2: {
      ContentBlock::ToolResult b;
      std::array<FieldSpec, 3> f = {text_field("tool_use_id", b.tool_use_id),
                                    text_field("content", b.content),
                                    FieldSpec{"is_error", true, [&b](const Node& v, Ctx& c) {
                                                // An explicit null counts as absent and leaves the
                                                // flag unset.
                                                if (v.is_null()) return true;
                                                bool flag = false;
                                                if (!rd::read_bool(v, flag, c)) return false;
                                                b.is_error = flag;
                                                return true;
                                              }}};
      if (!run(f, "ToolResult")) return false;
      out.value = std::move(b);
      return true;
    }
    case 3: {
      ContentBlock::Image b;
      std::array<FieldSpec, 1> f = {FieldSpec{"source", false, [&b](const Node& v, Ctx& c) {
                                                return read_image_source(v, b.source, c);
                                              }}};
      if (!run(f, "Image")) return false;
      out.value = std::move(b);
      return true;
    }
    // Reached for index 4, the thinking tag, the one entry of kTags without a case of its own.
    default: {
      ContentBlock::Thinking b;
      std::array<FieldSpec, 2> f = {text_field("thinking", b.thinking),
                                    text_field("signature", b.signature)};
      if (!run(f, "Thinking")) return false;
      out.value = std::move(b);
      return true;
    }
  }
}

bool read_blocks(const Node& n, std::vector<ContentBlock>& out, Ctx& ctx) {
  const auto* items = rd::expect_sequence(n, ctx);
  if (items == nullptr) return false;
  // Collected aside, so an error in a later block does not leave the caller with half a list.
  std::vector<ContentBlock> got;
  got.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    ctx.push(i);
    if (!read_block((*items)[i], got.emplace_back(), ctx)) return false;
    ctx.pop();
  }
  out = std::move(got);
  return true;
}

bool read_message(const Node& n, ApiMessage& out, Ctx& ctx) {
  ApiMessage m;
  std::array<FieldSpec, 2> f = {text_field("role", m.role),
                                FieldSpec{"content", false, [&m](const Node& v, Ctx& c) {
                                            return read_blocks(v, m.content, c);
                                          }}};
  bool ok = false;
  if (n.kind == Node::Kind::map) {
    ok = read_fields(n, {}, false, f, "", ctx);
  } else if (n.kind == Node::Kind::sequence) {
    ok = read_fields(n, n.items, true, f, "struct ApiMessage", ctx);
  } else {
    return ctx.invalid_type(n, "struct ApiMessage");
  }
  if (ok) out = std::move(m);
  return ok;
}

}  // namespace

namespace wire_detail {
// The common entry point of the JSON and TOML readers. It sits outside the unnamed namespace and
// so has external linkage. The caller's vector is replaced only when every message was read.
bool read_messages(const Node& n, std::vector<ApiMessage>& out, Ctx& ctx) {
  const auto* items = rd::expect_sequence(n, ctx);
  if (items == nullptr) return false;
  std::vector<ApiMessage> got;
  got.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    ctx.push(i);
    if (!read_message((*items)[i], got.emplace_back(), ctx)) return false;
    ctx.pop();
  }
  out = std::move(got);
  return true;
}
}  // namespace wire_detail

std::expected<ApiMessage, std::string> message_from_json(const json& value) {
  Ctx ctx(record::Format::json, {});
  ApiMessage m;
  if (!read_message(rd::from_json(value), m, ctx)) return std::unexpected(ctx.take_error().text);
  return m;
}

std::expected<std::vector<ApiMessage>, std::string> messages_from_json(const json& value) {
  Ctx ctx(record::Format::json, {});
  std::vector<ApiMessage> out;
  if (!wire_detail::read_messages(rd::from_json(value), out, ctx)) {
    return std::unexpected(ctx.take_error().text);
  }
  return out;
}

// --- TOML form ------------------------------------------------------------------------------

namespace {

// Decides whether a TOML key may stand unquoted. The empty key may not, nor may a.b, whose dot
// would otherwise turn it into a path of two keys.
bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool put_key(std::string_view k, std::string& out, std::string& err) {
  if (bare_key(k)) {
    out += k;
    return true;
  }
  // Quoted into a separate string, so a failure adds nothing to the output.
  std::string quoted;
  if (!rd::toml_string(k, quoted, err)) return false;
  out += quoted;
  return true;
}

bool put_string(std::string_view s, std::string& out, std::string& err) {
  std::string quoted;
  if (!rd::toml_string(s, quoted, err)) return false;
  out += quoted;
  return true;
}

// Renders a JSON value as TOML on one line, calling itself for nested values: an object with a as
// 1 and b as an array of 2 and 3 becomes { a = 1, b = [2, 3] }. After a failure the output may
// hold a partial value; messages_to_toml_value then discards it and returns only the error.
bool put_json(const json& v, std::string& out, std::string& err) {
  switch (v.type()) {
    // TOML has no null, so a single null anywhere in a tool's input makes writing the whole
    // conversation fail.
    case json::value_t::null:
      err = "unsupported unit type";
      return false;
    case json::value_t::boolean:
      out += rd::toml_bool(v.get<bool>());
      return true;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // The limit is the signed 64-bit maximum: 9223372036854775807 is written, one more is
      // refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        err = "out-of-range value for u64 type";
        return false;
      }
      out += std::to_string(u);
      return true;
    }
    case json::value_t::number_float:
      out += rd::toml_float(v.get<double>());
      return true;
    case json::value_t::string:
      return put_string(v.get_ref<const std::string&>(), out, err);
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        if (!put_json(item, out, err)) return false;
      }
      out += ']';
      return true;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return true;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ", ";
        first = false;
        if (!put_key(key, out, err)) return false;
        out += " = ";
        if (!put_json(value, out, err)) return false;
      }
      out += " }";
      return true;
    }
    default:
      err = "unsupported value type";
      return false;
  }
}

// One inline table from ordered (key, writer) pairs.
bool put_block(const ContentBlock& block, std::string& out, std::string& err) {
  // Passing first as true leaves out the separating comma. Keys are appended unquoted, which holds
  // because each one passed below is a literal made of letters and underscores.
  auto field = [&](std::string_view key, std::string_view text, bool first = false) {
    if (!first) out += ", ";
    out += key;
    out += " = ";
    return put_string(text, out, err);
  };
  out += "{ ";
  bool ok = std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          return field("type", "text", true) && field("text", b.text);
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
          if (!(field("type", "tool_use", true) && field("id", b.id) && field("name", b.name))) {
            return false;
          }
          // The input may be any JSON value, so it goes through put_json instead of the
          // string-only helper.
          out += ", input = ";
          return put_json(b.input, out, err);
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolResult>) {
          if (!(field("type", "tool_result", true) && field("tool_use_id", b.tool_use_id) &&
                field("content", b.content))) {
            return false;
          }
          if (b.is_error) out += fmt::format(", is_error = {}", rd::toml_bool(*b.is_error));
          return true;
        } else if constexpr (std::is_same_v<B, ContentBlock::Image>) {
          if (!field("type", "image", true)) return false;
          out += ", source = { ";
          // The nested table starts its own comma sequence, hence first is true again for its
          // type.
          if (!(field("type", b.source.type, true) && field("media_type", b.source.media_type) &&
                field("data", b.source.data))) {
            return false;
          }
          out += " }";
          return true;
        } else {
          return field("type", "thinking", true) && field("thinking", b.thinking) &&
                 field("signature", b.signature);
        }
      },
      block.value);
  if (!ok) return false;
  out += " }";
  return true;
}

bool put_message(const ApiMessage& m, std::string& out, std::string& err) {
  out += "{ role = ";
  if (!put_string(m.role, out, err)) return false;
  out += ", content = [";
  for (std::size_t i = 0; i < m.content.size(); ++i) {
    if (i > 0) out += ", ";
    if (!put_block(m.content[i], out, err)) return false;
  }
  out += "] }";
  return true;
}

}  // namespace

std::expected<std::string, std::string> messages_to_toml_value(
    std::span<const ApiMessage> messages) {
  std::string out;
  std::string err;
  if (messages.empty()) return std::string("[]");
  // One message a line keeps session files readable and diffable.
  out += "[\n";
  for (const auto& m : messages) {
    out += "    ";
    if (!put_message(m, out, err)) return std::unexpected(err);
    // Each message ends in a comma, the last one too; TOML permits that in arrays. The line breaks
    // added here fall between array elements, not inside an inline table.
    out += ",\n";
  }
  out += ']';
  return out;
}

std::expected<std::string, std::string> write_messages_toml(std::string_view key,
                                                            std::span<const ApiMessage> messages) {
  auto value = messages_to_toml_value(messages);
  if (!value) return value;
  std::string out, err;
  // The key goes through the same quoting as object keys, so a dotted name stays one top-level key
  // and read_messages_toml can find it under the same spelling.
  if (!put_key(key, out, err)) return std::unexpected(err);
  out += " = ";
  out += *value;
  out += '\n';
  return out;
}

std::expected<std::vector<ApiMessage>, std::string> read_messages_toml(std::string_view document,
                                                                       std::string_view key) {
  Node root;
  record::ReadError perr;
  if (!rd::parse_toml(document, root, perr)) return std::unexpected(perr.text);
  Ctx ctx(record::Format::toml, document);
  // The whole document has to parse, but only top-level entries are compared and only the matching
  // one is read as messages; the other keys may hold anything.
  for (const auto& e : root.entries) {
    if (e.key != key) continue;
    ctx.push(std::string(key));
    std::vector<ApiMessage> out;
    if (!wire_detail::read_messages(e.value, out, ctx)) {
      return std::unexpected(ctx.take_error().text);
    }
    return out;
  }
  // A missing key is an error, unlike an empty array. The call to fail is made for the text it
  // stores, which the next line takes out.
  ctx.fail(root.mark, fmt::format("missing field `{}`", key));
  return std::unexpected(ctx.take_error().text);
}

}  // namespace vesk::provider
