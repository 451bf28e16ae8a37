// curl as a child process: its standard output is kept, its standard error dropped.
#include "vesk/switch_commands/curl.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "vesk/util/rt/process.h"

namespace vesk::app::switch_commands {

std::optional<CurlResult> run_curl(const std::vector<std::string>& args) {
  rt::Command cmd;
  cmd.argv.push_back("curl");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // curl's own -m bounds the exchange; this only guards against a curl that hangs past it.
  cmd.timeout = std::chrono::seconds(30);
  auto ran = rt::run(cmd);
  if (!ran) return std::nullopt;
  CurlResult result;
  result.exit_code = ran->status.code.value_or(-1);
  result.out = std::move(ran->out);
  return result;
}

std::vector<std::string> ollama_model_names(const std::string& reply) {
  std::vector<std::string> names;
  auto doc = nlohmann::json::parse(reply, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return names;
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return names;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name != m.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace vesk::app::switch_commands
