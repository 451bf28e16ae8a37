// Evaluation and size of a streamed weight group.
#include "win-tarvo-server/arch/stream_groups.h"

#include <vector>

namespace quon {

void materialize(const WeightMap& weights) {
  std::vector<mx::array> all;
  all.reserve(weights.size());
  for (const auto& [name, a] : weights) all.push_back(a);
  if (all.empty()) return;
  // Put back on every way out, a failed evaluation included.
  struct DefaultsBack {
    mx::Device device = mx::default_device();
    mx::Stream stream = mx::default_stream(mx::default_device());
    ~DefaultsBack() {
      mx::set_default_device(device);
      mx::set_default_stream(stream);
    }
  } back;
  const mx::Device cpu(mx::Device::cpu, 0);
  mx::set_default_device(cpu);
  mx::set_default_stream(mx::default_stream(cpu));
  mx::eval(all);
}

uint64_t wm_nbytes(const WeightMap& weights) {
  uint64_t total = 0;
  for (const auto& [name, a] : weights) total += static_cast<uint64_t>(a.size()) * a.itemsize();
  return total;
}

}  // namespace quon
