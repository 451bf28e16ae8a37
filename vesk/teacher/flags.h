// The narration's two process-wide switches, each one atomic byte.
#pragma once

namespace vesk::teacher::flags {

bool enabled();
void set_enabled(bool on);
bool terse();
void set_terse(bool on);

}  // namespace vesk::teacher::flags
