// Fuzzes the three readers with one record family; whatever reads and writes must read back
// from our own TOML and write again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk/util/record/record.h"
#include "vesk/util/record/sample_record_test.h"

namespace {

using vesk::record::testing::Doc;

template <class T>
void check(std::string_view text, int format) {
  auto got = format == 0   ? vesk::record::read_toml<T>(text)
             : format == 1 ? vesk::record::read_yaml<T>(text)
                           : vesk::record::read_json<T>(text);
  if (!got) return;
  auto written = vesk::record::write_toml(*got);
  if (!written) return;
  auto back = vesk::record::read_toml<T>(*written);
  if (!back) std::abort();
  auto again = vesk::record::write_toml(*back);
  if (!again || *again != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  int format = data[0] % 3;
  check<Doc>(text, format);
  check<vesk::record::testing::Section>(text, format);
  check<vesk::record::testing::Roots>(text, format);
  return 0;
}
