// Named host operations over the server's own tensors, dispatched by name.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/host_tensor.h"

namespace quon {

// Reads the inputs, writes its results through the output pointers.
using OpFn = std::function<void(const std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs)>;

// One per process. Registration must be finished before concurrent look-ups start: the map
// itself is not locked.
class OpRegistry {
 public:
  static OpRegistry& instance();

  bool has(const std::string& name) const;
  // Replaces (and releases) any function registered under the name before.
  void reg(const std::string& name, OpFn fn);
  // Runs the named operation; an unknown name throws std::runtime_error
  // "OpRegistry: unknown op '<name>'", an empty function std::bad_function_call.
  void dispatch(const std::string& name, const std::vector<Tensor*>& inputs,
                std::vector<Tensor*>& outputs) const;

 private:
  OpRegistry() = default;
  std::unordered_map<std::string, OpFn> ops_;
};

}  // namespace quon
