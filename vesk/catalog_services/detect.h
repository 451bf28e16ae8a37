// Model detection (one small request per remote model, the local servers' listings for local
// ones) and the per-model verdicts kept in `~/.vesk/detected.yaml`.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/catalog_services/env.h"
#include "vesk/model_files/types/entry.h"

namespace vesk::model_catalog::detect {

using Verdict = std::pair<std::string, bool>;
using VerdictMap = std::map<std::string, bool>;

// One element per tested entry, in entry order: no verdict (a local model nobody serves) or
// (model id, answered). "Ollama", "Auto-Route" and the "__detect__" entry are skipped. Remote
// tests are in flight together; nothing is written.
std::vector<std::optional<Verdict>> detect_all(const std::vector<ModelEntry>& entries);

namespace tester {
namespace auth {
// `BASE_URL`, else `<PROVIDER>_BASE_URL` (lower-cased, dots dropped, spaces to "_", upper-cased).
// Non-empty values of `overlay` stand in front of the environment's, as after loading a file.
std::optional<std::string> base_url(std::string_view provider, const env::VarMap& overlay = {});
// The first of the provider's key variables that is set, even when empty; else empty.
std::string api_key(std::string_view provider, const env::VarMap& overlay = {});
}  // namespace auth
namespace local {
// No key variables are known for the provider.
bool is_local_provider(std::string_view provider);
bool test_local(std::string_view model_id);
}  // namespace local
using local::is_local_provider;
namespace ping {
// One POST of a one-token chat to `{base}/chat/completions`; a 2xx within 8 seconds.
bool ping_model(const std::string& base, const std::string& key, const std::string& model_id);
}  // namespace ping
namespace remote {
// The provider's own file is read into a map: the environment is neither read for another
// provider's values nor changed.
bool test_remote(std::string_view provider, std::string_view model_id);
}  // namespace remote
namespace test_model_with_folder {
std::optional<bool> test_model_with_folder(std::string_view provider, std::string_view model_id,
                                           const std::optional<std::string>& path);
}  // namespace test_model_with_folder
}  // namespace tester

namespace disk::exists {
bool exists_on_disk(std::string_view model_id, const std::optional<std::string>& path);
}  // namespace disk::exists

namespace cache {
namespace io {
std::filesystem::path detect_file();
// Any failure (missing, unreadable, not a mapping of booleans) gives an empty map.
VerdictMap load_detected();
// Replaces the file through a temporary one; errors are dropped.
void save_detected(const VerdictMap& map);
}  // namespace io
namespace store {
VerdictMap get_or_load();
VerdictMap load_map();
void set_detected(std::string_view model_id, bool verdict);
void save_map(const VerdictMap& map);
std::optional<bool> is_detected(std::string_view model_id);
// Forgets the cached map so the next use reads the file again (tests switch HOME).
void reset();
}  // namespace store
}  // namespace cache

}  // namespace vesk::model_catalog::detect
