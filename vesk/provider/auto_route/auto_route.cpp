// The routing provider and its failover.
#include "vesk/provider/auto_route/auto_route.h"

#include <fmt/format.h>

#include "vesk/provider/auto_route/selvo.h"
#include "vesk/provider/sampling.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/util/env_lock.h"

namespace vesk::provider::auto_route {
namespace {

// A stream that yields `first` and then whatever `rest` brings, untouched. The forwarding task
// ends as soon as either side is gone, so a dropped answer still cancels the vendor's stream.
EventStream prepend(EventItem first, EventStream rest) {
  // `first` is queued before the task exists, so the reader gets it ahead of anything taken from
  // `rest`.
  auto [tx, rx] = rt::channel<EventItem>(kStreamCapacity);
  (void)tx.try_send(std::move(first));
  struct Ends {
    EventSender tx;
    EventStream rest;
  };
  // The task runner takes copyable callables; the channel ends are not.
  auto ends = std::make_shared<Ends>(Ends{std::move(tx), std::move(rest)});
  stream_abort::spawn([ends](std::stop_token stop) {
    for (;;) {
      // The wait is cut into 200 ms slices. A silent vendor would otherwise hold the task here,
      // and a reader that has gone away would not be noticed until the next item.
      auto item = ends->rest.recv_for(std::chrono::milliseconds(200), stop);
      if (!item) {
        if (item.error() == rt::RecvError::Timeout && !ends->tx.is_closed()) continue;
        break;
      }
      if (!ends->tx.send(std::move(*item), stop)) break;
    }
    // Both ends go now, not with the last copy of the task: the reader sees the end at once.
    ends->tx = EventSender();
    ends->rest = EventStream();
  });
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(rx);
}

}  // namespace

Result<std::unique_ptr<AutoRouteProvider>> AutoRouteProvider::create(bool next) {
  auto route = env_cache::route_and_build(next);
  if (!route) return fail(std::move(route.error()));
  return std::make_unique<AutoRouteProvider>(std::move(route->label), std::move(route->delegate));
}

Result<std::unique_ptr<AutoRouteProvider>> AutoRouteProvider::new_live(bool next) {
  auto route = env_cache::route_and_build_live(next);
  if (!route) return fail(std::move(route.error()));
  return std::make_unique<AutoRouteProvider>(std::move(route->label), std::move(route->delegate));
}

Result<std::pair<std::unique_ptr<AutoRouteProvider>, std::string>>
AutoRouteProvider::new_live_with_output(bool next) {
  auto route = env_cache::route_and_build_live_with_output(next);
  if (!route) return fail(std::move(route.error()));
  auto p = std::make_unique<AutoRouteProvider>(std::move(route->label), std::move(route->delegate));
  return std::pair{std::move(p), std::move(route->output)};
}

// `label` must name the provider behind `delegate`: it is what gets reported as limited when that
// delegate is refused. An empty `reroute` is replaced by a run of the helper for its next
// provider.
AutoRouteProvider::AutoRouteProvider(std::string label, std::unique_ptr<Provider> delegate,
                                     Reroute reroute)
    : delegate_(std::make_shared<Guarded<std::unique_ptr<Provider>>>()),
      active_id_(std::make_shared<Guarded<std::string>>()),
      reroute_(std::move(reroute)) {
  delegate_->value = std::move(delegate);
  active_id_->value = std::move(label);
  if (!reroute_) reroute_ = [] { return env_cache::route_and_build(true); };
}

std::string AutoRouteProvider::effective_provider_id() const {
  // Never waits: if another thread holds the label at this moment, the answer is the generic
  // "auto-route" instead of the delegate's id.
  std::unique_lock lock(active_id_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::string(kProviderName);
  return active_id_->value;
}

std::string_view AutoRouteProvider::model() const {
  std::string m;
  {
    // The delegate's mutex is held while a request is being started, so a caller that finds it
    // taken gets ANTHROPIC_MODEL or "auto-routed" instead of waiting. The name is copied because
    // the delegate may be replaced once the lock is gone.
    std::unique_lock lock(delegate_->mutex, std::try_to_lock);
    if (lock.owns_lock()) m = std::string(delegate_->value->model());
  }
  if (m.empty()) m = util::env::get("ANTHROPIC_MODEL").value_or(std::string(kFallbackModel));
  std::lock_guard lock(models_mutex_);
  // Set elements keep their address as others are added, and a name seen before yields the stored
  // copy, so repeated calls don't grow the set.
  return *models_.insert(std::move(m)).first;
}

void AutoRouteProvider::set_model(std::string model) {
  std::unique_lock lock(delegate_->mutex, std::try_to_lock);
  if (lock.owns_lock()) delegate_->value->set_model(std::move(model));
}

bool AutoRouteProvider::supports_images() const { return catalog_supports_images(model()); }

Result<EventStream> AutoRouteProvider::stream(std::string_view system,
                                              std::span<const ApiMessage> messages,
                                              std::span<const ToolDef> tools,
                                              std::optional<std::string_view> session_id,
                                              std::optional<std::uint32_t> max_tokens) const {
  return stream_with_fallback(system, messages, tools, session_id, max_tokens);
}

Result<EventStream> AutoRouteProvider::stream_with_fallback(
    std::string_view system, std::span<const ApiMessage> messages, std::span<const ToolDef> tools,
    std::optional<std::string_view> session_id, std::optional<std::uint32_t> max_tokens) const {
  // The loop has no bound of its own; `on_rate_limit` ends it by failing at attempt 2. The same
  // arguments are sent again each time, so the spans must stay valid until this returns.
  for (int attempt = 0;; ++attempt) {
    Result<EventStream> started = [&] {
      // The lock covers only the start of the request. It must be free again before
      // `on_rate_limit`, which takes the same non-recursive mutex to swap the delegate.
      std::lock_guard lock(delegate_->mutex);
      return delegate_->value->stream(system, messages, tools, session_id, max_tokens);
    }();
    if (!started) {
      if (!selvo::is_rate_limit(started.error())) return started;
      if (auto retry = on_rate_limit(attempt, started.error()); !retry) return started;
      continue;
    }
    // The clients report a refused request (a 429 among them) as the stream's first item, so
    // that item decides whether this attempt was rate-limited.
    auto first = started->recv();
    if (!first) return std::move(*started);  // ended without an item
    // The item was consumed to look at it, so it is put back in front. From here on a later rate
    // limit goes to the reader as an ordinary item, since part of the answer may already have been
    // shown.
    if (*first || !selvo::is_rate_limit(first->error()))
      return prepend(std::move(*first), std::move(*started));
    if (auto retry = on_rate_limit(attempt, first->error()); !retry)
      return prepend(std::move(*first), std::move(*started));
  }
}

Result<void> AutoRouteProvider::on_rate_limit(int attempt, const Error& error) const {
  const bool last = attempt >= kAttempts - 1;
  std::string label;
  {
    // Copied so that the lock is not held while the helper is told.
    std::lock_guard lock(active_id_->mutex);
    label = active_id_->value;
  }
  route_log::route_log(fmt::format("auto-route: {} rate-limited, switching...", label));
  selvo::mark_provider_limited(label);
  // Checked after the marking, so with three attempts the third provider is reported too, but no
  // route is fetched that nobody would use.
  if (last) return fail(error);
  auto route = reroute_();
  // The caller gets the rate limit itself, not the reason the rerouting failed, and the old label
  // and delegate stay in place.
  if (!route) return fail(error);
  route_log::route_log(fmt::format("auto-route: switched to {}", route->label));
  {
    std::lock_guard lock(active_id_->mutex);
    active_id_->value = std::move(route->label);
  }
  // Declared outside the locked block so that the replaced client is destroyed after the mutex is
  // released.
  std::unique_ptr<Provider> old;
  {
    std::lock_guard lock(delegate_->mutex);
    old = std::exchange(delegate_->value, std::move(route->delegate));
  }
  return {};
}

}  // namespace vesk::provider::auto_route
