// The stream-abort registry: a global list of handles, the current agent turn key and the
// per-key lists, each behind its own mutex; cancelling happens after the locks are released.
#include "vesk/provider/stream_abort.h"

#include <map>
#include <mutex>
#include <vector>

namespace vesk::provider::stream_abort {
namespace {

struct Registry {
  std::mutex global_mutex;
  std::vector<rt::AbortHandle> global;
  std::mutex key_mutex;
  std::optional<std::string> current_key;
  std::mutex map_mutex;
  std::map<std::string, std::vector<rt::AbortHandle>> by_key;
};

// Never destroyed: detached tasks (background sub-agents) may still start streams while the
// process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

thread_local ThreadStreams* t_streams = nullptr;

}  // namespace

ThreadStreams::ThreadStreams() : previous_(t_streams) { t_streams = this; }
ThreadStreams::~ThreadStreams() { t_streams = previous_; }

void ThreadStreams::abort_all() {
  std::vector<rt::AbortHandle> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(handles_);
  }
  for (const auto& h : taken) h.abort();
}

void register_handle(const rt::AbortHandle& handle) {
  Registry& r = registry();
  if (t_streams) {
    std::lock_guard lock(t_streams->mutex_);
    std::erase_if(t_streams->handles_, [](const rt::AbortHandle& h) { return h.is_finished(); });
    t_streams->handles_.push_back(handle);
  }
  {
    // Lock order: current key, then the per-key map.
    std::lock_guard key_lock(r.key_mutex);
    if (r.current_key) {
      std::lock_guard map_lock(r.map_mutex);
      r.by_key[*r.current_key].push_back(handle);
    }
  }
  std::lock_guard lock(r.global_mutex);
  // Handles of finished tasks would only pile up between interrupts.
  std::erase_if(r.global, [](const rt::AbortHandle& h) { return h.is_finished(); });
  r.global.push_back(handle);
}

void spawn(std::function<void(std::stop_token)> task) {
  auto handle = rt::spawn([task = std::move(task)](std::stop_token stop) { task(stop); });
  register_handle(handle.abort_handle());
  handle.detach();
}

void abort() {
  std::vector<rt::AbortHandle> taken;
  {
    std::lock_guard lock(registry().global_mutex);
    taken.swap(registry().global);
  }
  for (const auto& h : taken) h.abort();
}

void begin_key(const std::string& key) {
  Registry& r = registry();
  std::vector<rt::AbortHandle> dropped;
  {
    std::lock_guard key_lock(r.key_mutex);
    r.current_key = key;
  }
  // The key lock is released first: only the filing side holds both.
  std::lock_guard map_lock(r.map_mutex);
  dropped.swap(r.by_key[key]);
}

void end_key() {
  std::lock_guard key_lock(registry().key_mutex);
  registry().current_key.reset();
}

void abort_key(const std::string& key) {
  std::vector<rt::AbortHandle> taken;
  {
    std::lock_guard map_lock(registry().map_mutex);
    auto it = registry().by_key.find(key);
    if (it == registry().by_key.end()) return;
    taken = std::move(it->second);
    registry().by_key.erase(it);
  }
  for (const auto& h : taken) h.abort();
}

std::size_t global_count() {
  std::lock_guard lock(registry().global_mutex);
  return registry().global.size();
}

}  // namespace vesk::provider::stream_abort
