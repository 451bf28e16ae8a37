// The source from which a streamed forward pass loads its weight groups ("embed", "layer.<n>",
// "norm", "head", "other"), one group at a time.
#pragma once

#include <string>

#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

class ModelPersister {
 public:
  virtual ~ModelPersister() = default;
  // The group's tensors under their checkpoint names. Non-const: a caching persister updates
  // its cache while loading.
  virtual WeightMap load_layer(const std::string& group) = 0;
  // Whether the source holds the group.
  virtual bool split_exists(const std::string& group) = 0;
};

}  // namespace quon
