// Whether an architecture can be weight-streamed and under which tensor names: architecture
// packs (small .toml files) first, then the generic *ForCausalLM rule. Also the completion and
// free-space checks of checkpoint splitting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/model/layer_layout.h"

namespace quon {

struct ArchPack {
  std::vector<std::string> architectures;
  std::string layer_prefix;
  std::string embed;
  std::string final_norm;
  std::string lm_head;
  bool tied_default = false;
  std::string path;
};

// QETA_ARCH_PACKS_DIR when set (even empty), else "arch-packs" beside the program.
std::string default_arch_packs_dir();
// Every valid pack directly in `dir`, by file path ascending; empty for a missing directory.
std::vector<ArchPack> discover_arch_packs(const std::string& dir);
// True when the file was read and names architectures and a layer prefix; `pack` is untouched
// otherwise.
bool parse_arch_pack(const std::string& path, ArchPack& pack);

LayerLayout resolve_arch_compat(const std::string& arch, bool tie_word_embeddings,
                                const std::string& packs_dir);
bool resolve_arch_from_pack(const std::string& arch, bool tie_word_embeddings,
                            const std::string& packs_dir, LayerLayout& layout);

// True when the shard and its "<shard>.done" marker both exist.
bool split_exists(const std::string& shard_path);
// Creates `split_dir` and raises std::runtime_error when its volume has less than `bytes` plus
// 64 MiB available.
void ensure_free_space(const std::string& split_dir, uint64_t bytes);

namespace archcompat {
std::vector<std::string> split_csv(const std::string& text);
bool ends_with_causal_lm(const std::string& arch);
}  // namespace archcompat

}  // namespace quon
