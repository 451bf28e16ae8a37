// The chat-completions client's construction and its stream task.
#include <fmt/format.h>

#include "vesk/provider/mlx_render.h"
#include "vesk/provider/mlx_stream.h"
#include "vesk/provider/openai_compat.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/provider/stream_task.h"

namespace vesk::provider {

// Sets up a client for a chat-completions vendor and starts its streaming requests. `create` fixes
// the headers and time limits in the shared HTTP client. `stream` renders messages and tools on
// the caller's side, then spawns a task that builds the body and hands it to the shared stream
// loop, whose events reach the caller through the returned channel end.
Result<std::unique_ptr<OpenAICompatProvider>> OpenAICompatProvider::create(std::string model,
                                                                           std::string base_url,
                                                                           std::string_view api_key,
                                                                           std::string_view name) {
  http::ClientOptions options;
  // A key that cannot form a header value does not fail construction; requests then go out without
  // "Authorization".
  if (auto auth = openai_compat::bearer_header(api_key)) {
    options.default_headers.push_back({"Authorization", std::move(*auth)});
  }
  options.connect_timeout = std::chrono::seconds(5);
  options.idle_timeout = stream_task::kIdleTimeout;
  auto timeout = openai_compat::request_timeout();
  // A zero limit allows nothing; the HTTP layer reads zero as "none", so it gets one
  // millisecond.
  options.total_timeout =
      timeout.count() == 0 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(timeout);
  auto client = http::Client::create(std::move(options));
  if (!client) {
    return fail(Error::provider(
        fmt::format("failed to build openai-compat client: {}", client.error().message())));
  }
  std::unique_ptr<OpenAICompatProvider> p(new OpenAICompatProvider());
  p->model_ = std::move(model);
  p->base_url_ = std::move(base_url);
  p->name_ = std::string(name);
  p->client_ = stream_task::share(std::move(*client));
  // Keeps the configured value, so a zero stays zero here although the client was given one
  // millisecond.
  p->timeout_ = timeout;
  return p;
}

Result<EventStream> OpenAICompatProvider::stream(std::string_view system,
                                                 std::span<const ApiMessage> messages,
                                                 std::span<const ToolDef> tools,
                                                 std::optional<std::string_view>,
                                                 std::optional<std::uint32_t>) const {
  bool inline_images = mlx_render::resolve_vision_decision(catalog_supports_images(model_));
  nlohmann::json rendered = mlx_render::render_messages(system, messages, inline_images);
  // Trims a copy, so a base ending in "/v1//" gives "/v1/chat/completions" and `base_url_` stays
  // as configured.
  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";
  auto normalised = openai_compat::validate_tools(mlx_render::tools_json(tools));
  // A bad tool schema is returned directly to the caller, before a channel or task exists, and not
  // as an event in the stream.
  if (!normalised) return fail(std::move(normalised.error()));
  // Read on the caller's side, so a later change of the setting does not affect this request.
  ToolChoice choice = tool_choice::get();
  auto [tx, rx] = rt::channel<EventItem>(kStreamCapacity);
  // Copies the model name and the shared client pointer, so the task does not depend on the
  // provider staying alive or keeping its model.
  stream_abort::spawn([client = client_, url = std::move(url), model = model_,
                       messages = std::move(rendered), tools = std::move(*normalised),
                       choice = std::move(choice),
                       tx = std::move(tx)](std::stop_token stop) mutable {
    // Built inside the task, so sampling, effort, output format and the environment are read when
    // the task runs, not when `stream` is called.
    nlohmann::json body =
        openai_compat::build_body(model, std::move(messages), std::move(tools), choice);
    mlx_stream::run(url, body, client, std::move(tx), stop);
  });
  return std::move(rx);
}

}  // namespace vesk::provider
