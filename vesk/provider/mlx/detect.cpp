// The detection probe over the machine's programs and loopback ports.
#include "vesk/provider/mlx/detect.h"

#include <array>
#include <filesystem>

#include "vesk/model_catalog/roots/roots.h"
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

const DetectedRuntime kOllama{"auto", std::string("ollama"), 11434, false};
const DetectedRuntime kLlamaCpp{"openai_compat", std::nullopt, 8080, false};

}  // namespace

bool command_ok(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return detail::exits_zero(std::move(argv));
}

namespace lms {

bool lms_on_path() {
  if (command_ok("lms", {"version"})) return true;
  auto roots = model_catalog::roots::file();
  if (!roots.lms_bin) return false;
  std::filesystem::path bin = model_catalog::roots::expand(*roots.lms_bin);
  std::error_code ec;
  return std::filesystem::is_regular_file(bin, ec) && command_ok(bin.string(), {"version"});
}

std::string which_lms() {
  auto out = detail::output_of({"which", "lms"});
  if (out && util::is_valid_utf8(*out)) {
    const auto b = out->find_first_not_of(" \t\r\n");
    if (b != std::string::npos) {
      const auto e = out->find_last_not_of(" \t\r\n");
      return out->substr(b, e - b + 1);
    }
  }
  return "lms";
}

}  // namespace lms

namespace detect {

bool lms_available() { return lms::lms_on_path(); }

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
  struct PortLabel {
    std::uint16_t port;
    const char* backend;
  };
  constexpr std::array<PortLabel, 4> kPorts{
      {{1234, "lmstudio"}, {8000, "openai_compat"}, {8080, "openai_compat"}, {8765, "mlx_tarvo"}}};
  for (const PortLabel& p : kPorts) {
    if (openai::openai_models_up(p.port)) {
      return DetectedRuntime{p.backend, std::nullopt, p.port, false};
    }
  }
  return std::nullopt;
}

}  // namespace openai_ports

namespace stack {

std::optional<DetectedRuntime> probe() {
  if (lms_available()) return DetectedRuntime{"lmstudio", std::nullopt, 1234, true};
  if (ollama::ollama_available()) return kOllama;
  if (llama::llama_cpp_on_path()) return kLlamaCpp;
  if (openai::openai_models_up(8080)) return kLlamaCpp;
  if (auto found = openai_ports::probe_openai_ports()) return found;
  if (ollama::ollama_http_up()) return kOllama;
  return std::nullopt;
}

}  // namespace stack
}  // namespace probe
}  // namespace detect
}  // namespace vesk::provider::mlx::config
