// Property-list keys through libplist, which reads both the XML and the binary form. The
// library is opened the first time a property list is read, not at every start of the program.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "vesk/re/project/identity.h"
#include "vesk/re/run.h"
#include "vesk/util/shared_lib.h"
#include "vesk/util/utf8.h"

namespace vesk::re::project::plist {
namespace {

struct Api {
  decltype(&plist_from_memory) from_memory;
  decltype(&plist_free) free;
  decltype(&plist_get_node_type) get_node_type;
  decltype(&plist_dict_get_item) dict_get_item;
  decltype(&plist_get_string_val) get_string_val;
};

const Api* api() {
  static const auto loaded = util::shared_lib::load<Api>(
      "libplist-2.0.so.3", [](const util::shared_lib::Resolver& r, Api& a) {
        return r("plist_from_memory", a.from_memory) && r("plist_free", a.free) &&
               r("plist_get_node_type", a.get_node_type) &&
               r("plist_dict_get_item", a.dict_get_item) &&
               r("plist_get_string_val", a.get_string_val);
      });
  return loaded.get(nullptr);
}

}  // namespace

std::optional<std::string> read_key(const std::filesystem::path& path, std::string_view key) {
  // Without the library no key can be read, as from a file that is not a property list.
  const Api* pl = api();
  if (pl == nullptr) return std::nullopt;
  auto data = read_binary::read_binary(path);
  if (!data || data->empty() || data->size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;

  plist_t root = nullptr;
  pl->from_memory(reinterpret_cast<const char*>(data->data()),
                  static_cast<std::uint32_t>(data->size()), &root);
  if (root == nullptr) return std::nullopt;
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, pl->free);
  if (pl->get_node_type(root) != PLIST_DICT) return std::nullopt;

  const std::string key_text(key);
  plist_t node = pl->dict_get_item(root, key_text.c_str());
  if (node == nullptr || pl->get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* raw = nullptr;
  pl->get_string_val(node, &raw);
  if (raw == nullptr) return std::nullopt;
  const std::string value = util::to_utf8_lossy(raw);
  std::free(raw);
  std::string trimmed(util::trim_white_space(value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace vesk::re::project::plist
