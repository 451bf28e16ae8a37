// The process environment behind one lock. glibc's setenv may move the variable array while
// another thread's getenv walks it, so every change after start-up, and every read that can run
// beside one (a provider's model, a child's environment), goes through here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::util::env {

// The variable's value; none when it is unset.
std::optional<std::string> get(const std::string& name);
// Sets the variable; false (and nothing changes) when the name or value cannot be stored (an
// empty name, a name with "=", a NUL byte).
bool set(const std::string& name, const std::string& value);
void unset(const std::string& name);
// Every "NAME=value" entry, in the environment's order.
std::vector<std::string> snapshot();

}  // namespace vesk::util::env
