// The adapter of local OpenAI-compatible model servers: model listing and its latency, two
// calibration generations, a tool-call test, loaded instances and the machine's free memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/router/router.h"
#include "vesk/util/http/client.h"

namespace vesk::router::adapters::metal {

class MetalAdapter final : public Adapter {
 public:
  Result<Caps> probe(const Declared& d) override;
};

namespace probe {
Result<Caps> probe_caps(const Declared& d);
}
namespace http {
// Connect time-out 800 ms, `total` for the whole exchange.
Result<vesk::http::Client> client(std::chrono::milliseconds total);
// (model ids, latency in ms), or the listing's failure.
Result<std::pair<std::vector<std::string>, std::uint32_t>> probe_models(const std::string& base);
// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
std::uint64_t free_mem_bytes();
std::uint64_t parse_meminfo(std::string_view text);
}  // namespace http
namespace calibrate {
struct Ping {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  float elapsed_secs = 0.0F;
};
std::optional<Ping> ping(const std::string& base, const std::string& model,
                         const std::string& prompt, std::uint32_t max_tokens);
// (decode tokens per second, prompt tokens per second); 0 for a ping that failed.
std::pair<float, float> run(const std::string& base, const std::string& model);
// The 46-character sentence twenty times.
std::string prefill_prompt();
}  // namespace calibrate
namespace toolprobe {
bool run(const std::string& base, const std::string& model);
}
namespace slots {
std::uint32_t observe(const std::string& base);
std::uint32_t parse_lanes(const nlohmann::json& v);
}  // namespace slots

}  // namespace vesk::router::adapters::metal
