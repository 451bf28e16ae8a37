// The local chat client: readiness, rendering, and the request task.
#include "vesk/provider/mlx/native/mlx_native.h"

#include <fmt/format.h>

#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/provider/mlx/native/request.h"
#include "vesk/provider/mlx/native/think_filter.h"
#include "vesk/provider/mlx_render.h"
#include "vesk/provider/mlx_server/chat_id.h"
#include "vesk/provider/mlx_server/config.h"
#include "vesk/provider/mlx_stream.h"
#include "vesk/provider/request_settings.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/provider/stream_task.h"
#include "vesk/util/http/client.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::provider::mlx_native {

using json = nlohmann::json;

Result<std::unique_ptr<MlxNativeProvider>> MlxNativeProvider::new_with_base(std::string model,
                                                                            std::string base_url) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  // One bound for the whole exchange, connecting through the last byte of the answer.
  options.total_timeout = std::chrono::seconds(timeout::request_timeout_secs());
  auto client = http::Client::create(std::move(options));
  if (!client) {
    return fail(
        Error::provider(fmt::format("failed to build mlx client: {}", client.error().message())));
  }
  std::unique_ptr<MlxNativeProvider> p(new MlxNativeProvider());
  p->model_ = std::move(model);
  p->base_url_ = std::move(base_url);
  p->client_ = stream_task::share(std::move(*client));
  p->ready_ = [] { return mlx::lifecycle::ensure_running(); };
  return p;
}

Result<std::unique_ptr<Provider>> build_for_configured_model(const std::string& configured) {
  auto p = MlxNativeProvider::new_with_base(mlx_server::config::resolve_model(configured),
                                            mlx_server::config::default_base_url());
  if (!p) return fail(std::move(p.error()));
  return std::unique_ptr<Provider>(std::move(*p));
}

bool MlxNativeProvider::supports_images() const { return catalog_supports_images(model_); }

std::string MlxNativeProvider::chat_url() const {
  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/v1/chat/completions";
}

json stream::tools_json::tools_json(std::span<const ToolDef> tools) {
  return mlx_render::tools_json(tools);
}

Result<EventStream> MlxNativeProvider::stream(std::string_view system,
                                              std::span<const ApiMessage> messages,
                                              std::span<const ToolDef> tools,
                                              std::optional<std::string_view> session_id,
                                              std::optional<std::uint32_t> max_tokens) const {
  // Starting a server and loading a model block for a long while: off the caller's thread.
  auto job = rt::spawn_blocking(
      [ready = ready_]() -> Result<void> { return ready ? ready() : Result<void>{}; });
  auto joined = job.join();
  if (!joined) {
    return fail(Error::provider(fmt::format("mlx lifecycle: {}", joined.error().message)));
  }
  if (!*joined) return fail(std::move(joined->error()));

  const bool images = mlx_render::resolve_vision_decision(supports_images());
  json rendered = mlx_render::render_messages(system, messages, images);
  std::string url = chat_url();
  const std::uint32_t limit = max_tokens.value_or(mlx_server::config::max_tokens());
  auto [tx, rx] = rt::channel<EventItem>(kStreamCapacity);
  json tool_objects = mlx_render::tools_json(tools);
  std::optional<std::string> session =
      session_id ? std::optional<std::string>(std::string(*session_id)) : std::nullopt;
  ToolChoice choice = tool_choice::get();
  stream_abort::spawn([client = client_, url = std::move(url), model = model_,
                       messages = std::move(rendered), limit, tools = std::move(tool_objects),
                       session = std::move(session), choice = std::move(choice),
                       tx = std::move(tx)](std::stop_token stop) mutable {
    // Built on the task: the sampling, weight-streaming and reasoning settings are read now.
    json body = request::build_request_body(model, std::move(messages), limit, std::move(tools),
                                            std::move(session), choice);
    mlx_stream::RunOptions options;
    options.filter = std::make_unique<mlx_stream::think::ThinkEventFilter>();
    mlx_stream::run(url, body, client, std::move(tx), stop, std::move(options));
  });
  return std::move(rx);
}

}  // namespace vesk::provider::mlx_native
