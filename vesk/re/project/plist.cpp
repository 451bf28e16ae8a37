// Property-list keys through libplist, which reads both the XML and the binary form.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "vesk/re/project/identity.h"
#include "vesk/re/run.h"
#include "vesk/util/utf8.h"

namespace vesk::re::project::plist {

std::optional<std::string> read_key(const std::filesystem::path& path, std::string_view key) {
  auto data = read_binary::read_binary(path);
  if (!data || data->empty() || data->size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;

  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data->data()),
                    static_cast<std::uint32_t>(data->size()), &root);
  if (root == nullptr) return std::nullopt;
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

  const std::string key_text(key);
  plist_t node = plist_dict_get_item(root, key_text.c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  if (raw == nullptr) return std::nullopt;
  const std::string value = util::to_utf8_lossy(raw);
  std::free(raw);
  std::string trimmed(util::trim_white_space(value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace vesk::re::project::plist
