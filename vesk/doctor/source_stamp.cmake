# Writes the doctor's record of the build (full commit id, source directory) when it changed.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
file(CONFIGURE OUTPUT "${OUT}" CONTENT "// Generated at build time: what this binary was built from.
#include <string_view>

namespace vesk::doctor::checks {
std::string_view recorded_commit() { return R\"vesk(${commit})vesk\"; }
std::string_view recorded_source_dir() { return R\"vesk(${SRC})vesk\"; }
}  // namespace vesk::doctor::checks
" @ONLY)
