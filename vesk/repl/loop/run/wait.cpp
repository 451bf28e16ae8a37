/*
 * Waits until one of up to five sources has something to deliver and returns it as a single
 * variant. Each pass polls the sources without blocking, then blocks in a select only if the poll
 * found nothing. Waking up just starts another pass, so the result always comes from the poll and
 * not from the select.
 */
#include "vesk/repl/loop/run/wait.h"

#include "vesk/util/rt/select.h"

namespace vesk::repl::loop::run::wait {

namespace {

constexpr std::size_t kSources = 5;

template <class T>
std::optional<T> take(rt::Receiver<T>* rx, bool& out) {
  if (!rx || out) return std::nullopt;
  auto v = rx->try_recv();
  if (v) return std::move(*v);
  if (v.error() == rt::RecvError::Closed) out = true;
  return std::nullopt;
}

}  // namespace

Ready next(Sources& s) {
  // Indexed by the case numbers of the switch below, so both must keep the same order. The flags
  // are local: a closed channel is found closed again on the next call.
  bool out[kSources] = {s.terminal == nullptr, s.engine == nullptr, s.remote == nullptr,
                        s.tick == nullptr, s.turn == nullptr};
  for (;;) {
    const std::size_t start = random_start(kSources);
    // With a start of 3 the order is 3, 4, 0, 1, 2. The random start keeps a busy source from
    // always beating the others.
    for (std::size_t i = 0; i < kSources; ++i) {
      switch ((start + i) % kSources) {
        case 0:
          if (auto ev = take(s.terminal, out[0])) {
            if (std::holds_alternative<tui::ReadErrorEvent>(*ev)) {
              out[0] = true;
              // Leaves only the switch; the scan goes on with the next source.
              break;
            }
            return std::move(*ev);
          }
          break;
        case 1:
          if (auto ev = take(s.engine, out[1])) return std::move(*ev);
          break;
        case 2:
          if (auto msg = take(s.remote, out[2])) return std::move(*msg);
          break;
        case 3:
          if (!out[3] && s.tick->due(Clock::now())) {
            s.tick->take();
            return TickDue{};
          }
          break;
        case 4:
          if (!out[4] && s.turn->is_finished()) return TurnDone{};
          break;
      }
    }
    bool all_out = true;
    for (bool o : out) all_out = all_out && o;
    if (all_out) {
      return Error::io_message("all branches are disabled and there is no else branch");
    }
    rt::Select sel;
    if (!out[0]) sel.add(*s.terminal);
    if (!out[1]) sel.add(*s.engine);
    if (!out[2]) sel.add(*s.remote);
    if (!out[4]) sel.add(*s.turn);
    if (!out[3]) sel.add_deadline(s.tick->next());
    (void)sel.wait();
  }
}

}  // namespace vesk::repl::loop::run::wait
