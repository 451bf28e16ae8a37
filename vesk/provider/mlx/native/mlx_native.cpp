// The local chat client: readiness, rendering, and the request task.
#include "vesk/provider/mlx/native/mlx_native.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/provider/mlx/native/request.h"
#include "vesk/provider/mlx/native/think_filter.h"
#include "vesk/provider/mlx/probes.h"
#include "vesk/provider/mlx/settings.h"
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
  p->context_ = served_context;
  return p;
}

std::optional<std::uint64_t> served_context() {
  const mlx::config::MlxSettings settings = mlx::config::MlxSettings::resolve();
  // Only the inference server has the route; another server would be asked for nothing.
  if (settings.backend != mlx::config::BackendKind::MlxTarvo) return std::nullopt;
  auto answer = mlx::backend::endpoint_json(settings, "capability");
  if (!answer || !answer->is_object() || answer->value("state", json()) != "ready")
    return std::nullopt;
  auto it = answer->find("context");
  if (it == answer->end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0)
    return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> server_gone_message(const std::string& base_url,
                                               std::string_view transport_text) {
  std::string_view rest = base_url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  mlx::config::MlxSettings where;
  where.host = std::string(rest.substr(0, colon));
  unsigned port = 0;
  const std::string_view digits = rest.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  where.port = static_cast<std::uint16_t>(port);
  // A port that still answers had another trouble (a time-out, say): its own text says more.
  // A process that dies closes its connections and its listener in no fixed order, so the
  // port is asked a few times over a moment before it counts as answering.
  for (int ask = 0; mlx::backend::is_server_up(where); ++ask) {
    if (ask == 2) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool autostart = mlx::config::env_bool("VESK_MLX_AUTOSTART", true);
  return fmt::format(
      "the local server at {} went away ({}). {}", rest, transport_text,
      autostart ? "vesk starts it again on the next request; to start it yourself, use "
                  "`/server start`."
                : "Start it again with `/server start`, or set VESK_MLX_AUTOSTART=1 so that "
                  "vesk starts it on the next request.");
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
      [ready = ready_, probe = context_]() -> Result<std::optional<std::uint64_t>> {
        if (ready) {
          if (auto r = ready(); !r) return fail(std::move(r.error()));
        }
        return probe ? probe() : std::nullopt;
      });
  auto joined = job.join();
  if (!joined) {
    return fail(Error::provider(fmt::format("mlx lifecycle: {}", joined.error().message)));
  }
  if (!*joined) return fail(std::move(joined->error()));
  // A limit the caller or the user chose is sent as it is; the default one is made to fit the
  // served context, which a small model's is often too small to hold whole.
  const bool chosen = max_tokens.has_value() || mlx_server::config::max_tokens_set();
  const std::optional<std::uint64_t> context = chosen ? std::nullopt : **joined;

  const bool images = mlx_render::resolve_vision_decision(supports_images());
  json rendered = mlx_render::render_messages(system, messages, images);
  std::string url = chat_url();
  const std::uint32_t limit = max_tokens.value_or(mlx_server::config::max_tokens());
  auto [tx, rx] = rt::channel<EventItem>(kStreamCapacity);
  json tool_objects = mlx_render::tools_json(tools);
  std::optional<std::string> session =
      session_id ? std::optional<std::string>(std::string(*session_id)) : std::nullopt;
  ToolChoice choice = tool_choice::get();
  stream_abort::spawn([client = client_, url = std::move(url), base = base_url_, model = model_,
                       messages = std::move(rendered), limit, context,
                       tools = std::move(tool_objects), session = std::move(session),
                       choice = std::move(choice),
                       tx = std::move(tx)](std::stop_token stop) mutable {
    // Built on the task: the sampling, weight-streaming and reasoning settings are read now.
    json body = request::build_request_body(model, std::move(messages), limit, std::move(tools),
                                            std::move(session), choice);
    mlx_stream::RunOptions options;
    options.filter = std::make_unique<mlx_stream::think::ThinkEventFilter>();
    if (context) {
      body["max_tokens"] = request::fit_to_context(body["max_tokens"].get<std::uint32_t>(),
                                                   *context, request::estimate_prompt_tokens(body));
      // Tried again with less when the estimate fell short; at most a few times.
      options.resend = [body, tries = 0](long status,
                                         std::string_view text) mutable -> std::optional<json> {
        auto next =
            request::limit_after_refusal(body["max_tokens"].get<std::uint32_t>(), status, text);
        if (!next || ++tries > 4) return std::nullopt;
        body["max_tokens"] = *next;
        return body;
      };
    }
    options.explain_lost = [base](std::string_view text) {
      return server_gone_message(base, text);
    };
    mlx_stream::run(url, body, client, std::move(tx), stop, std::move(options));
  });
  return std::move(rx);
}

}  // namespace vesk::provider::mlx_native
