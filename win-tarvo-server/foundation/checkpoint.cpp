// Protobuf checkpoint writing and tensor message conversions.
#include "win-tarvo-server/foundation/checkpoint.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quon {

namespace {
// Values 1 to 5 are cast straight between DType and the protobuf enum, so both must number these
// types alike. Any other value is treated as F32 in both directions.
bool known_non_f32(int v) { return v >= 1 && v <= 5; }
}  // namespace

Tensor tensor_from_proto(const quon_proto::TensorProto& message) {
  std::vector<uint64_t> shape(message.shape().begin(), message.shape().end());
  const int d = static_cast<int>(message.dtype());
  const DType dtype = known_non_f32(d) ? static_cast<DType>(d) : DType::F32;
  // A damaged shape must not make us allocate more than the message carries: compare the size
  // the shape implies before allocating.
  uint64_t want = 0;
  try {
    want = shape_numel(shape);
    // Guards the multiplication below; the handler gives this overflow and one reported by
    // shape_numel the same error as a plain size mismatch.
    if (want > UINT64_MAX / dtype_size(dtype)) throw std::length_error("");
    want *= dtype_size(dtype);
  } catch (const std::length_error&) {
    throw std::runtime_error("tensor_from_proto: data size mismatch");
  }
  if (message.data().size() != want) {
    throw std::runtime_error("tensor_from_proto: data size mismatch");
  }
  Tensor t(std::move(shape), dtype);
  // An empty tensor may have no buffer, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (want != 0) std::memcpy(t.data_ptr(), message.data().data(), want);
  return t;
}

quon_proto::TensorProto tensor_to_proto(const Tensor& tensor, const std::string& name) {
  quon_proto::TensorProto m;
  m.set_name(name);
  const int d = static_cast<int>(tensor.dtype);
  m.set_dtype(known_non_f32(d) ? static_cast<quon_proto::DType>(d) : quon_proto::F32);
  for (uint64_t v : tensor.shape) m.add_shape(v);
  // Without a buffer the data field stays unset, while name, type and shape are still written.
  if (tensor.data_ptr() != nullptr) {
    m.set_data(static_cast<const char*>(tensor.data_ptr()), tensor.byte_size);
  }
  return m;
}

void save_checkpoint(const std::string& path,
                     const std::vector<std::pair<std::string, const Tensor&>>& tensors,
                     const std::string& model_id) {
  quon_proto::CheckpointProto ck;
  ck.set_model_id(model_id);
  // The whole message is built, tensor bytes included, before the file is opened and truncated.
  for (const auto& [name, t] : tensors) *ck.add_tensors() = tensor_to_proto(t, name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !ck.SerializeToOstream(&out)) {
    throw std::runtime_error("save_checkpoint: serialize failed");
  }
  // Closing flushes what is still buffered, so a write error such as a full disk may show only
  // now; hence the second test of the stream.
  out.close();
  if (!out) throw std::runtime_error("save_checkpoint: serialize failed");
}

}  // namespace quon
