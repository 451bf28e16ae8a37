// A scope in which the CPU device and its default stream are the framework's defaults; the
// previous defaults come back however the scope is left.
#pragma once

#include "win-tarvo-server/foundation/mx.h"

namespace quon::qwen35moe::detail {

class CpuDefaults {
 public:
  CpuDefaults() : device_(mx::default_device()), stream_(mx::default_stream(device_)) {
    const mx::Device cpu(mx::Device::cpu, 0);
    mx::set_default_device(cpu);
    mx::set_default_stream(mx::default_stream(cpu));
  }
  ~CpuDefaults() {
    mx::set_default_device(device_);
    mx::set_default_stream(stream_);
  }
  CpuDefaults(const CpuDefaults&) = delete;
  CpuDefaults& operator=(const CpuDefaults&) = delete;

 private:
  mx::Device device_;
  mx::Stream stream_;
};

}  // namespace quon::qwen35moe::detail
