// What this run of the program lets the model do with the computer-use session: only an
// interactive session has someone to ask before the session moves to another application.
#pragma once

#include <functional>
#include <string>

namespace vesk::computer::run_scope {

// Asks the user a yes-or-no question and tells the answer. The interactive front ends install
// one; a non-interactive run has none, so nothing that needs the user's word happens in it.
using Asker = std::function<bool(const std::string& question)>;
void set_asker(Asker asker);
// Null in a non-interactive run.
const Asker* asker();

}  // namespace vesk::computer::run_scope
