// The shared-server registry `~/.vesk/mlx-server.yaml`: which agent processes use the local
// model server, what the last of them registered, and whether an agent started the server or
// loaded its model. Every access holds an exclusive lock on `mlx-server.lock`; nothing here
// reports an error (an unreadable record reads as the empty one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace vesk::provider::mlx::registry {

struct State {
  std::string backend;
  std::string model;
  bool vesk_started_server = false;
  bool vesk_loaded_model = false;
  std::vector<std::int32_t> pids;  // in order of registration
  bool operator==(const State&) const = default;
};

namespace paths {
// ~/.vesk, or ".vesk" under "." without a home directory.
std::filesystem::path vesk_dir();
std::filesystem::path state_path();
std::filesystem::path lock_path();
}  // namespace paths

namespace probe {
bool exists();
std::int32_t own_pid();
// Alive, or owned by another user (which we may not signal).
bool pid_alive(std::int32_t pid);
}  // namespace probe

namespace store {
// The YAML text of the record, keys in their written order.
std::string to_yaml(const State& state);
// One YAML document; any key twice, a wrong type or a second document gives the default record.
State from_yaml(std::string_view text);
State load();
void save(const State& state);

namespace detail {
// Holds the lock file's exclusive lock for its lifetime (none when the file did not open).
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};
}  // namespace detail

template <class F>
std::invoke_result_t<F> with_lock(F&& operation) {
  detail::Lock lock;
  return std::forward<F>(operation)();
}
}  // namespace store

// Records this process as a user of the server; `started` and `loaded` only ever set the flags.
void register_process(const std::string& label, const std::string& model, bool started,
                      bool loaded);
// Removes this process (and the dead); the last one out deletes the file. Returns the record as
// it now is, with the flags as they were read.
State deregister();
// The record with the dead left out; nothing is written.
State snapshot();

}  // namespace vesk::provider::mlx::registry
