// Streaming window of a checkpoint.
#include "win-tarvo-server/stream/stream_window.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon {

namespace {

// Computes the byte size of a streaming window and refuses checkpoints that cannot stream.
// stream_window_bytes checks the architecture first, then opens the checkpoint, finds its largest
// group and hands over to stream_window_over, which checks the inventory and does the arithmetic.
// The installed architecture check is process-wide state, guarded by this mutex.
std::mutex g_check_mu;
ArchStreamCheck g_check;

}  // namespace

void set_arch_stream_check(ArchStreamCheck check) {
  std::lock_guard<std::mutex> lock(g_check_mu);
  g_check = std::move(check);
}

bool arch_has_stream_forward(const std::string& arch) {
  ArchStreamCheck check;
  {
    std::lock_guard<std::mutex> lock(g_check_mu);
    // Copied so the callback runs without the lock; it may then call set_arch_stream_check itself
    // without deadlocking.
    check = g_check;
  }
  return check && check(arch);
}

uint64_t stream_window_over(const LayerLayout& layout, const ModelConfig& config,
                            const std::function<bool(const std::string& group)>& has_group,
                            uint64_t largest_group) {
  if (!has_group("embed") || !has_group("norm") || (!layout.tied && !has_group("head"))) {
    throw std::runtime_error("checkpoint lacks embedding, norm or output-head group");
  }
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    if (!has_group("layer." + std::to_string(i))) {
      throw std::runtime_error("checkpoint missing decoder layer " + std::to_string(i));
    }
  }
  // Extended precision from signed inputs: a negative configuration value makes the window
  // come out at or below zero and is refused below instead of wrapping.
  using F = long double;
  const F D = static_cast<F>(largest_group);
  const F L = config.num_hidden_layers;
  const F E = config.linear_num_key_heads;
  const F B = config.linear_key_head_dim;
  const F A = config.linear_num_value_heads;
  const F C = config.linear_value_head_dim;
  const F Fk = config.linear_conv_kernel_dim;
  // With 48 layers, heads and sizes 16, 128, 32, 128, kernel 4 and a largest group of 1000000000,
  // the terms are 2000000000 + 6291456 + 100663296 = 2106954752.
  const F window = 2 * D + 4 * L * Fk * (2 * E * B + A * C) + 4 * L * A * B * C;
  // Written as a negated comparison so that NaN is refused too. The upper bound matters because
  // converting an out-of-range float to an integer is undefined.
  if (!(window > 0) || window >= static_cast<F>(18446744073709551615.0L)) {
    throw std::runtime_error("invalid streaming window size");
  }
  return static_cast<uint64_t>(window);
}

uint64_t stream_window_bytes(const std::string& model_dir, const ModelConfig& config) {
  const LayerLayout layout =
      resolve_arch_compat(config.arch, config.tie_word_embeddings, default_arch_packs_dir());
  if (!layout.streamable || !arch_has_stream_forward(config.arch)) {
    throw std::runtime_error(
        "bounded startup requires an explicit architecture streaming implementation");
  }
  IndexedCheckpointPersister persister(model_dir, layout);
  uint64_t largest = 0;
  // Stays 0 when there are no groups.
  for (const auto& [group, bytes] : persister.group_bytes()) largest = std::max(largest, bytes);
  return stream_window_over(
      layout, config, [&](const std::string& group) { return persister.split_exists(group); },
      largest);
}

}  // namespace quon
