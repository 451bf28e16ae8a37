// Port and route probes of local model servers.
#include "vesk/provider/mlx/probes.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "vesk/provider/mlx/proc_util.h"
#include "vesk/util/net.h"
#include "vesk/util/rt/process.h"

namespace vesk::provider::mlx::backend {
namespace {

// Bounds the connection attempt only; the name lookup before it runs outside this limit.
constexpr std::chrono::milliseconds kConnectTimeout{700};

}  // namespace

// Shows only that something accepts connections on the port, not which program it is;
// health_answer tells that. The address belongs to the lookup's list, so the list is freed only
// after the connect.
bool is_server_up(const MlxSettings& settings) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 alike. The numeric-service flag below makes the lookup take the port as
  // digits, without consulting service names.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(settings.port);
  if (::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return false;
  }
  // Only the first address: a server listening on another of the host's addresses is down.
  bool up = util::net::connects_within(res->ai_addr, res->ai_addrlen, kConnectTimeout);
  ::freeaddrinfo(res);
  return up;
}

std::optional<nlohmann::json> endpoint_json(const MlxSettings& settings,
                                            std::string_view endpoint) {
  // The slash is added here, so callers pass the route without a leading one, as in "v1/models".
  return detail::curl_json(settings.base_url() + "/" + std::string(endpoint), 4);
}

bool health_json_ready(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("status");
  // The match is exact: "loading", a missing status or one that isn't a string all count as not
  // ready.
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "ready";
}

bool health_ready(const MlxSettings& settings) {
  auto v = endpoint_json(settings, "health");
  return v && health_json_ready(*v);
}

// A failed request, an unexpected shape and an empty listing all give an empty list, so callers
// can't tell them apart. Single items without a string id are skipped and don't spoil the rest.
std::vector<std::string> loaded_models(const MlxSettings& settings) {
  std::vector<std::string> ids;
  auto v = endpoint_json(settings, "v1/models");
  if (!v || !v->is_object()) return ids;
  auto data = v->find("data");
  if (data == v->end() || !data->is_array()) return ids;
  for (const nlohmann::json& item : *data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

bool model_loaded(const MlxSettings& settings) {
  for (const std::string& id : loaded_models(settings)) {
    // A prefix match, so a configured "org/m" also accepts a served "org/m-4bit".
    if (id.starts_with(settings.model)) return true;
  }
  return false;
}

HealthAnswer read_health_answer(int http_status, std::string_view body) {
  HealthAnswer a;
  // Set before any check, so that each early return still reports that something answered. A 404
  // gives answered without ours, which marks the port as held by another program.
  a.answered = true;
  a.http_status = http_status;
  if (http_status != 200) return a;
  const auto v = nlohmann::json::parse(body, nullptr, false);
  // A body that isn't JSON parses to a discarded value, which is no object either, so it leaves
  // here too.
  if (!v.is_object()) return a;
  const auto it = v.find("status");
  if (it == v.end() || !it->is_string()) return a;
  // The states the inference server reports; another server's "ok" or "healthy" is not one.
  const std::string& state = it->get_ref<const std::string&>();
  constexpr std::string_view kStates[] = {"loading",    "ready", "unloading",
                                          "not-loaded", "error", "unknown"};
  for (std::string_view known : kStates) {
    // "error" sets ours and failed, "ready" sets ours and ready, and "loading" sets ours alone.
    if (state == known) {
      a.ours = true;
      a.ready = state == "ready";
      a.failed = state == "error";
    }
  }
  return a;
}

std::optional<std::string> load_error(const MlxSettings& settings) {
  const auto v = endpoint_json(settings, "api/v1/models");
  if (!v) return std::nullopt;
  // The first "last_error" text anywhere in the answer.
  std::optional<std::string> found;
  // A std::function, because the lambda has to call itself by name. It goes depth first, and the
  // check of `found` ends the search in all remaining branches after the first hit. A null
  // "last_error" doesn't stop it: in [{"last_error":null},{"last_error":"x"}] the result is "x".
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
    if (found) return;
    if (j.is_object()) {
      if (auto it = j.find("last_error"); it != j.end() && it->is_string() && !it->empty()) {
        found = it->get<std::string>();
        return;
      }
      for (const auto& [k, child] : j.items()) walk(child);
    } else if (j.is_array()) {
      for (const auto& child : j) walk(child);
    }
  };
  walk(*v);
  return found;
}

HealthAnswer health_answer(const MlxSettings& settings) {
  // The status code follows the body on a line of its own; curl succeeds on any HTTP answer.
  auto out = detail::output_of(
      {"curl", "-sS", "-m", "4", "-w", "\n%{http_code}", settings.base_url() + "/health"});
  if (!out) return {};
  // Searches from the end, because the body may contain line breaks of its own while the status
  // code is always last.
  const auto nl = out->rfind('\n');
  if (nl == std::string::npos) return {};
  const std::string code = out->substr(nl + 1);
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return {};
    // Builds the number digit by digit: "200" goes through 2 and 20 to 200. Anything but a digit
    // means the line isn't a status code, and the result is the default "not answered".
    status = status * 10 + (c - '0');
  }
  // curl reports 000 when no HTTP answer came.
  if (code.size() != 3 || status == 0) return {};
  return read_health_answer(status, std::string_view(*out).substr(0, nl));
}

}  // namespace vesk::provider::mlx::backend
