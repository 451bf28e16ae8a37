/*
 * Flattens a session into a panel payload and converts that payload to JSON and back. from_session
 * walks the messages once, gathering texts, tool calls and images, and fills in a call's result
 * when a later block brings one. Reading back goes through Reader, which keeps the first error and
 * turns later reads into no-ops, so a record reader lists its fields and asks done() for the
 * outcome. payload_from_json hands the element readers to Reader::list, so an error inside an
 * element becomes the payload's error.
 */
#include "vesk/present/panel/panel.h"

#include <fmt/format.h>

#include "vesk/present/lines.h"

namespace vesk::present::panel {
namespace {

using nlohmann::json;

// Words a value for an error message; strings go through dump(), which adds the quotes, giving:
// string "text".
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      // The number kinds all land here, so -1 reads as "number -1" and 1.5 as "number 1.5".
      return fmt::format("number {}", v.dump());
  }
}

std::unexpected<std::string> wrong(const json& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

// Reads the fields of one record, remembering the first error.
class Reader {
 public:
  // A value that is not an object sets the error at once, and that error keeps the later reads
  // from touching v_.
  Reader(const json& v, std::string_view record) : v_(v) {
    if (!v.is_object()) error_ = wrong(v, fmt::format("struct {}", record)).error();
  }
  // Returns null after recording a missing key, and also when an earlier error stands, so the
  // error reported is the first one in the order the fields are read.
  const json* field(const char* key) {
    if (error_) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end()) {
      error_ = fmt::format("missing field `{}`", key);
      return nullptr;
    }
    return &*it;
  }
  void text(const char* key, std::string& out) {
    if (const json* f = field(key)) {
      if (f->is_string())
        out = f->get<std::string>();
      else
        error_ = wrong(*f, "a string").error();
    }
  }
  void number(const char* key, std::uint64_t& out) {
    if (const json* f = field(key)) {
      // A non-negative number may be stored as signed, as when the JSON is built from an int
      // literal, so both forms count; -1 and 1.0 are refused.
      if (f->is_number_unsigned() || (f->is_number_integer() && f->get<std::int64_t>() >= 0))
        out = f->get<std::uint64_t>();
      else
        error_ = wrong(*f, "u64").error();
    }
  }
  void flag(const char* key, bool& out) {
    if (const json* f = field(key)) {
      if (f->is_boolean())
        out = f->get<bool>();
      else
        error_ = wrong(*f, "a boolean").error();
    }
  }
  void optional_text(const char* key, std::optional<std::string>& out) {
    if (error_) return;
    auto it = v_.find(key);
    // An absent key and an explicit null both leave out as it was, which lets the null that
    // to_json writes for an unanswered call read back as no result.
    if (it == v_.end() || it->is_null()) return;
    if (it->is_string())
      out = it->get<std::string>();
    else
      error_ = wrong(*it, "a string").error();
  }
  template <class T, class F>
  void list(const char* key, std::vector<T>& out, F read) {
    // Stops at the first bad element and passes its error on unchanged, without key or index.
    // Elements already pushed stay in out, but done() then withholds the whole record.
    const json* f = field(key);
    if (!f) return;
    if (!f->is_array()) {
      error_ = wrong(*f, "a sequence").error();
      return;
    }
    for (const json& item : *f) {
      auto r = read(item);
      if (!r) {
        error_ = r.error();
        return;
      }
      out.push_back(std::move(*r));
    }
  }
  template <class T>
  std::expected<T, std::string> done(T value) {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  // A reference, so the JSON value must outlive the Reader.
  const json& v_;
  std::optional<std::string> error_;
};

}  // namespace

PanelPayload from_session(const session::Session& session) {
  // An untitled session shows its id as the title.
  PanelPayload p{session.id(), session.title().value_or(session.id()), {}, {}, {}};
  for (std::size_t n = 0; n < session.messages().size(); ++n) {
    const provider::ApiMessage& m = session.messages()[n];
    std::string text;
    for (const provider::ContentBlock& b : m.content) {
      if (const auto* t = b.get_if<provider::ContentBlock::Text>()) {
        // A space goes between text blocks: "look" and "here" become "look here".
        if (!text.empty()) text += ' ';
        text += t->text;
      } else if (const auto* u = b.get_if<provider::ContentBlock::ToolUse>()) {
        // The size before the push becomes seq, so calls are numbered from 0 across the whole
        // session.
        p.tool_events.push_back(
            {u->name, compact_json(u->input), std::nullopt, p.tool_events.size(), false});
      } else if (const auto* r = b.get_if<provider::ContentBlock::ToolResult>()) {
        // Paired by order, not by id: the first call still waiting takes the result.
        for (ToolEvent& e : p.tool_events) {
          // An empty result string still counts as an answer, since only the optional's presence
          // is tested. A result that finds no waiting call is dropped.
          if (e.result) continue;
          e.result = r->content;
          e.is_error = r->is_error.value_or(false);
          break;
        }
      } else if (const auto* i = b.get_if<provider::ContentBlock::Image>()) {
        // n counts session messages, not panel messages; the two differ once a message without
        // text has been left out.
        p.artifacts.push_back({"image", i->source.media_type, n});
      }
    }
    if (!text.empty()) p.messages.push_back({m.role, std::move(text)});
  }
  return p;
}

// The keys are those the readers below ask for, so a change here needs the same change there.
nlohmann::json to_json(const PanelPayload& p) {
  json messages = json::array(), events = json::array(), artifacts = json::array();
  for (const PanelMessage& m : p.messages) messages.push_back({{"role", m.role}, {"text", m.text}});
  for (const ToolEvent& e : p.tool_events)
    events.push_back({{"name", e.name},
                      {"input", e.input},
                      {"result", e.result ? json(*e.result) : json(nullptr)},
                      {"seq", e.seq},
                      {"is_error", e.is_error}});
  for (const Artifact& a : p.artifacts)
    artifacts.push_back(
        {{"kind", a.kind}, {"media_type", a.media_type}, {"message_index", a.message_index}});
  return {{"session_id", p.session_id},
          {"title", p.title},
          {"messages", messages},
          {"tool_events", events},
          {"artifacts", artifacts}};
}

std::expected<PanelMessage, std::string> message_from_json(const nlohmann::json& v) {
  Reader r(v, "PanelMessage");
  PanelMessage m;
  r.text("role", m.role);
  r.text("text", m.text);
  return r.done(std::move(m));
}

std::expected<ToolEvent, std::string> tool_event_from_json(const nlohmann::json& v) {
  Reader r(v, "ToolEvent");
  ToolEvent e;
  r.text("name", e.name);
  r.text("input", e.input);
  r.optional_text("result", e.result);
  r.number("seq", e.seq);
  r.flag("is_error", e.is_error);
  return r.done(std::move(e));
}

std::expected<Artifact, std::string> artifact_from_json(const nlohmann::json& v) {
  Reader r(v, "Artifact");
  Artifact a;
  r.text("kind", a.kind);
  r.text("media_type", a.media_type);
  r.number("message_index", a.message_index);
  return r.done(std::move(a));
}

// Fields are read in a fixed order, so with both session_id and title missing the error names
// session_id. Keys that are not asked for are ignored.
std::expected<PanelPayload, std::string> payload_from_json(const nlohmann::json& v) {
  Reader r(v, "PanelPayload");
  PanelPayload p;
  r.text("session_id", p.session_id);
  r.text("title", p.title);
  r.list("messages", p.messages, message_from_json);
  r.list("tool_events", p.tool_events, tool_event_from_json);
  r.list("artifacts", p.artifacts, artifact_from_json);
  return r.done(std::move(p));
}

}  // namespace vesk::present::panel
