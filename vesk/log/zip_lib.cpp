// Opening libzip at first use.
#include "vesk/log/zip_lib.h"

#include "vesk/util/shared_lib.h"

namespace vesk::log::zip {

// The static keeps the outcome of the first attempt, so a failed load is not tried again, and
// racing first calls load once.
const Api* api(std::string* why) {
  static const auto loaded =
      util::shared_lib::load<Api>(kLibraryName, [](const util::shared_lib::Resolver& r, Api& a) {
        // The chain stops at the first name that does not resolve. A function added to Api needs
        // its entry here too, or its pointer is never filled in.
        return r("zip_open", a.open) && r("zip_close", a.close) && r("zip_discard", a.discard) &&
               r("zip_strerror", a.strerror) &&
               r("zip_error_init_with_code", a.error_init_with_code) &&
               r("zip_error_strerror", a.error_strerror) && r("zip_error_fini", a.error_fini) &&
               r("zip_source_buffer", a.source_buffer) && r("zip_source_free", a.source_free) &&
               r("zip_file_add", a.file_add) &&
               r("zip_set_file_compression", a.set_file_compression) &&
               r("zip_file_set_mtime", a.file_set_mtime) &&
               r("zip_file_set_external_attributes", a.file_set_external_attributes);
      });
  return loaded.get(why);
}

}  // namespace vesk::log::zip
