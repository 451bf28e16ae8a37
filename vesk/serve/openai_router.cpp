// The /v1 routes: the three that run a turn, the model list, and the two that pass their
// request on to the local inference server.
#include <fmt/format.h>

#include <memory>

#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/mlx/settings.h"
#include "vesk/serve/body.h"
#include "vesk/serve/openai.h"
#include "vesk/serve/serve.h"
#include "vesk/serve/stop.h"
#include "vesk/util/http/client.h"
#include "vesk/util/percent.h"
#include "vesk/util/utf8.h"

namespace vesk::serve::openai {

using nlohmann::json;

namespace {

void reply_json(web::Response& res, const json& body, int status = 200) {
  res.status = status;
  // A failed turn has run its tool calls: a client's automatic retry would run them again.
  if (status >= 500) res.set_header("x-should-retry", "false");
  res.set_content(body::compact(body), "application/json");
}

// The answer of a whole reply whose turn was still running when the server began to stop.
json stopping_json() { return error_json(stop::kMessage, "server_error"); }

// The body extractor's plain-text refusal, carried in the error object that API clients read;
// its status stays.
void refusal_as_error(web::Response& res, bool anthropic) {
  std::string message = res.body;
  if (anthropic) {
    reply_json(res,
               json{{"error", {{"message", std::move(message)}, {"type", "invalid_request_error"}}},
                    {"type", "error"}},
               res.status);
  } else {
    reply_json(res, error_json(std::move(message), "invalid_request_error"), res.status);
  }
}

template <class T>
std::optional<T> read_body(const web::Request& req, web::Response& res, bool anthropic = false) {
  auto request = body::read_request<T>(req, res);
  if (!request) refusal_as_error(res, anthropic);
  return request;
}

// The answer for a model no listing names: 404, as the API answers it, so that clients raise
// their not-found error instead of reading a reply that is not one.
bool refuse_unknown_model(web::Response& res, const std::string& model, bool anthropic = false) {
  if (known_model(model)) return false;
  if (anthropic) {
    reply_json(res,
               json{{"error", {{"message", not_found_message(model)}, {"type", "not_found_error"}}},
                    {"type", "error"}},
               404);
  } else {
    reply_json(
        res, error_json(not_found_message(model), "invalid_request_error", "model_not_found"), 404);
  }
  return true;
}

// A limit of no tokens asks for no reply at all: a bad request rather than a turn.
bool refuse_zero_limit(web::Response& res, std::optional<std::uint32_t> limit,
                       std::string_view name) {
  if (!limit || *limit != 0) return false;
  reply_json(res,
             error_json(fmt::format("`{}` must be at least 1", name), "invalid_request_error",
                        "invalid_value"),
             400);
  return true;
}

void chat_completions(const web::Request& req, web::Response& res) {
  auto request = read_body<ChatRequest>(req, res);
  if (!request) return;
  if (refuse_unknown_model(res, request->model)) return;
  if (refuse_zero_limit(res, request->limit(),
                        request->max_completion_tokens ? "max_completion_tokens" : "max_tokens"))
    return;
  std::string id = make_id("chatcmpl-", std::chrono::system_clock::now());
  std::string model = reported_model(request->model);
  OaiReceiver rx = turn::run(std::move(request->messages), request->limit());
  if (request->stream) {
    std::vector<std::string> first{sse::frame(
        "", response::chunk_json(id, model, {{"role", "assistant"}}, std::nullopt).dump())};
    sse::respond(res, std::move(first), std::move(id), std::move(model), std::move(rx),
                 stream_sse::chat_frames, {sse::frame("", "[DONE]")});
    return;
  }
  const auto until = std::chrono::steady_clock::now() + deadline::kChatDeadline;
  Collected c = collect_reply(res, rx, until);
  if (c.stopped) return reply_json(res, stopping_json(), 503);
  if (c.timed_out) return reply_json(res, deadline::timeout_json(), 504);
  if (c.error) return reply_json(res, error_json(std::move(*c.error), "server_error"), 500);
  reply_json(res, response::completion_json(id, model, c.text, c.input_tokens, c.output_tokens));
}

void responses_handle(const web::Request& req, web::Response& res) {
  auto request = read_body<responses::ResponsesRequest>(req, res);
  if (!request) return;
  if (refuse_unknown_model(res, request->model)) return;
  if (refuse_zero_limit(res, request->max_output_tokens, "max_output_tokens")) return;
  std::string id = make_id("resp-", std::chrono::system_clock::now());
  std::string model = reported_model(request->model);
  OaiReceiver rx = turn::run(responses::to_messages(request->input), request->max_output_tokens);
  if (request->stream) {
    auto streamed = std::make_shared<std::string>();
    sse::respond(res, {}, std::move(id), std::move(model), std::move(rx),
                 [streamed](const std::string& id, const std::string& model, const OaiEvent& ev) {
                   return responses::frames(id, model, ev, *streamed);
                 },
                 {sse::frame("done", "[DONE]")});
    return;
  }
  Collected c = collect_reply(res, rx);
  if (c.stopped) return reply_json(res, stopping_json(), 503);
  if (c.error) return reply_json(res, error_json(std::move(*c.error), "server_error"), 500);
  reply_json(res, responses::response_json(id, model, c.text, c.input_tokens, c.output_tokens));
}

void messages_handle(const web::Request& req, web::Response& res) {
  auto request = read_body<messages::MessagesRequest>(req, res, true);
  if (!request) return;
  if (refuse_unknown_model(res, request->model, true)) return;
  std::string id = make_id("msg_", std::chrono::system_clock::now());
  std::string model = reported_model(request->model);
  std::optional<std::uint32_t> cap;
  if (request->max_tokens != 0) cap = request->max_tokens;
  OaiReceiver rx = turn::run(std::move(request->messages), cap);
  if (request->stream) {
    sse::respond(res, messages::opening_frames(id, model), std::move(id), std::move(model),
                 std::move(rx), messages::frames, {});
    return;
  }
  Collected c = collect_reply(res, rx);
  if (c.stopped) return reply_json(res, messages::error_object(stop::kMessage), 503);
  if (c.error) return reply_json(res, messages::error_object(std::move(*c.error)), 500);
  reply_json(res, messages::message_json(id, model, c.text, c.input_tokens, c.output_tokens));
}

void models_list(const web::Request&, web::Response& res) {
  reply_json(res, models::list_json(model_catalog::catalog()));
}

// The router matches the decoded path, where an encoded "/" would split the id: the segment is
// taken from the raw target instead and decoded here.
void models_retrieve(const web::Request& req, web::Response& res) {
  constexpr std::string_view kPrefix = "/v1/models/";
  std::string_view raw = req.target;
  raw = raw.substr(0, raw.find('?'));
  if (!raw.starts_with(kPrefix) || raw.size() == kPrefix.size() ||
      raw.find('/', kPrefix.size()) != std::string_view::npos) {
    res.status = 404;
    return;
  }
  std::string id = util::percent_decode(raw.substr(kPrefix.size()));
  if (!util::is_valid_utf8(id)) {
    res.status = 400;
    res.set_content("Invalid URL: the path segment is not valid UTF-8",
                    "text/plain; charset=utf-8");
    return;
  }
  const json found = models::retrieve_json(model_catalog::catalog(), id);
  reply_json(res, found, found.contains("error") ? 404 : 200);
}

std::string base_url() {
  const provider::mlx::config::MlxSettings s = provider::mlx::config::MlxSettings::resolve();
  return fmt::format("http://{}:{}", s.host, s.port);
}

void passthrough_reply(web::Response& res, const std::expected<json, passthrough::Failure>& got) {
  if (got) return reply_json(res, *got);
  reply_json(res, error_json(got.error().message, "server_error"), got.error().status);
}

void completions_handle(const web::Request& req, web::Response& res) {
  auto body = body::read_json_request(req, res);
  if (!body) return refusal_as_error(res, false);
  auto rewritten = passthrough::rewrite_completion(std::move(*body));
  if (!rewritten)
    return reply_json(res, error_json(rewritten.error(), "invalid_request_error"), 400);
  passthrough_reply(
      res, passthrough::forward("completions", base_url() + "/v1/chat/completions", *rewritten));
}

void embeddings_handle(const web::Request& req, web::Response& res) {
  auto body = body::read_json_request(req, res);
  if (!body) return refusal_as_error(res, false);
  if (auto refusal = passthrough::validate(*body))
    return reply_json(res, error_json(*refusal, "invalid_request_error"), 400);
  passthrough_reply(res, passthrough::forward("embeddings", base_url() + "/v1/embeddings", *body));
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

std::expected<json, Failure> forward(std::string_view what, const std::string& url,
                                     const json& body) {
  // The upstream could not be asked, or gave no answer to pass on: a gateway's failure.
  const auto bad_gateway = [](std::string message) {
    return std::unexpected(Failure{502, std::move(message)});
  };
  vesk::http::ClientOptions options;
  // The upstream is the local server: no proxy stands between.
  options.proxy_from_environment = false;
  auto client = vesk::http::Client::create(std::move(options));
  if (!client)
    return bad_gateway(
        fmt::format("{} upstream unreachable at {}: {}", what, url, client.error().display()));
  vesk::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto got = client->fetch(request);
  if (!got)
    return bad_gateway(
        fmt::format("{} upstream unreachable at {}: {}", what, url, got.error().display()));
  // The upstream's reply is read as any request is: nesting past the bound is no reply.
  if (auto deep = body::too_deep(got->body))
    return bad_gateway(fmt::format("{} upstream returned non-JSON: {}", what, *deep));
  json parsed;
  try {
    parsed = json::parse(got->body);
  } catch (const json::exception& e) {
    return bad_gateway(fmt::format("{} upstream returned non-JSON: {}", what, e.what()));
  }
  const long status = got->head.status;
  // The upstream's own refusal keeps its status, so a client hears a bad request as one.
  if (status < 200 || status > 299)
    return std::unexpected(Failure{
        status >= 400 && status <= 599 ? static_cast<int>(status) : 502,
        fmt::format("{} upstream {} {}: {}", what, status, reason_phrase(status), parsed.dump())});
  return parsed;
}

}  // namespace passthrough

namespace router {

void router(web::Routes& routes) {
  routes.post("/v1/chat/completions", chat_completions);
  routes.post("/v1/completions", completions_handle);
  routes.post("/v1/responses", responses_handle);
  routes.post("/v1/messages", messages_handle);
  routes.get("/v1/models", models_list);
  routes.get(R"(/v1/models/(.+))", models_retrieve);
  routes.post("/v1/embeddings", embeddings_handle);
  http::not_allowed(routes, "/v1/chat/completions", "POST");
  http::not_allowed(routes, "/v1/completions", "POST");
  http::not_allowed(routes, "/v1/responses", "POST");
  http::not_allowed(routes, "/v1/messages", "POST");
  http::not_allowed(routes, "/v1/models", "GET");
  http::not_allowed(routes, R"(/v1/models/(.+))", "GET");
  http::not_allowed(routes, "/v1/embeddings", "POST");
}

}  // namespace router
}  // namespace vesk::serve::openai
