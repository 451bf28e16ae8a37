// A persister over groups held in memory, for the streamed forwards' tests: it records every
// load, from whichever thread it comes, and can be told to fail one group.
#pragma once

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/group_keys.h"
#include "win-tarvo-server/stream/persister.h"

namespace quon::stream_test {

class MemoryPersister : public ModelPersister {
 public:
  MemoryPersister(const WeightMap& weights, const LayerLayout& layout) {
    for (const auto& [name, a] : weights) {
      groups[layer_group_key(name, layout)].insert_or_assign(name, a);
    }
  }
  WeightMap load_layer(const std::string& group) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      loads_.push_back(group);
    }
    if (group == fail_on) throw std::runtime_error("cannot read " + group);
    auto it = groups.find(group);
    if (it == groups.end()) throw std::runtime_error("no group " + group);
    return it->second;
  }
  bool split_exists(const std::string& group) override { return groups.count(group) != 0; }
  // The loads since the last call.
  std::vector<std::string> take_loads() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(loads_, {});
  }

  std::map<std::string, WeightMap> groups;
  std::string fail_on;

 private:
  std::mutex mu_;
  std::vector<std::string> loads_;
};

}  // namespace quon::stream_test
