// Conversions between host tensors and protobuf tensor messages, and the checkpoint file (one
// encoded CheckpointProto, nothing else).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/host_tensor.h"
#include "win-tarvo-server/proto/tensor.pb.h"

namespace quon {

Tensor tensor_from_proto(const quon_proto::TensorProto& message);
quon_proto::TensorProto tensor_to_proto(const Tensor& tensor, const std::string& name);
void save_checkpoint(const std::string& path,
                     const std::vector<std::pair<std::string, const Tensor&>>& tensors,
                     const std::string& model_id);

}  // namespace quon
