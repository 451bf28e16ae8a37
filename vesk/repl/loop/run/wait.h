// The wait of the main loop and the turn driver over their sources.
#pragma once

#include <variant>

#include "vesk/repl/loop/run/run.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::repl::loop::run::wait {

struct TickDue {};
struct TurnDone {};

struct Sources {
  rt::Receiver<tui::Event>* terminal = nullptr;
  EngineEventReceiver* engine = nullptr;
  rt::Receiver<PhoneMessage>* remote = nullptr;
  event_poll::Tick* tick = nullptr;
  rt::TaskHandle<Result<void>>* turn = nullptr;
};

using Ready =
    std::variant<std::monostate, EngineEvent, TickDue, tui::Event, PhoneMessage, TurnDone, Error>;

// A uniform draw from [0, n).
std::size_t random_start(std::size_t n);

// The first ready source, starting the search at a random one. A closed channel and a terminal
// read error leave their source out for the rest of this wait. A due tick is taken.
Ready next(Sources& s);

}  // namespace vesk::repl::loop::run::wait
