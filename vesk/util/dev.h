// Whether this is a development run of vesk (marked in the help title, banner and status bar).
#pragma once

namespace vesk::util {

// True when VESK_DEV is exactly "1" or the running executable's file name contains "vesk-dev".
bool is_dev();

}  // namespace vesk::util
