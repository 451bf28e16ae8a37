/*
 * Decides which checkpoint tensors to quantise, loads one from its shard and turns the quantised
 * arrays into records for write_shard. The names passed to quant_weight should have got past
 * skip_quant first, since the base name is found by cutting a fixed-length suffix. Reading and
 * labelling support the same four element types, and others throw.
 */
#include "win-tarvo-server/quant/weight_quant.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "win-tarvo-server/model/quant_plan.h"

namespace quon::qck {
namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Strictly longer: a name that is nothing but the tail does not match, so a base name is left
// after cutting it.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

OutBlob blob_from(const std::string& name, const std::string& dtype, const mx::array& a) {
  mx::array v = a;
  // MLX arrays are lazy; without the evaluation there would be no bytes to copy.
  mx::eval(v);
  OutBlob b;
  b.name = name;
  b.dtype = dtype;
  for (int32_t d : v.shape()) b.shape.push_back(static_cast<uint64_t>(d));
  const size_t bytes = v.size() * v.itemsize();
  const auto* p = static_cast<const uint8_t*>(v.raw_data());
  b.data.assign(p, p + bytes);
  return b;
}

}  // namespace

bool skip_quant(const std::string& name, const std::vector<uint64_t>& shape) {
  if (!ends_with(name, ".weight")) return true;
  if (shape.size() < 2) return true;
  // Plain "x.scales" already failed the suffix test; this catches the part inside a name, as in
  // "x.scales.weight".
  if (contains(name, ".scales")) return true;
  if (contains(name, ".biases")) return true;
  const TensorRole role = classify_role(name);
  if (role == TensorRole::norm || role == TensorRole::bias || role == TensorRole::router_gate) {
    return true;
  }
  return contains(name, "conv1d");
}

int32_t bits_for(const QuantizeCheckpointOpts& opts, const std::string& /*name*/) {
  return opts.bits;
}

mx::array read_entry_array(const StTensorEntry& entry) {
  const std::string short_read = "st_read: short read " + entry.name;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(entry.file.c_str(), "rb"));
  if (!f) throw std::runtime_error(short_read);
  unsigned char len[8];
  if (std::fread(len, 1, 8, f.get()) != 8) throw std::runtime_error(short_read);
  uint64_t n = 0;
  // Undoes the little-endian length: starting from the top byte, 64, 1 and six zeros give 320.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
  // An end before the begin counts as empty instead of wrapping round to a huge size.
  const uint64_t bytes = entry.end >= entry.begin ? entry.end - entry.begin : 0;
  // Entry offsets are relative to the data: with a header of 320 bytes, begin 16 is file position
  // 344.
  if (fseeko(f.get(), static_cast<off_t>(8 + n + entry.begin), SEEK_SET) != 0) {
    throw std::runtime_error(short_read);
  }
  // Until the array takes the buffer over, nothing else frees it, so each throw below has to.
  mx::allocator::Buffer buf = mx::allocator::malloc(bytes);
  if (bytes > 0 && std::fread(buf.ptr, 1, bytes, f.get()) != bytes) {
    mx::allocator::free(buf);
    throw std::runtime_error(short_read);
  }
  mx::Dtype dtype = mx::float32;
  if (entry.dtype == "BF16") {
    dtype = mx::bfloat16;
  } else if (entry.dtype == "F16") {
    dtype = mx::float16;
  } else if (entry.dtype == "F32") {
    dtype = mx::float32;
  } else if (entry.dtype == "U32") {
    dtype = mx::uint32;
  } else {
    mx::allocator::free(buf);
    throw std::runtime_error("st_read: unsupported dtype " + entry.dtype);
  }
  mx::Shape shape;
  for (uint64_t d : entry.shape) shape.push_back(static_cast<int32_t>(d));
  return mx::array(buf, std::move(shape), dtype);
}

std::string st_dtype_name(mx::Dtype dtype) {
  switch (dtype.val) {
    case mx::Dtype::Val::bfloat16: return "BF16";
    case mx::Dtype::Val::float16: return "F16";
    case mx::Dtype::Val::float32: return "F32";
    case mx::Dtype::Val::uint32: return "U32";
    default: break;
  }
  throw std::runtime_error("quantize: no safetensors name for the quantiser's output type");
}

bool quant_weight(const std::string& name, const mx::array& w, int32_t bits, int32_t group_size,
                  const std::string& mode, std::vector<OutBlob>& out) {
  // Seven is the length of ".weight": "a.b.weight" becomes "a.b".
  const std::string base = name.size() < 7 ? name : name.substr(0, name.size() - 7);
  std::vector<mx::array> q = mx::quantize(w, group_size, bits, mode);
  if (q.size() < 2) return false;
  // The quantiser packs its codes into 32-bit words, so the recorded last dimension counts words:
  // 64 values at 4 bits make 8.
  out.push_back(blob_from(base + ".weight", "U32", q[0]));
  out.push_back(blob_from(base + ".scales", st_dtype_name(q[1].dtype()), q[1]));
  if (q.size() > 2) out.push_back(blob_from(base + ".biases", st_dtype_name(q[2].dtype()), q[2]));
  return true;
}

}  // namespace quon::qck
