// Opening libcapstone at first use.
#include "vesk/re/funcscan/capstone_lib.h"

#include "vesk/util/shared_lib.h"

namespace vesk::re::funcscan::capstone {

const Api* api(std::string* why) {
  static const auto loaded =
      util::shared_lib::load<Api>(kLibraryName, [](const util::shared_lib::Resolver& r, Api& a) {
        return r("cs_open", a.open) && r("cs_close", a.close) && r("cs_option", a.option) &&
               r("cs_malloc", a.malloc) && r("cs_free", a.free) &&
               r("cs_disasm_iter", a.disasm_iter);
      });
  return loaded.get(why);
}

}  // namespace vesk::re::funcscan::capstone
