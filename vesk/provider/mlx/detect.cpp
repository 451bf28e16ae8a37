// The detection probe over the machine's programs and loopback ports.
#include "vesk/provider/mlx/detect.h"

#include <array>
#include <filesystem>
#include <future>

#include "vesk/model_files/roots/roots.h"
#include "vesk/provider/mlx/proc_util.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::mlx::config {
namespace {

std::string models_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
}

bool non_empty_array(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_array() && !it->empty();
}

const DetectedRuntime kLmStudio{"lmstudio", std::nullopt, 1234, true};
const DetectedRuntime kOllama{"auto", std::string("ollama"), 11434, false};
const DetectedRuntime kLlamaCpp{"openai_compat", std::nullopt, 8080, false};

struct PortLabel {
  std::uint16_t port;
  const char* backend;
};
constexpr std::array<PortLabel, 4> kOpenAiPorts{
    {{1234, "lmstudio"}, {8000, "openai_compat"}, {8080, "openai_compat"}, {8765, "mlx_tarvo"}}};

// The trimmed output of `which lms`, when it printed anything.
std::optional<std::string> which_lms_path() {
  auto out = detail::output_of({"which", "lms"});
  if (!out || !util::is_valid_utf8(*out)) return std::nullopt;
  const auto b = out->find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  const auto e = out->find_last_not_of(" \t\r\n");
  return out->substr(b, e - b + 1);
}

// The LM Studio command the model-roots file records, when it names an existing file.
std::optional<std::filesystem::path> configured_lms_bin() {
  auto roots = model_catalog::roots::file();
  if (!roots.lms_bin) return std::nullopt;
  std::filesystem::path bin = model_catalog::roots::expand(*roots.lms_bin);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(bin, ec)) return std::nullopt;
  return bin;
}

// A check started on a thread of its own. Where no thread can be had it runs when asked.
template <class F>
std::future<bool> start(F check) {
  return std::async(std::launch::async | std::launch::deferred, std::move(check));
}

}  // namespace

bool command_ok(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return detail::exits_zero(std::move(argv));
}

namespace lms {

bool lms_on_path() {
  if (command_ok("lms", {"version"})) return true;
  auto bin = configured_lms_bin();
  return bin && command_ok(bin->string(), {"version"});
}

std::string which_lms() { return which_lms_path().value_or("lms"); }

}  // namespace lms

namespace detect {

bool lms_available() {
  if (command_ok("lms", {"version"}) && which_lms_path()) return true;
  auto bin = configured_lms_bin();
  return bin && command_ok(bin->string(), {"version"});
}

namespace ollama {

bool ollama_available() {
  return command_ok("ollama", {"--version"}) || command_ok("ollama", {"ps"});
}

bool ollama_has_models() {
  auto v = detail::curl_json("http://127.0.0.1:11434/api/tags", 2);
  return v && non_empty_array(*v, "models");
}

bool ollama_http_up() {
  return ollama_has_models() || openai::curl_json_has_models(models_url(11434));
}

}  // namespace ollama

namespace llama {

bool llama_cpp_on_path() {
  return command_ok("llama-server", {"--version"}) || command_ok("llama-server", {"-h"}) ||
         command_ok("llama-cpp", {"--version"});
}

}  // namespace llama

namespace openai {

bool curl_json_has_models(const std::string& url) {
  auto v = detail::curl_json(url, 2);
  return v && (non_empty_array(*v, "data") || non_empty_array(*v, "models"));
}

bool openai_models_up(std::uint16_t port) { return curl_json_has_models(models_url(port)); }

}  // namespace openai

namespace probe {
namespace openai_ports {

std::optional<DetectedRuntime> probe_openai_ports() {
  for (const PortLabel& p : kOpenAiPorts) {
    if (openai::openai_models_up(p.port)) {
      return DetectedRuntime{p.backend, std::nullopt, p.port, false};
    }
  }
  return std::nullopt;
}

}  // namespace openai_ports

namespace stack {

std::optional<DetectedRuntime> probe() {
  // Every check only asks (a program's exit status, a loopback GET) and none depends on
  // another, so they all start at once and the slowest alone sets the time. The answer is read
  // in the fixed order below, the same first hit as asking them one after another; a check
  // whose answer is not needed any more is still waited for, so nothing outlives the probe.
  auto lms_version = start([] { return command_ok("lms", {"version"}); });
  auto lms_which = start([] { return which_lms_path().has_value(); });
  auto lms_bin = start([] {
    auto bin = configured_lms_bin();
    return bin && command_ok(bin->string(), {"version"});
  });
  auto ollama_version = start([] { return command_ok("ollama", {"--version"}); });
  auto ollama_ps = start([] { return command_ok("ollama", {"ps"}); });
  auto llama_version = start([] { return command_ok("llama-server", {"--version"}); });
  auto llama_help = start([] { return command_ok("llama-server", {"-h"}); });
  auto llama_cpp = start([] { return command_ok("llama-cpp", {"--version"}); });
  std::array<std::future<bool>, kOpenAiPorts.size()> listed;
  for (std::size_t i = 0; i < kOpenAiPorts.size(); ++i) {
    listed[i] = start([port = kOpenAiPorts[i].port] { return openai::openai_models_up(port); });
  }
  auto ollama_tags = start([] { return ollama::ollama_has_models(); });
  auto ollama_listed = start([] { return openai::openai_models_up(11434); });

  if ((lms_version.get() && lms_which.get()) || lms_bin.get()) return kLmStudio;
  if (ollama_version.get() || ollama_ps.get()) return kOllama;
  if (llama_version.get() || llama_help.get() || llama_cpp.get()) return kLlamaCpp;
  // llama.cpp's server on 8080 comes before the other well-known ports; it is the same request
  // as the ports' own 8080 check, asked once.
  std::array<bool, kOpenAiPorts.size()> up{};
  for (std::size_t i = 0; i < listed.size(); ++i) up[i] = listed[i].get();
  static_assert(kOpenAiPorts[2].port == 8080);
  if (up[2]) return kLlamaCpp;
  for (std::size_t i = 0; i < kOpenAiPorts.size(); ++i) {
    if (up[i])
      return DetectedRuntime{kOpenAiPorts[i].backend, std::nullopt, kOpenAiPorts[i].port, false};
  }
  if (ollama_tags.get() || ollama_listed.get()) return kOllama;
  return std::nullopt;
}

}  // namespace stack
}  // namespace probe
}  // namespace detect
}  // namespace vesk::provider::mlx::config
