// Storage of the shared architecture flags.
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon {

bool& arch_train_moe_flag() {
  static bool flag = false;
  return flag;
}

}  // namespace quon
