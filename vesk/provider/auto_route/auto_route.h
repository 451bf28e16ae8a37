// The provider with the id "auto-route": every call goes to a delegate client that the routing
// helper chose, and a rate-limited or out-of-credit answer switches to the helper's next
// provider and sends the request again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "vesk/provider/auto_route/env_cache.h"
#include "vesk/provider/provider.h"

namespace vesk::provider::auto_route {

inline constexpr std::string_view kProviderName = "auto-route";
inline constexpr int kAttempts = 3;
inline constexpr std::string_view kFallbackModel = "auto-routed";

class AutoRouteProvider final : public Provider {
 public:
  // How a rate-limited route is replaced; tests put a scripted one in.
  using Reroute = std::function<Result<env_cache::Route>()>;

  // From the cached environment file, or (with next) from the helper's next provider.
  static Result<std::unique_ptr<AutoRouteProvider>> create(bool next);
  // The helper always runs first.
  static Result<std::unique_ptr<AutoRouteProvider>> new_live(bool next);
  // As new_live, with the helper's collected output for the caller to show.
  static Result<std::pair<std::unique_ptr<AutoRouteProvider>, std::string>> new_live_with_output(
      bool next);

  AutoRouteProvider(std::string label, std::unique_ptr<Provider> delegate, Reroute reroute = {});

  std::string_view name() const override { return kProviderName; }
  std::string effective_provider_id() const override;
  std::string_view model() const override;
  void set_model(std::string model) override;
  bool supports_tools() const override { return true; }
  bool supports_images() const override;
  Result<EventStream> stream(std::string_view system, std::span<const ApiMessage> messages,
                             std::span<const ToolDef> tools,
                             std::optional<std::string_view> session_id,
                             std::optional<std::uint32_t> max_tokens) const override;

  Result<EventStream> stream_with_fallback(std::string_view system,
                                           std::span<const ApiMessage> messages,
                                           std::span<const ToolDef> tools,
                                           std::optional<std::string_view> session_id,
                                           std::optional<std::uint32_t> max_tokens) const;
  // One rate limit: log, tell the helper, and switch routes unless this was the last attempt.
  // Success means "try again".
  Result<void> on_rate_limit(int attempt, const Error& error) const;

 private:
  template <class T>
  struct Guarded {
    std::mutex mutex;
    T value;
  };

  std::shared_ptr<Guarded<std::unique_ptr<Provider>>> delegate_;
  std::shared_ptr<Guarded<std::string>> active_id_;
  Reroute reroute_;
  // model() answers a view: every text it has answered stays here, so a view never dangles
  // when the delegate is replaced or renamed.
  mutable std::mutex models_mutex_;
  mutable std::set<std::string, std::less<>> models_;
};

}  // namespace vesk::provider::auto_route
