// The Ollama native chat client: role-and-text messages to /api/chat, and the parser of its
// newline-delimited JSON answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "vesk/provider/provider.h"
#include "vesk/util/http/ndjson.h"

namespace vesk::http {
// Declares an Ollama chat provider that sends text only, together with the parser for its answer.
// `stream` renders the messages, builds the body and hands a background task the request, and that
// task feeds a `LineParser` of its own. The HTTP client appears here only behind a shared pointer,
// so this forward declaration is enough.
class Client;
}

namespace vesk::provider {

namespace ollama_native {

inline constexpr std::chrono::seconds kConnectTimeout{3};
// Serves as both the idle limit and the total limit of a request.
inline constexpr std::chrono::seconds kRequestTimeout{300};

nlohmann::json build_body(std::string_view model, nlohmann::json messages);

// Serves one answer: call `feed` with the bytes in order, cut anywhere, then `finish` once at the
// end of the stream. After `finished()` turns true both calls add nothing, and there is no reset.
class LineParser {
 public:
  void feed(std::string_view bytes, std::vector<EventItem>& out);
  void finish(std::vector<EventItem>& out);
  bool finished() const { return finished_; }

 private:
  // Handles one line; `trailing` for the text left without a line feed at the end.
  void line(std::string_view text, bool trailing, std::vector<EventItem>& out);
  // Keeps the start of an unfinished line between two calls of `feed`.
  http::NdjsonReader reader_;
  bool finished_ = false;
};

}  // namespace ollama_native

class OllamaNativeProvider final : public Provider {
 public:
  // The constructor is private and leaves `client_` null, so this is the way to a usable provider.
  static Result<std::unique_ptr<OllamaNativeProvider>> new_with_base(std::string model,
                                                                     std::string base_url);

  static std::string render_blocks(std::span<const ContentBlock> blocks);
  static nlohmann::json render_messages(std::string_view system,
                                        std::span<const ApiMessage> messages);

  std::string_view name() const override { return "ollama"; }
  std::string effective_provider_id() const override { return "ollama"; }
  std::string_view model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  // Matches `stream`, which ignores its tools; earlier tool calls and results travel as bracketed
  // text.
  bool supports_tools() const override { return false; }
  bool supports_images() const override { return catalog_supports_images(model_); }
  Result<EventStream> stream(std::string_view system, std::span<const ApiMessage> messages,
                             std::span<const ToolDef> tools,
                             std::optional<std::string_view> session_id,
                             std::optional<std::uint32_t> max_tokens) const override;

 private:
  OllamaNativeProvider() = default;
  std::string model_;
  // Used as given: `stream` appends "/api/chat" directly.
  std::string base_url_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace vesk::provider
