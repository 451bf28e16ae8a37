// Outside-program helpers of the local backend.
#include "vesk/provider/mlx/proc_util.h"

#include <chrono>

#include "vesk/util/rt/process.h"

namespace vesk::provider::mlx::detail {
namespace {

using namespace std::chrono_literals;

// A runtime's tool that hangs (a daemon it waits for, a licence prompt) must not hold the agent
// forever; every answer these checks need comes back well within this.
constexpr auto kCommandLimit = 10s;

}  // namespace

bool exits_zero(std::vector<std::string> argv) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  cmd.timeout = kCommandLimit;
  auto out = rt::run(cmd);
  return out && !out->timed_out && out->status.success();
}

std::optional<std::string> output_of(std::vector<std::string> argv) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  cmd.err = rt::Stdio::Null;
  cmd.timeout = kCommandLimit;
  auto out = rt::run(cmd);
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  return std::move(out->out);
}

std::optional<nlohmann::json> curl_json(const std::string& url, int secs) {
  auto body = output_of({"curl", "-sS", "-m", std::to_string(secs), url});
  if (!body) return std::nullopt;
  auto v = nlohmann::json::parse(*body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace vesk::provider::mlx::detail
