/*
 * Maps operation names to functions in one process-wide table. Callers fill it through reg;
 * dispatch then finds the function and passes it the caller's own tensor lists by reference, so
 * results land directly in them.
 */
#include "win-tarvo-server/backend/op_registry.h"

#include <stdexcept>

namespace quon {

OpRegistry& OpRegistry::instance() {
  static OpRegistry registry;
  return registry;
}

bool OpRegistry::has(const std::string& name) const { return ops_.count(name) != 0; }

void OpRegistry::reg(const std::string& name, OpFn fn) { ops_[name] = std::move(fn); }

void OpRegistry::dispatch(const std::string& name, const std::vector<Tensor*>& inputs,
                          std::vector<Tensor*>& outputs) const {
  const auto it = ops_.find(name);
  if (it == ops_.end()) throw std::runtime_error("OpRegistry: unknown op '" + name + "'");
  it->second(inputs, outputs);
}

}  // namespace quon
