// Chat-completions chunks to Events.
#include "vesk/provider/mlx_stream.h"

#include <fmt/format.h>

#include "vesk/provider/text_util.h"

namespace vesk::provider::mlx_stream {

using json = nlohmann::json;

namespace {

std::uint64_t count_at(const json& o, const char* key, const char* inner = nullptr) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (inner != nullptr) {
    if (!it->is_object()) return 0;
    return count_at(*it, inner);
  }
  return it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

const std::string* text_at(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

ChunkParser::ChunkParser(std::unique_ptr<EventFilter> filter)
    : filter_(filter ? std::move(filter) : std::make_unique<EventFilter>()) {}

void ChunkParser::feed(std::string_view bytes, std::vector<EventItem>& out) {
  if (finished_) return;
  reader_.feed(bytes);
  while (!finished_) {
    auto f = reader_.next();
    if (!f) break;
    frame(f->data, out);
  }
}

void ChunkParser::frame(std::string_view raw, std::vector<EventItem>& out) {
  std::string_view data = trim_ws(raw);
  if (data.empty()) return;
  if (data == "[DONE]") {
    tally_.completed = true;
    complete(out);
    return;
  }
  json c = json::parse(data, nullptr, false);
  if (c.is_discarded() || !c.is_object()) {
    ++tally_.malformed;
    return;
  }
  ++well_formed_;
  chunk(c, out);
}

void ChunkParser::chunk(const json& c, std::vector<EventItem>& out) {
  if (auto u = c.find("usage"); u != c.end() && u->is_object()) {
    usage_ = Event::Usage{count_at(*u, "prompt_tokens"), count_at(*u, "completion_tokens"),
                          count_at(*u, "prompt_tokens_details", "cached_tokens"), 0,
                          count_at(*u, "completion_tokens_details", "reasoning_tokens")};
  }
  auto choices = c.find("choices");
  if (choices == c.end() || !choices->is_array() || choices->empty()) return;
  const json& choice = (*choices)[0];
  if (!choice.is_object()) return;
  if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
    if (const auto* r = text_at(*d, "reasoning_content"); r && !r->empty()) {
      filter_->push(Event{Event::ThinkingDelta{*r}}, out);
    }
    if (const auto* t = text_at(*d, "content"); t && !t->empty()) {
      filter_->push(Event{Event::TextDelta{*t}}, out);
    }
    if (auto tc = d->find("tool_calls"); tc != d->end() && tc->is_array()) {
      for (const auto& call : *tc) {
        if (!call.is_object()) continue;
        std::uint64_t index = call.contains("index") && call["index"].is_number_unsigned()
                                  ? call["index"].get<std::uint64_t>()
                                  : calls_.size();
        PendingCall& p = calls_[index];
        if (const auto* id = text_at(call, "id"); id && !id->empty()) p.id = *id;
        if (auto f = call.find("function"); f != call.end() && f->is_object()) {
          if (const auto* n = text_at(*f, "name"); n && !n->empty()) p.name = *n;
          if (const auto* a = text_at(*f, "arguments")) p.arguments += *a;
        }
      }
    }
  }
  if (const auto* reason = text_at(choice, "finish_reason")) {
    finish_reason_ = *reason;
    // The calls are whole now; the usage chunk may still follow.
    flush_calls(out);
  }
}

void ChunkParser::flush_calls(std::vector<EventItem>& out) {
  for (auto& [index, p] : calls_) {
    json input = json::parse(p.arguments, nullptr, false);
    if (input.is_discarded()) input = json::object();
    std::string id = p.id.empty() ? fmt::format("call_{}", index) : p.id;
    filter_->push(Event{Event::ToolCall{std::move(id), std::move(p.name), std::move(input)}}, out);
  }
  calls_.clear();
}

void ChunkParser::complete(std::vector<EventItem>& out) {
  flush_calls(out);
  filter_->flush(out);
  if (usage_) out.emplace_back(Event{*usage_});
  out.emplace_back(Event{Event::Done{finish_reason_.value_or("stop")}});
  finished_ = true;
}

void ChunkParser::finish(std::vector<EventItem>& out) {
  while (!finished_) {
    auto f = reader_.flush();
    if (!f) break;
    frame(f->data, out);
  }
  if (finished_) return;
  if (finish_reason_) return complete(out);
  finished_ = true;
  if (auto e = tally_.end_error()) {
    out.emplace_back(fail(Error::provider(*e)));
  } else if (well_formed_ == 0) {
    out.emplace_back(fail(Error::provider("SSE stream ended with no events (empty response)")));
  } else {
    // Cut before the server said the answer was over.
    out.emplace_back(fail(Error::provider("SSE stream ended without a completion frame")));
  }
}

}  // namespace vesk::provider::mlx_stream
