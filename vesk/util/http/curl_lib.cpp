// Opening libcurl at first use.
#include "vesk/util/http/curl_lib.h"

#include <dlfcn.h>

namespace vesk::http::curl {
namespace {

struct Loaded {
  Api api{};
  bool ok = false;
  std::string why;
};

// Resolves `name` into `slot`; false (with the reason kept) when the library lacks it.
template <class Fn>
bool resolve(void* lib, const char* name, Fn*& slot, std::string& why) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    why = std::string(kLibraryName) + " has no " + name;
    return false;
  }
  slot = reinterpret_cast<Fn*>(sym);
  return true;
}

Loaded load() {
  Loaded out;
  // Never closed: handles and the library's global state live until the process ends.
  void* lib = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    out.why = err != nullptr ? std::string(err) : std::string("cannot open ") + kLibraryName;
    return out;
  }
  Api& a = out.api;
  std::string& why = out.why;
  out.ok = resolve(lib, "curl_global_init", a.global_init, why) &&
           resolve(lib, "curl_easy_strerror", a.easy_strerror, why) &&
           resolve(lib, "curl_easy_init", a.easy_init, why) &&
           resolve(lib, "curl_easy_cleanup", a.easy_cleanup, why) &&
           resolve(lib, "curl_easy_setopt", a.easy_setopt, why) &&
           resolve(lib, "curl_easy_getinfo", a.easy_getinfo, why) &&
           resolve(lib, "curl_multi_init", a.multi_init, why) &&
           resolve(lib, "curl_multi_cleanup", a.multi_cleanup, why) &&
           resolve(lib, "curl_multi_add_handle", a.multi_add_handle, why) &&
           resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle, why) &&
           resolve(lib, "curl_multi_perform", a.multi_perform, why) &&
           resolve(lib, "curl_multi_poll", a.multi_poll, why) &&
           resolve(lib, "curl_multi_wakeup", a.multi_wakeup, why) &&
           resolve(lib, "curl_multi_info_read", a.multi_info_read, why) &&
           resolve(lib, "curl_multi_strerror", a.multi_strerror, why) &&
           resolve(lib, "curl_slist_append", a.slist_append, why) &&
           resolve(lib, "curl_slist_free_all", a.slist_free_all, why) &&
           resolve(lib, "curl_url", a.url, why) &&
           resolve(lib, "curl_url_cleanup", a.url_cleanup, why) &&
           resolve(lib, "curl_url_set", a.url_set, why) &&
           resolve(lib, "curl_url_get", a.url_get, why) && resolve(lib, "curl_free", a.free, why) &&
           resolve(lib, "curl_url_strerror", a.url_strerror, why);
  return out;
}

}  // namespace

const Api* api(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok && why != nullptr) *why = loaded.why;
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace vesk::http::curl
