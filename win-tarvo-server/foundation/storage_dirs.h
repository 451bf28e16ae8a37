// Where the server keeps data outside the model directory: one optional extended-memory root
// and a variable per kind. Resolves strings only; creates and checks nothing.
#pragma once

#include <string>

namespace quon {

// QETA_XMEM_DIR, else QETA_EXTENDED_MEMORY, else "" (a set but empty variable counts as unset).
std::string xmem_root();
// root / name, or "" when there is no root or the name is null or empty.
std::string xmem_subdir(const char* name);
// The variable's value when it counts, else xmem_subdir(subdir) when not empty, else `fallback`.
std::string xmem_resolved(const char* var, const char* subdir, const std::string& fallback);

// QETA_KV_TIER_DIR, root/kv, or the user's cache directory ($XDG_CACHE_HOME when absolute, else
// $HOME/.cache) / qeta-kv-tier; <tmp>/qeta-kv-tier-<uid> only when neither is set.
std::string xmem_kv_dir();
std::string xmem_split_root();   // QETA_SPLIT_DIR, root/split, or <tmp>
std::string xmem_cache_dir();    // QETA_CACHE_DIR, root/cache, or ""
std::string xmem_session_dir();  // QETA_SESSION_DIR, root/session, or ""

}  // namespace quon
