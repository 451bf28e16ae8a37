/*
 * Measures what an OpenAI-style HTTP endpoint can do and registers the adapter that does so under
 * the name "metal". probe_caps drives the work: it lists the models, then uses the first one for
 * two timed chat requests and a tool-call request, and last counts loaded instances and reads free
 * memory. Only a failed model listing fails the whole probe; the later steps turn their failures
 * into 0 or false. The requests run one after another, with total limits of 3 + 60 + 60 + 30 + 3 =
 * 156 seconds.
 */
#include "vesk/router/metal.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "vesk/util/plain_text.h"

namespace vesk::router {
namespace {
std::unique_ptr<Adapter> make_metal() { return std::make_unique<adapters::metal::MetalAdapter>(); }
}  // namespace
// A const object at namespace scope has internal linkage by default; this declaration makes the
// definition below visible to other translation units.
extern const AdapterRegistration kMetalRegistration;
const AdapterRegistration kMetalRegistration{AdapterDef{"metal", &make_metal}};
}  // namespace vesk::router

namespace vesk::router::adapters::metal {
using nlohmann::json;
using namespace std::chrono_literals;

namespace {
std::string base_of(const std::string& url) {
  std::string b = url;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

vesk::http::Request post_json(const std::string& url, const json& body) {
  vesk::http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = body.dump();
  return r;
}

// Client, transport and parse failures all end as nullopt. Unless `need_2xx` is set, an error
// status with a JSON body is still returned, so callers must check the shape of what they get.
std::optional<json> fetch_json(std::chrono::milliseconds total, const vesk::http::Request& req,
                               bool need_2xx = false) {
  auto c = http::client(total);
  if (!c) return std::nullopt;
  auto r = c->fetch(req);
  if (!r) return std::nullopt;
  if (need_2xx && (r->head.status < 200 || r->head.status > 299)) return std::nullopt;
  // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
  json v = json::parse(r->body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}
}  // namespace

// Inside this member function `probe::` still finds the namespace, because lookup before `::`
// ignores functions.
Result<Caps> MetalAdapter::probe(const Declared& d) { return probe::probe_caps(d); }

namespace http {
Result<vesk::http::Client> client(std::chrono::milliseconds total) {
  vesk::http::ClientOptions o;
  o.connect_timeout = 800ms;
  o.total_timeout = total;
  auto c = vesk::http::Client::create(o);
  if (!c) {
    return std::unexpected(
        Error::cli(fmt::format("router/metal: client build: {}", c.error().message())));
  }
  return c;
}

// Streams the reply so that latency can be taken when the head arrives, without the time for the
// body. The clock starts before the client is built, so that setup is included.
Result<std::pair<std::vector<std::string>, std::uint32_t>> probe_models(const std::string& base) {
  const auto start = std::chrono::steady_clock::now();
  auto c = client(3000ms);
  if (!c) return std::unexpected(c.error());
  const std::string url = base + "/models";
  std::uint32_t latency = 0;
  std::string body;
  vesk::http::StreamCallbacks cb;
  cb.on_head = [&](const vesk::http::ResponseHead&) {
    latency = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
    return true;
  };
  cb.on_body = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  vesk::http::Request req;
  req.url = url;
  auto r = c->stream(req, cb);
  if (!r) {
    return std::unexpected(
        Error::cli(fmt::format("router/metal: {}: {}", url, r.error().message())));
  }
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) {
    return std::unexpected(Error::cli("router/metal: models json: the body is not JSON"));
  }
  std::vector<std::string> models;
  // A JSON reply without a `data` array gives an empty list, not an error. Entries lacking a
  // string id are dropped and the rest keep their order, which matters because probe_caps tests
  // the first.
  if (v.is_object() && v.contains("data") && v["data"].is_array()) {
    for (const auto& m : v["data"]) {
      if (m.is_object() && m.contains("id") && m["id"].is_string()) {
        models.push_back(m["id"].get<std::string>());
      }
    }
  }
  return std::pair{std::move(models), latency};
}

// Returns bytes from the first MemAvailable line: "MemAvailable:   2048 kB" is cut to "2048" and
// gives 2048 × 1024 = 2097152. A missing line or an unreadable number gives 0.
std::uint64_t parse_meminfo(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.starts_with("MemAvailable:")) continue;
    // 13 is the length of "MemAvailable:".
    line.remove_prefix(13);
    line = util::trim_space(line);
    std::uint64_t mult = 1;
    if (line.ends_with("kB")) {
      mult = 1024;
      line = util::trim_space(line.substr(0, line.size() - 2));
    }
    auto n = util::parse_unsigned_decimal(line);
    return n ? *n * mult : 0;
  }
  return 0;
}

std::uint64_t free_mem_bytes() {
  std::ifstream in("/proc/meminfo");
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_meminfo(ss.str());
}
}  // namespace http

namespace calibrate {
std::string prefill_prompt() {
  std::string out;
  for (int i = 0; i < 20; ++i) out += "The quick brown fox jumps over the lazy vesk. ";
  return out;
}

// Times one whole non-streamed chat request and takes the token counts from the server's `usage`
// object. Without both counts there is no result, since no rate could be formed.
std::optional<Ping> ping(const std::string& base, const std::string& model,
                         const std::string& prompt, std::uint32_t max_tokens) {
  const json body = {{"model", model},
                     {"messages", json::array({{{"role", "user"}, {"content", prompt}}})},
                     {"max_tokens", max_tokens},
                     {"temperature", 0.0},
                     {"stream", false}};
  const auto start = std::chrono::steady_clock::now();
  auto v = fetch_json(60000ms, post_json(base + "/chat/completions", body));
  const float elapsed =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  if (!v || !v->is_object() || !v->contains("usage") || !(*v)["usage"].is_object()) {
    return std::nullopt;
  }
  const json& u = (*v)["usage"];
  auto count = [&](const char* k) -> std::optional<std::uint64_t> {
    // `u` is const, and operator[] on a const json object requires the key to exist, so this test
    // must come first.
    if (!u.contains(k)) return std::nullopt;
    const json& n = u[k];
    if (n.is_number_unsigned()) return n.get<std::uint64_t>();
    if (n.is_number_integer() && n.get<std::int64_t>() >= 0) return n.get<std::uint64_t>();
    return std::nullopt;
  };
  auto p = count("prompt_tokens");
  auto c = count("completion_tokens");
  if (!p || !c) return std::nullopt;
  return Ping{*p, *c, elapsed};
}

// Both rates divide tokens by the time of the whole request: 64 completion tokens in 2 seconds
// give 32 per second. The second request has a long prompt and asks for one token, so that prompt
// processing dominates its time. A failed ping leaves its rate at 0.
std::pair<float, float> run(const std::string& base, const std::string& model) {
  float decode = 0.0F;
  float prefill = 0.0F;
  if (auto a = ping(base, model, "Count from one to fifty, digits only.", 64)) {
    decode = static_cast<float>(a->completion_tokens) / a->elapsed_secs;
  }
  if (auto b = ping(base, model, prefill_prompt(), 1)) {
    prefill = static_cast<float>(b->prompt_tokens) / b->elapsed_secs;
  }
  return {decode, prefill};
}
}  // namespace calibrate

namespace toolprobe {
// Any non-empty `tool_calls` in the first choice counts as support; the called name and arguments
// aren't compared.
bool run(const std::string& base, const std::string& model) {
  const json body = {
      {"model", model},
      {"messages",
       json::array({{{"role", "user"},
                     {"content", "Call the get_time tool now. Do not answer in prose."}}})},
      {"tools",
       json::array({{{"type", "function"},
                     {"function",
                      {{"name", "get_time"},
                       {"description", "Returns the current time."},
                       {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}}})},
      {"max_tokens", 64},
      {"temperature", 0.0},
      {"stream", false}};
  auto v = fetch_json(30000ms, post_json(base + "/chat/completions", body));
  if (!v || !v->is_object() || !v->contains("choices")) return false;
  const json& ch = (*v)["choices"];
  if (!ch.is_array() || ch.empty() || !ch[0].is_object() || !ch[0].contains("message")) {
    return false;
  }
  const json& m = ch[0]["message"];
  return m.is_object() && m.contains("tool_calls") && m["tool_calls"].is_array() &&
         !m["tool_calls"].empty();
}
}  // namespace toolprobe

namespace slots {
std::uint32_t parse_lanes(const json& v) {
  if (!v.is_object() || !v.contains("data") || !v["data"].is_array()) return 0;
  std::uint32_t n = 0;
  for (const auto& e : v["data"]) {
    const bool has_state = e.is_object() && e.contains("state") && e["state"].is_string();
    const std::string state = has_state ? e["state"].get<std::string>() : "";
    // Tested first, so an instance list on such an entry is ignored.
    if (state == "not-loaded") continue;
    // The list takes precedence over the state: an entry marked "loaded" with an empty list adds
    // 0, and an entry without a state still counts its instances.
    if (e.is_object() && e.contains("loaded_instances") && e["loaded_instances"].is_array()) {
      n += static_cast<std::uint32_t>(e["loaded_instances"].size());
    } else if (state == "loaded") {
      n += 1;
    }
  }
  return n;
}

std::uint32_t observe(const std::string& base) {
  vesk::http::Request req;
  req.url = base + "/api/v1/models";
  // Requires a 2xx status, so the JSON body of an error reply is never counted.
  auto v = fetch_json(3000ms, req, true);
  return v ? parse_lanes(*v) : 0;
}
}  // namespace slots

namespace probe {
Result<Caps> probe_caps(const Declared& d) {
  const std::string base = base_of(d.url);
  auto listed = http::probe_models(base);
  if (!listed) return std::unexpected(listed.error());
  auto& [models, latency] = *listed;
  // Copied rather than referenced, because `models` is moved into the result further down. An
  // empty list doesn't stop the probe.
  const std::string model = models.empty() ? std::string() : models.front();
  auto [decode, prefill] = calibrate::run(base, model);
  const bool tools = toolprobe::run(base, model);
  const std::uint32_t lanes = slots::observe(base);
  Caps c;
  c.roles = d.tags;
  c.models = std::move(models);
  c.free_mem_bytes = http::free_mem_bytes();
  c.decode_tps = decode;
  c.prefill_tps = prefill;
  c.ctx_len = 0;
  c.latency_ms = latency;
  c.slots = lanes;
  c.lanes = lanes;
  c.cost_per_mtok = d.cost_per_mtok;
  c.tool_calls = tools;
  c.reachable = true;
  return c;
}
}  // namespace probe

}  // namespace vesk::router::adapters::metal
