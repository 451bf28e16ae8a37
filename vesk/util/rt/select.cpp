// Select: subscribe to every source, re-check, sleep on one signal until something pokes it.
#include "vesk/util/rt/select.h"

#include <algorithm>

namespace vesk::rt {

// Sources are only appended, never removed, so the returned index stays valid for the life of the
// Select and also sets the source's priority.
std::size_t Select::push(Source s) {
  sources_.push_back(std::move(s));
  return sources_.size() - 1;
}

std::size_t Select::add(std::stop_token stop) { return push(std::move(stop)); }

std::size_t Select::add_deadline(Clock::time_point deadline) { return push(deadline); }

void Select::set_deadline(std::size_t index, Clock::time_point deadline) {
  // An index past the end, or one that names a channel, task or stop token, changes nothing.
  if (index < sources_.size() && std::holds_alternative<Clock::time_point>(sources_[index])) {
    sources_[index] = deadline;
  }
}

std::optional<std::size_t> Select::first_ready() const {
  // One clock reading serves the whole scan, so every deadline is judged at the same instant.
  const auto now = Clock::now();
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const Source& s = sources_[i];
    bool ready = false;
    if (auto* w = std::get_if<std::shared_ptr<detail::Waitable>>(&s)) {
      ready = !*w || (*w)->ready();  // a handle that owned nothing never becomes less ready
    } else if (auto* t = std::get_if<std::stop_token>(&s)) {
      ready = t->stop_requested();
    } else {
      ready = std::get<Clock::time_point>(s) <= now;
    }
    if (ready) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Select::poll() { return first_ready(); }

// The dereference holds because a deadline of max() never passes, so the loop in wait_until ends
// only with a ready source. With no sources added it blocks for good.
std::size_t Select::wait() { return *wait_until(Clock::time_point::max()); }

std::optional<std::size_t> Select::wait_for(std::chrono::nanoseconds timeout) {
  return wait_until(deadline_after(timeout));
}

std::optional<std::size_t> Select::wait_until(Clock::time_point deadline) {
  if (auto r = first_ready()) return r;

  // Declared before the callbacks, so it outlives them: each one keeps a pointer to it.
  detail::Signal signal;
  struct Poke {
    detail::Signal* s;
    void operator()() const { s->notify(); }
  };
  // A stop_callback can be neither copied nor moved, so the vector holds pointers to them.
  std::vector<std::unique_ptr<std::stop_callback<Poke>>> callbacks;
  std::vector<detail::Waitable*> subscribed;
  Clock::time_point wake = deadline;
  for (const Source& s : sources_) {
    if (auto* w = std::get_if<std::shared_ptr<detail::Waitable>>(&s)) {
      if (*w) {
        (*w)->subscribe(&signal);
        subscribed.push_back(w->get());
      }
    } else if (auto* t = std::get_if<std::stop_token>(&s)) {
      // If the stop was requested already, the constructor runs Poke at once on this thread, and
      // the flag it sets is seen by the next wait.
      callbacks.push_back(std::make_unique<std::stop_callback<Poke>>(*t, Poke{&signal}));
    } else {
      wake = std::min(wake, std::get<Clock::time_point>(s));
    }
  }

  std::optional<std::size_t> result;
  for (;;) {
    // Checked after subscribing, so a source that became ready in between is not missed.
    if ((result = first_ready())) break;
    // A time-out may only mean that a source's own deadline came. With a 5 s limit and a source
    // due at 40 ms, the wait fails at 40 ms, the limit has not passed, and the next scan reports
    // that source.
    if (!signal.wait_until(wake) && Clock::now() >= deadline) break;
  }
  // The waiters lists hold raw pointers to the local signal, so they must be cleared before it
  // goes out of scope.
  for (detail::Waitable* w : subscribed) w->unsubscribe(&signal);
  callbacks.clear();
  // Catches a source that became ready between the last scan and the time-out.
  if (!result) result = first_ready();
  return result;
}

}  // namespace vesk::rt
