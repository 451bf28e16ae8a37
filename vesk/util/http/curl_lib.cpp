// Opening libcurl at first use.
#include "vesk/util/http/curl_lib.h"

#include "vesk/util/shared_lib.h"

namespace vesk::http::curl {

// Loads libcurl and fills one table of function pointers shared by all callers in the process. The
// function-local static runs the load on the first call, with concurrent first callers waiting for
// it, and keeps the outcome, so a failed load is not tried again. Each call then asks that stored
// outcome for the table, or for null and the reason.
const Api* api(std::string* why) {
  // Never closed: handles and the library's global state live until the process ends.
  static const auto loaded =
      util::shared_lib::load<Api>(kLibraryName, [](const util::shared_lib::Resolver& r, Api& a) {
        // The chain stops at the first name that does not resolve and makes the whole load fail. A
        // function added to Api needs its own entry here.
        return r("curl_global_init", a.global_init) && r("curl_easy_strerror", a.easy_strerror) &&
               r("curl_easy_init", a.easy_init) && r("curl_easy_cleanup", a.easy_cleanup) &&
               r("curl_easy_setopt", a.easy_setopt) && r("curl_easy_getinfo", a.easy_getinfo) &&
               r("curl_multi_init", a.multi_init) && r("curl_multi_cleanup", a.multi_cleanup) &&
               r("curl_multi_add_handle", a.multi_add_handle) &&
               r("curl_multi_remove_handle", a.multi_remove_handle) &&
               r("curl_multi_perform", a.multi_perform) && r("curl_multi_poll", a.multi_poll) &&
               r("curl_multi_wakeup", a.multi_wakeup) &&
               r("curl_multi_info_read", a.multi_info_read) &&
               r("curl_multi_strerror", a.multi_strerror) &&
               r("curl_slist_append", a.slist_append) &&
               r("curl_slist_free_all", a.slist_free_all) && r("curl_url", a.url) &&
               r("curl_url_cleanup", a.url_cleanup) && r("curl_url_set", a.url_set) &&
               r("curl_url_get", a.url_get) && r("curl_free", a.free) &&
               r("curl_url_strerror", a.url_strerror);
      });
  return loaded.get(why);
}

}  // namespace vesk::http::curl
