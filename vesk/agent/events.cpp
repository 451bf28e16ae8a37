/*
 * Appends lines to one agent's events file through a handle that can be moved. The mutex, the
 * stream and its buffer sit together on the heap, so a move passes on one pointer and their
 * addresses stay put. Writing and closing take the same mutex, and a line offered after the close
 * gets EBADF.
 */
#include "vesk/agent/events.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vesk/agent/store.h"

namespace vesk::agent::events {
namespace fs = std::filesystem;

Result<AgentEvents> AgentEvents::open(const std::string& id) {
  const fs::path path = store::events_path(id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::io(ec));
  auto state = std::make_unique<State>();
  state->file = std::fopen(path.c_str(), "ae");
  if (state->file == nullptr) return fail(Error::io(errno));
  // Has to come before the first write, and the buffer must last as long as the stream uses it,
  // which is why it is part of State.
  std::setvbuf(state->file, state->buffer, _IOFBF, sizeof state->buffer);
  return AgentEvents(std::move(state));
}

AgentEvents::~AgentEvents() { close(); }

void AgentEvents::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->file != nullptr) std::fclose(state_->file);
  state_->file = nullptr;
}

Result<void> AgentEvents::append_line(std::string_view line) {
  if (!state_) return fail(Error::io(EBADF));
  std::lock_guard lock(state_->mutex);
  if (state_->file == nullptr) return fail(Error::io(EBADF));
  if (std::fwrite(line.data(), 1, line.size(), state_->file) != line.size() ||
      std::fputc('\n', state_->file) == EOF || std::fflush(state_->file) != 0) {
    return fail(Error::io(errno != 0 ? errno : EIO));
  }
  return {};
}

}  // namespace vesk::agent::events
