// The client behind the provider name "mlx": converses with a model served on this machine,
// making sure before each request that the local server is up and its model ready.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/provider/provider.h"

namespace vesk::http {
class Client;
}

namespace vesk::provider::mlx_native {

// The readiness step run before each request; the lifecycle's ensure_running by default.
using Readiness = std::function<Result<void>()>;
// The context, in tokens, of the model the local server serves, when the server tells;
// asked after the readiness step. By default the inference server's /capability.
using ContextProbe = std::function<std::optional<std::uint64_t>()>;

class MlxNativeProvider final : public Provider {
 public:
  static Result<std::unique_ptr<MlxNativeProvider>> new_with_base(std::string model,
                                                                  std::string base_url);

  std::string_view name() const override { return "mlx"; }
  std::string effective_provider_id() const override { return "mlx"; }
  std::string_view model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return true; }
  bool supports_images() const override;
  Result<EventStream> stream(std::string_view system, std::span<const ApiMessage> messages,
                             std::span<const ToolDef> tools,
                             std::optional<std::string_view> session_id,
                             std::optional<std::uint32_t> max_tokens) const override;

  const std::string& base_url() const { return base_url_; }
  // "{base without trailing slashes}/v1/chat/completions"
  std::string chat_url() const;
  void set_readiness(Readiness ready) { ready_ = std::move(ready); }
  void set_context_probe(ContextProbe probe) { context_ = std::move(probe); }

 private:
  MlxNativeProvider() = default;
  std::string model_;
  std::string base_url_;
  std::shared_ptr<http::Client> client_;
  Readiness ready_;
  ContextProbe context_;
};

// The "context" of /capability while the inference server reports "ready"; none for other
// servers, which have no such route.
std::optional<std::uint64_t> served_context();
// The message for a local server at `host_port` that stopped answering (`transport_text` is
// what the connection said); none while the port still accepts connections.
std::optional<std::string> server_gone_message(const std::string& base_url,
                                               std::string_view transport_text);

// The client as the provider factory builds it for "mlx": the served id of the configured model
// (resolved as the local backend resolves it) at the endpoint of the VESK_MLX_ variables.
Result<std::unique_ptr<Provider>> build_for_configured_model(const std::string& configured);

namespace stream::tools_json {
nlohmann::json tools_json(std::span<const ToolDef> tools);
}

}  // namespace vesk::provider::mlx_native
