// The serve state's write-once cell and its event broadcast.
#include "vesk/serve/core.h"

#include <cstdio>
#include <cstdlib>

namespace vesk::serve::core {

EventRing::Subscription EventRing::subscribe() {
  std::lock_guard lock(mutex_);
  ++subscribers_;
  return Subscription(this, first_ + held_.size());
}

EventRing::Subscription::~Subscription() {
  if (!ring_) return;
  std::lock_guard lock(ring_->mutex_);
  --ring_->subscribers_;
  // Nobody left to read what is held: later readers start after it anyway.
  if (ring_->subscribers_ == 0) {
    ring_->first_ += ring_->held_.size();
    ring_->held_.clear();
  }
}

void EventRing::publish(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (subscribers_ == 0) return;
    held_.push_back(std::make_shared<const std::string>(std::move(text)));
    while (held_.size() > capacity_) {
      held_.pop_front();
      ++first_;
    }
  }
  ready_.notify_all();
}

std::size_t EventRing::subscribers() const {
  std::lock_guard lock(mutex_);
  return subscribers_;
}

std::optional<std::shared_ptr<const std::string>> EventRing::Subscription::recv_for(
    std::chrono::milliseconds timeout, std::stop_token stop) {
  EventRing& r = *ring_;
  std::unique_lock lock(r.mutex_);
  const auto has_next = [&] { return next_ < r.first_ + r.held_.size(); };
  if (!r.ready_.wait_for(lock, stop, timeout, has_next)) return std::nullopt;
  // Fallen behind what the ring still holds: go on with the oldest it has.
  if (next_ < r.first_) next_ = r.first_;
  return r.held_[next_++ - r.first_];
}

namespace {

std::once_flag g_once;
ServeCore* g_core = nullptr;

}  // namespace

void init(config::LoadedConfig loaded) {
  auto fresh = std::make_unique<ServeCore>(std::move(loaded));
  std::call_once(g_once, [&] { g_core = fresh.release(); });
}

ServeCore& core() {
  if (g_core == nullptr) {
    std::fputs("serve core not initialized\n", stderr);
    std::abort();
  }
  return *g_core;
}

void emit(const std::string& request_id, const std::string& type, nlohmann::json data) {
  // The object type keeps its keys sorted, which is the order the event is written in.
  nlohmann::json event = nlohmann::json::object();
  event["request_id"] = request_id;
  event["type"] = type;
  event["data"] = std::move(data);
  core().events.publish(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> queue_snapshot() {
  ServeCore& c = core();
  std::lock_guard lock(c.queue_mutex);
  return c.queue;
}

std::uint64_t turn_count() {
  ServeCore& c = core();
  std::lock_guard lock(c.turns_mutex);
  return c.turns.size();
}

}  // namespace vesk::serve::core
