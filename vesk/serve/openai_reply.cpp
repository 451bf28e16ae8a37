// The reply objects and stream events of the /v1 routes. Objects are sorted maps: every
// member is written in ascending key order, compactly.
#include <memory>

#include "vesk/serve/openai.h"
#include "vesk/serve/stop.h"

namespace vesk::serve::openai {

using nlohmann::json;
// Texts from clients and models may hold bytes that are not UTF-8; a frame is still written.
constexpr auto kLenient = json::error_handler_t::replace;

std::string make_id(std::string_view prefix, std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  unsigned __int128 n = ns.count() > 0 ? static_cast<unsigned __int128>(ns.count()) : 0;
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(n & 0xf)]);
    n >>= 4;
  } while (n != 0);
  return std::string(prefix) + digits;
}

std::string reported_model(const std::string& model) {
  return model.empty() ? std::string("vesk") : model;
}

json error_json(std::string message, std::string_view type, std::optional<std::string_view> code) {
  return json{{"error",
               {{"code", code ? json(*code) : json(nullptr)},
                {"message", std::move(message)},
                {"type", type}}}};
}

std::string not_found_message(const std::string& model) {
  return "model '" + model + "' not found";
}

Collected collect(OaiReceiver& rx, std::chrono::steady_clock::time_point until) {
  Collected c;
  for (;;) {
    auto ev = rx.recv_until(until, stop::token());
    if (!ev) {
      c.timed_out = ev.error() == rt::RecvError::Timeout;
      c.stopped = ev.error() == rt::RecvError::Stopped;
      return c;
    }
    if (auto* t = std::get_if<OaiEvent::Text>(&ev->value)) {
      c.text += t->text;
    } else if (auto* d = std::get_if<OaiEvent::Done>(&ev->value)) {
      c.input_tokens = d->prompt_tokens;
      c.output_tokens = d->completion_tokens;
    } else {
      // The first error answers the request, even one the turn survives.
      c.error = std::get<OaiEvent::Error>(ev->value).message;
      return c;
    }
  }
}

Collected collect_reply(web::Response& res, OaiReceiver& rx,
                        std::chrono::steady_clock::time_point until) {
  res.hold = std::make_shared<stop::StreamGuard>();
  return collect(rx, until);
}

namespace response {

std::uint64_t now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

json completion_json(const std::string& id, const std::string& model, const std::string& text,
                     std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  json choice{{"finish_reason", "stop"},
              {"index", 0},
              {"message", {{"content", text}, {"role", "assistant"}}}};
  return json{{"choices", json::array({std::move(choice)})},
              {"created", now()},
              {"id", id},
              {"model", model},
              {"object", "chat.completion"},
              {"usage",
               {{"completion_tokens", completion_tokens},
                {"prompt_tokens", prompt_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}}}};
}

json chunk_json(const std::string& id, const std::string& model, json delta,
                std::optional<std::string> finish_reason) {
  json choice{{"delta", std::move(delta)},
              {"finish_reason", finish_reason ? json(*finish_reason) : json(nullptr)},
              {"index", 0}};
  return json{{"choices", json::array({std::move(choice)})},
              {"created", now()},
              {"id", id},
              {"model", model},
              {"object", "chat.completion.chunk"}};
}

}  // namespace response

namespace deadline {

json timeout_json() { return error_json("request timed out after 120s", "timeout"); }

json collect_or_timeout(const std::string& id, const std::string& model, OaiReceiver& rx,
                        std::chrono::steady_clock::time_point until) {
  Collected c = collect(rx, until);
  if (c.timed_out) return timeout_json();
  if (c.error) return error_json(std::move(*c.error), "server_error");
  return response::completion_json(id, model, c.text, c.input_tokens, c.output_tokens);
}

}  // namespace deadline

namespace sse {

namespace {
constexpr auto kKeepAlive = std::chrono::seconds(15);
}

std::string frame(std::string_view name, std::string_view data) {
  std::string out;
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

void respond(web::Response& res, std::vector<std::string> first, std::string id, std::string model,
             OaiReceiver rx, Mapper map, std::vector<std::string> closing) {
  struct State {
    std::vector<std::string> first;
    std::string id, model;
    OaiReceiver rx;
    Mapper map;
    std::vector<std::string> closing;
    stop::StreamGuard open;
  };
  auto st = std::make_shared<State>();
  st->first = std::move(first);
  st->id = std::move(id);
  st->model = std::move(model);
  st->rx = std::move(rx);
  st->map = map;
  st->closing = std::move(closing);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked("text/event-stream", [st](web::Sink& sink) {
    if (!st->first.empty()) {
      std::string head;
      for (const std::string& f : st->first) head += f;
      st->first.clear();
      return sink.write(head);
    }
    auto ev = st->rx.recv_for(kKeepAlive, stop::token());
    if (!ev && ev.error() == rt::RecvError::Stopped) {
      // The server is stopping: the client hears it as the protocol's own error, and the body
      // ends properly, instead of a cut connection.
      std::string out;
      for (const std::string& f :
           st->map(st->id, st->model, OaiEvent{OaiEvent::Error{stop::kMessage}}))
        out += f;
      for (const std::string& f : st->closing) out += f;
      if (!sink.write(out)) return false;
      sink.done();
      return true;
    }
    if (!ev) {
      if (ev.error() != rt::RecvError::Timeout) {
        sink.done();
        return true;
      }
      return sink.write(":\n\n");
    }
    std::string out;
    for (const std::string& f : st->map(st->id, st->model, *ev)) out += f;
    return out.empty() || sink.write(out);
  });
}

}  // namespace sse

namespace stream_sse {

std::vector<std::string> chat_frames(const std::string& id, const std::string& model,
                                     const OaiEvent& ev) {
  if (auto* t = std::get_if<OaiEvent::Text>(&ev.value))
    return {sse::frame("", response::chunk_json(id, model, {{"content", t->text}}, {})
                               .dump(-1, ' ', false, kLenient))};
  if (std::holds_alternative<OaiEvent::Done>(ev.value))
    return {
        sse::frame(
            "",
            response::chunk_json(id, model, json::object(), "stop").dump(-1, ' ', false, kLenient)),
        sse::frame("", "[DONE]")};
  const auto& e = std::get<OaiEvent::Error>(ev.value);
  return {sse::frame("", json{{"error", {{"message", e.message}}}}.dump(-1, ' ', false, kLenient))};
}

}  // namespace stream_sse

namespace models {

json model_obj(const model_catalog::ModelEntry& m) {
  return json{{"available", m.available},
              {"capabilities",
               {{"images", m.supports_images},
                {"reasoning", m.supports_reasoning},
                {"tools", m.supports_tools}}},
              {"context_window", m.ctx_window},
              {"created", 0},
              {"id", m.model_id},
              {"local", m.local},
              {"object", "model"},
              {"owned_by", m.provider}};
}

json list_json(const std::vector<model_catalog::ModelEntry>& catalog) {
  json data = json::array();
  for (const auto& m : catalog) data.push_back(model_obj(m));
  return json{{"data", std::move(data)}, {"object", "list"}};
}

json retrieve_json(const std::vector<model_catalog::ModelEntry>& catalog, const std::string& id) {
  for (const auto& m : catalog)
    if (m.model_id == id) return model_obj(m);
  return error_json(not_found_message(id), "invalid_request_error", "model_not_found");
}

}  // namespace models

namespace responses {

std::vector<ChatMessage> to_messages(const json& input) {
  if (input.is_string()) return {ChatMessage{"user", input}};
  if (!input.is_array()) return {};
  std::vector<ChatMessage> out;
  for (const json& item : input) {
    // The same reader as a request body's messages; any unreadable item empties the list.
    auto m = record::read_json_value<ChatMessage>(item);
    if (!m) return {};
    out.push_back(std::move(*m));
  }
  return out;
}

json response_json(const std::string& id, const std::string& model, const std::string& text,
                   std::uint64_t input_tokens, std::uint64_t output_tokens) {
  json item{{"content", json::array({{{"text", text}, {"type", "output_text"}}})},
            {"role", "assistant"},
            {"status", "completed"},
            {"type", "message"}};
  return json{{"created_at", response::now()},
              {"id", id},
              {"model", model},
              {"object", "response"},
              {"output", json::array({std::move(item)})},
              {"status", "completed"},
              {"usage",
               {{"input_tokens", input_tokens},
                {"output_tokens", output_tokens},
                {"total_tokens", input_tokens + output_tokens}}}};
}

std::vector<std::string> frames(const std::string& id, const std::string& model, const OaiEvent& ev,
                                std::string& streamed) {
  // A client tells the events apart by the "type" of their data, as the API sends them.
  const auto event = [](const char* name, json data) {
    data["type"] = name;
    return sse::frame(name, data.dump(-1, ' ', false, kLenient));
  };
  if (auto* t = std::get_if<OaiEvent::Text>(&ev.value)) {
    streamed += t->text;
    return {event("response.output_text.delta", {{"delta", t->text}})};
  }
  if (auto* d = std::get_if<OaiEvent::Done>(&ev.value)) {
    // The whole response under "response", as the API has it; its members also stand at the
    // top, where this event carried them before.
    json whole = response_json(id, model, streamed, d->prompt_tokens, d->completion_tokens);
    json data = whole;
    data["response"] = std::move(whole);
    return {event("response.completed", std::move(data)), sse::frame("done", "[DONE]")};
  }
  const auto& e = std::get<OaiEvent::Error>(ev.value);
  return {event("error", {{"error", {{"message", e.message}}}})};
}

}  // namespace responses

namespace messages {

json message_json(const std::string& id, const std::string& model, const std::string& text,
                  std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return json{{"content", json::array({{{"text", text}, {"type", "text"}}})},
              {"id", id},
              {"model", model},
              {"role", "assistant"},
              {"stop_reason", "end_turn"},
              {"stop_sequence", nullptr},
              {"type", "message"},
              {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
}

json error_object(std::string message) {
  return json{{"error", {{"message", std::move(message)}, {"type", "server_error"}}},
              {"type", "error"}};
}

std::vector<std::string> opening_frames(const std::string& id, const std::string& model) {
  return {
      sse::frame(
          "message_start",
          json{{"message", message_json(id, model, "", 0, 0)}, {"type", "message_start"}}.dump(
              -1, ' ', false, kLenient)),
      sse::frame("content_block_start", json{{"content_block", {{"text", ""}, {"type", "text"}}},
                                             {"index", 0},
                                             {"type", "content_block_start"}}
                                            .dump(-1, ' ', false, kLenient))};
}

std::vector<std::string> frames(const std::string&, const std::string&, const OaiEvent& ev) {
  if (auto* t = std::get_if<OaiEvent::Text>(&ev.value))
    return {sse::frame("content_block_delta",
                       json{{"delta", {{"text", t->text}, {"type", "text_delta"}}},
                            {"index", 0},
                            {"type", "content_block_delta"}}
                           .dump(-1, ' ', false, kLenient))};
  if (auto* d = std::get_if<OaiEvent::Done>(&ev.value))
    return {
        sse::frame("content_block_stop", json{{"index", 0}, {"type", "content_block_stop"}}.dump(
                                             -1, ' ', false, kLenient)),
        sse::frame("message_delta", json{{"delta", {{"stop_reason", "end_turn"}}},
                                         {"type", "message_delta"},
                                         {"usage", {{"output_tokens", d->completion_tokens}}}}
                                        .dump(-1, ' ', false, kLenient)),
        sse::frame("message_stop", json{{"type", "message_stop"}}.dump(-1, ' ', false, kLenient))};
  const auto& e = std::get<OaiEvent::Error>(ev.value);
  return {sse::frame("error", error_object(e.message).dump(-1, ' ', false, kLenient))};
}

}  // namespace messages

}  // namespace vesk::serve::openai
