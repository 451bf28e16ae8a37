// Shared libraries opened at first use rather than linked: a library the program links is
// loaded, with everything it links in turn, at every start, even by runs that never call it.
#pragma once

#include <dlfcn.h>

#include <string>

namespace vesk::util::shared_lib {

// Resolves a library's functions by name into the slots of a table of function pointers.
class Resolver {
 public:
  Resolver(void* lib, const char* lib_name, std::string& why)
      : lib_(lib), lib_name_(lib_name), why_(why) {}

  // False, with the reason kept, when the library lacks `name`.
  template <class Fn>
  bool operator()(const char* name, Fn*& slot) const {
    void* sym = ::dlsym(lib_, name);
    if (sym == nullptr) {
      why_ = std::string(lib_name_) + " has no " + name;
      return false;
    }
    slot = reinterpret_cast<Fn*>(sym);
    return true;
  }

 private:
  void* lib_;
  const char* lib_name_;
  std::string& why_;
};

// A library opened and its table `Api` filled, or why that failed.
template <class Api>
struct Loaded {
  Api api{};
  bool ok = false;
  std::string why;

  // The table, or null with `why_out` (when given) saying what was missing.
  const Api* get(std::string* why_out) const {
    if (!ok && why_out != nullptr) *why_out = why;
    return ok ? &api : nullptr;
  }
};

// Opens `lib_name` (found as the dynamic loader finds any library) and lets `fill(resolve,
// table)` resolve its functions. The library is never closed: handles made from it may live
// until the process ends.
template <class Api, class Fill>
Loaded<Api> load(const char* lib_name, Fill fill) {
  Loaded<Api> out;
  void* lib = ::dlopen(lib_name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    out.why = err != nullptr ? std::string(err) : std::string("cannot open ") + lib_name;
    return out;
  }
  out.ok = fill(Resolver(lib, lib_name, out.why), out.api);
  return out;
}

}  // namespace vesk::util::shared_lib
