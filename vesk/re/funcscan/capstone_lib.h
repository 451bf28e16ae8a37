// libcapstone, opened the first time a function scan decodes x86 code rather than when the
// program starts: loading it costs every start of the program over a millisecond and hundreds
// of page faults, and only `vesk re` scans.
#pragma once

#include <capstone/capstone.h>

#include <string>

namespace vesk::re::funcscan::capstone {

// The library's functions this program calls, resolved from the loaded library.
struct Api {
  decltype(&cs_open) open;
  decltype(&cs_close) close;
  decltype(&cs_option) option;
  decltype(&cs_malloc) malloc;
  decltype(&cs_free) free;
  decltype(&cs_disasm_iter) disasm_iter;
};

// The shared object opened: the run-time name of the library the headers describe.
inline constexpr const char* kLibraryName = "libcapstone.so.4";

// Opens the library and resolves every function once per process; later calls return the
// same answer. Null when that failed, with `why` (when given) saying what was missing.
const Api* api(std::string* why = nullptr);

}  // namespace vesk::re::funcscan::capstone
