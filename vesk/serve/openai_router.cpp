// The /v1 routes: the three that run a turn, the model list, and the two that pass their
// request on to the local inference server.
#include <fmt/format.h>
#include <httplib.h>

#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/mlx/settings.h"
#include "vesk/serve/body.h"
#include "vesk/serve/openai.h"
#include "vesk/serve/serve.h"
#include "vesk/util/http/client.h"
#include "vesk/util/utf8.h"

namespace vesk::serve::openai {

using nlohmann::json;

namespace {

void reply_json(httplib::Response& res, const json& body) {
  res.set_content(body.dump(), "application/json");
}

void chat_completions(const httplib::Request& req, httplib::Response& res) {
  auto request = body::read_request<ChatRequest>(req, res);
  if (!request) return;
  std::string id = make_id("chatcmpl-", std::chrono::system_clock::now());
  std::string model = reported_model(request->model);
  OaiReceiver rx = turn::run(std::move(request->messages), std::nullopt);
  if (request->stream) {
    std::vector<std::string> first{sse::frame(
        "", response::chunk_json(id, model, {{"role", "assistant"}}, std::nullopt).dump())};
    sse::respond(res, std::move(first), std::move(id), std::move(model), std::move(rx),
                 stream_sse::chat_frames);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + deadline::kChatDeadline;
  reply_json(res, deadline::collect_or_timeout(id, model, rx, until));
}

void responses_handle(const httplib::Request& req, httplib::Response& res) {
  auto request = body::read_request<responses::ResponsesRequest>(req, res);
  if (!request) return;
  std::string id = make_id("resp-", std::chrono::system_clock::now());
  std::string model = reported_model(request->model);
  OaiReceiver rx = turn::run(responses::to_messages(request->input), std::nullopt);
  if (request->stream) {
    sse::respond(res, {}, std::move(id), std::move(model), std::move(rx), responses::frames);
    return;
  }
  Collected c = collect(rx);
  reply_json(
      res, c.error ? error_json(std::move(*c.error), "server_error")
                   : responses::response_json(id, model, c.text, c.input_tokens, c.output_tokens));
}

void messages_handle(const httplib::Request& req, httplib::Response& res) {
  auto request = body::read_request<messages::MessagesRequest>(req, res);
  if (!request) return;
  std::string id = make_id("msg_", std::chrono::system_clock::now());
  std::string model = reported_model(request->model);
  std::optional<std::uint32_t> cap;
  if (request->max_tokens != 0) cap = request->max_tokens;
  OaiReceiver rx = turn::run(std::move(request->messages), cap);
  if (request->stream) {
    sse::respond(res, messages::opening_frames(id, model), std::move(id), std::move(model),
                 std::move(rx), messages::frames);
    return;
  }
  Collected c = collect(rx);
  reply_json(res, c.error
                      ? messages::error_object(std::move(*c.error))
                      : messages::message_json(id, model, c.text, c.input_tokens, c.output_tokens));
}

void models_list(const httplib::Request&, httplib::Response& res) {
  reply_json(res, models::list_json(model_catalog::catalog()));
}

// The router matches the decoded path, where an encoded "/" would split the id: the segment is
// taken from the raw target instead and decoded here.
void models_retrieve(const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view kPrefix = "/v1/models/";
  std::string_view raw = req.target;
  raw = raw.substr(0, raw.find('?'));
  if (!raw.starts_with(kPrefix) || raw.size() == kPrefix.size() ||
      raw.find('/', kPrefix.size()) != std::string_view::npos) {
    res.status = 404;
    return;
  }
  std::string id = httplib::detail::decode_url(std::string(raw.substr(kPrefix.size())), false);
  if (!util::is_valid_utf8(id)) {
    res.status = 400;
    res.set_content("Invalid URL: the path segment is not valid UTF-8",
                    "text/plain; charset=utf-8");
    return;
  }
  reply_json(res, models::retrieve_json(model_catalog::catalog(), id));
}

std::string base_url() {
  const provider::mlx::config::MlxSettings s = provider::mlx::config::MlxSettings::resolve();
  return fmt::format("http://{}:{}", s.host, s.port);
}

void completions_handle(const httplib::Request& req, httplib::Response& res) {
  auto body = body::read_json_request(req, res);
  if (!body) return;
  auto rewritten = passthrough::rewrite_completion(std::move(*body));
  if (!rewritten) return reply_json(res, error_json(rewritten.error(), "invalid_request_error"));
  auto got = passthrough::forward("completions", base_url() + "/v1/chat/completions", *rewritten);
  reply_json(res, got ? *got : error_json(got.error(), "server_error"));
}

void embeddings_handle(const httplib::Request& req, httplib::Response& res) {
  auto body = body::read_json_request(req, res);
  if (!body) return;
  if (auto refusal = passthrough::validate(*body))
    return reply_json(res, error_json(*refusal, "invalid_request_error"));
  auto got = passthrough::forward("embeddings", base_url() + "/v1/embeddings", *body);
  reply_json(res, got ? *got : error_json(got.error(), "server_error"));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

namespace passthrough {

std::expected<json, std::string> rewrite_completion(json body) {
  if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string())
    return std::unexpected("completions request requires `prompt`");
  json prompt = std::move(body["prompt"]);
  body["messages"] = json::array({{{"content", std::move(prompt)}, {"role", "user"}}});
  body.erase("prompt");
  return body;
}

std::optional<std::string> validate(const json& body) {
  if (!body.is_object() || !body.contains("model")) return "embeddings request requires `model`";
  if (!body.contains("input")) return "embeddings request requires `input`";
  return std::nullopt;
}

std::expected<json, std::string> forward(std::string_view what, const std::string& url,
                                         const json& body) {
  vesk::http::ClientOptions options;
  // The upstream is the local server: no proxy stands between.
  options.proxy_from_environment = false;
  auto client = vesk::http::Client::create(std::move(options));
  if (!client)
    return std::unexpected(
        fmt::format("{} upstream unreachable at {}: {}", what, url, client.error().display()));
  vesk::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto got = client->fetch(request);
  if (!got)
    return std::unexpected(
        fmt::format("{} upstream unreachable at {}: {}", what, url, got.error().display()));
  json parsed;
  try {
    parsed = json::parse(got->body);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("{} upstream returned non-JSON: {}", what, e.what()));
  }
  const long status = got->head.status;
  if (status < 200 || status > 299)
    return std::unexpected(
        fmt::format("{} upstream {} {}: {}", what, status, reason_phrase(status), parsed.dump()));
  return parsed;
}

}  // namespace passthrough

namespace router {

void router(httplib::Server& server) {
  server.Post("/v1/chat/completions", chat_completions);
  server.Post("/v1/completions", completions_handle);
  server.Post("/v1/responses", responses_handle);
  server.Post("/v1/messages", messages_handle);
  server.Get("/v1/models", models_list);
  server.Get(R"(/v1/models/(.+))", models_retrieve);
  server.Post("/v1/embeddings", embeddings_handle);
  http::not_allowed(server, "/v1/chat/completions", "POST");
  http::not_allowed(server, "/v1/completions", "POST");
  http::not_allowed(server, "/v1/responses", "POST");
  http::not_allowed(server, "/v1/messages", "POST");
  http::not_allowed(server, "/v1/models", "GET");
  http::not_allowed(server, R"(/v1/models/(.+))", "GET");
  http::not_allowed(server, "/v1/embeddings", "POST");
}

}  // namespace router
}  // namespace vesk::serve::openai
