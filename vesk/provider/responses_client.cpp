// Request body, conversation chaining and event parsing of the Responses client.
#include "vesk/provider/responses_client.h"

#include <functional>

#include "vesk/provider/text_util.h"

namespace vesk::provider::responses_client {

using json = nlohmann::json;

std::string text_of(const ApiMessage& message) {
  std::string out;
  bool first = true;
  for (const auto& b : message.content) {
    if (const auto* t = b.get_if<ContentBlock::Text>()) {
      if (!first) out += '\n';
      out += t->text;
      first = false;
    }
  }
  return out;
}

std::size_t prefix_hash(std::span<const ApiMessage> messages) {
  return std::hash<std::string>{}(
      to_json(messages).dump(-1, ' ', false, json::error_handler_t::replace));
}

ChainPlan plan_chain(const std::optional<Chain>& chain, std::optional<std::string_view> session_id,
                     std::span<const ApiMessage> messages) {
  // Chain only onto the same conversation, only when it still starts with what the stored
  // response answered followed by that answer, and only when there is something new to send.
  if (!chain || !session_id || chain->session_id != *session_id) return {};
  std::size_t n = chain->answered;
  if (messages.size() <= n + 1 || messages[n].role != "assistant") return {};
  if (prefix_hash(messages.subspan(0, n)) != chain->answered_hash) return {};
  return {chain->response_id, n + 1};
}

json build_body(std::string_view model, std::string_view system,
                std::span<const ApiMessage> messages,
                const std::optional<std::string>& previous_response_id) {
  json input = json::array();
  for (const auto& m : messages) {
    // The API takes the model's own earlier turns only as output text.
    const char* part = m.role == "assistant" ? "output_text" : "input_text";
    input.push_back(
        {{"role", m.role}, {"content", json::array({{{"type", part}, {"text", text_of(m)}}})}});
  }
  json body = {{"model", model}, {"input", std::move(input)}, {"store", true}, {"stream", true}};
  if (!system.empty()) body["instructions"] = system;
  if (previous_response_id) body["previous_response_id"] = *previous_response_id;
  return body;
}

namespace {

std::uint64_t count(const json& o, const char* key, const char* inner = nullptr) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (inner != nullptr) return count(*it, inner);
  return it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

Parsed parse_payload(const json& e) {
  Parsed out;
  if (!e.is_object()) return out;
  auto t = e.find("type");
  if (t == e.end() || !t->is_string()) return out;
  const std::string& type = t->get_ref<const std::string&>();
  auto delta = [&]() -> const std::string* {
    auto d = e.find("delta");
    return d != e.end() && d->is_string() ? &d->get_ref<const std::string&>() : nullptr;
  };
  if (type == "response.output_text.delta") {
    if (const auto* d = delta()) out.items.emplace_back(Event{Event::TextDelta{*d}});
  } else if (type == "response.reasoning_summary_text.delta") {
    if (const auto* d = delta()) out.items.emplace_back(Event{Event::ThinkingDelta{*d}});
  } else if (type == "response.completed" || type == "response.done" ||
             type == "response.incomplete") {
    json response = e.value("response", json::object());
    if (response.is_object()) {
      if (auto id = response.find("id"); id != response.end() && id->is_string()) {
        out.response_id = id->get<std::string>();
      }
    }
    json usage = response.is_object() ? response.value("usage", json::object()) : json::object();
    out.items.emplace_back(
        Event{Event::Usage{count(usage, "input_tokens"), count(usage, "output_tokens"),
                           count(usage, "input_tokens_details", "cached_tokens"), 0,
                           count(usage, "output_tokens_details", "reasoning_tokens")}});
    out.items.emplace_back(
        Event{Event::Done{type == "response.incomplete" ? "incomplete" : "stop"}});
    out.terminal = true;
  } else if (type == "response.failed" || type == "error") {
    // A failed response must end the turn as a failure, not as a quiet empty answer.
    const json* err = &e;
    if (type == "response.failed") {
      auto r = e.find("response");
      err = (r != e.end() && r->is_object() && r->contains("error")) ? &(*r)["error"] : nullptr;
    }
    std::string message = "response failed";
    if (err != nullptr && err->is_object()) {
      if (auto m = err->find("message"); m != err->end() && m->is_string())
        message = m->get<std::string>();
    }
    out.items.emplace_back(fail(Error::provider(message)));
    out.terminal = true;
  }
  return out;
}

void StreamParser::feed(std::string_view bytes, std::vector<EventItem>& out) {
  if (finished_) return;
  reader_.feed(bytes);
  while (!finished_) {
    auto f = reader_.next();
    if (!f) break;
    frame(*f, out);
  }
}

void StreamParser::frame(const http::SseFrame& f, std::vector<EventItem>& out) {
  std::string_view payload = trim_ws(f.data);
  // A frame that names its event but carries no data is not an event of its own.
  if (payload.empty() && !f.event.empty()) return;
  if (payload == "[DONE]") {
    // The end marker is not the answer's completion.
    end(out);
    return;
  }
  json e = json::parse(payload, nullptr, false);
  if (e.is_discarded()) {
    ++tally_.malformed;
    return;
  }
  Parsed p = parse_payload(e);
  if (p.response_id) response_id_ = p.response_id;
  for (auto& item : p.items) out.push_back(std::move(item));
  if (p.terminal) {
    tally_.completed = true;
    finished_ = true;
  }
}

void StreamParser::finish(std::vector<EventItem>& out) {
  while (!finished_) {
    auto f = reader_.flush();
    if (!f) break;
    frame(*f, out);
  }
  end(out);
}

void StreamParser::end(std::vector<EventItem>& out) {
  if (finished_) return;
  finished_ = true;
  if (auto e = tally_.end_error()) {
    out.emplace_back(fail(Error::provider(*e)));
  } else {
    // Every answer ends with Done or an error: a body cut before the response completed is
    // an error.
    out.emplace_back(fail(Error::provider("SSE stream ended without a completion frame")));
  }
}

}  // namespace vesk::provider::responses_client
