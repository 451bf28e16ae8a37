// Opening the HTTP server module beside the program.
#include "vesk/serve/transport.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <system_error>

namespace vesk::serve::web {

namespace fs = std::filesystem;

fs::path module_path(const fs::path& dir) { return dir / kModuleName; }

namespace {

Result<const Transport*> open_module() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fail(Error::io_message(
        fmt::format("cannot find the HTTP server module: /proc/self/exe: {}", ec.message())));
  const fs::path path = module_path(exe.parent_path());
  // Never closed: the server's threads run its code until the process ends.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return fail(Error::io_message(
        fmt::format("cannot load the HTTP server module {} (it is built beside vesk): {}",
                    path.string(), why != nullptr ? why : "unknown error")));
  }
  using Entry = const Transport* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(lib, kEntry));
  const Transport* t = entry != nullptr ? entry() : nullptr;
  if (t == nullptr || t->abi != kAbi || t->bind == nullptr)
    return fail(Error::io_message(
        fmt::format("the HTTP server module {} belongs to another build of vesk; rebuild both",
                    path.string())));
  return t;
}

}  // namespace

Result<const Transport*> transport() {
  static const Result<const Transport*> opened = open_module();
  return opened;
}

}  // namespace vesk::serve::web
