// A stand-in for the machine's local model runtimes, for tests: answers what it is told and
// counts how often it was asked.
#pragma once

#include <optional>
#include <string>

#include "vesk/provider/mlx/local_stack.h"

namespace vesk::provider::mlx {

class FakeLocalStack final : public LocalStack {
 public:
  std::optional<DetectedStack> stack;
  std::optional<std::string> model;
  int probes = 0;
  int discoveries = 0;

  std::optional<DetectedStack> probe() override {
    ++probes;
    return stack;
  }
  std::optional<std::string> discover_default_model_id() override {
    ++discoveries;
    return model;
  }
};

}  // namespace vesk::provider::mlx
