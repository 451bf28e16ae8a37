// Storage of the shared architecture flags.
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon {

// A function-local static is initialised on first call, so even another unit's static initialiser
// can use it.
bool& arch_reset_flag() {
  static bool flag = false;
  return flag;
}

bool& arch_all_logits_flag() {
  static bool flag = false;
  return flag;
}

int32_t& arch_draft_exit_layer() {
  // -1 means no early exit, since 0 is itself a valid layer count.
  static int32_t layer = -1;
  return layer;
}

uint64_t& arch_active_seq() {
  static uint64_t seq = 0;
  return seq;
}

bool& arch_grad_checkpoint_flag() {
  static bool flag = false;
  return flag;
}

bool& arch_train_moe_flag() {
  static bool flag = false;
  return flag;
}

bool& arch_use_draft_cache() {
  static bool flag = false;
  return flag;
}

}  // namespace quon
