/*
 * Turns a page into one flat run of bytes and back. Packing makes both arrays contiguous and
 * evaluated, then writes a little-endian header and the two bodies. Unpacking checks length, type
 * code and dimensions before it allocates, then copies the bodies out. Only K's dimensions are
 * stored, so both arrays come back with that shape.
 */
#include "win-tarvo-server/kvcache/arena/kv_page.h"

#include <cstring>

namespace quon {
namespace {

namespace tn = ::tensor;

uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

tn::array realized(const tn::array& a) {
  tn::array c = tn::contiguous(a);
  c.eval();
  return c;
}

tn::array from_bytes(const uint8_t* src, uint64_t n, const tn::Shape& shape, tn::Dtype dtype) {
  // A zero-byte array still asks for one byte and skips the copy. Copying keeps the result from
  // pointing into the packed page.
  tn::allocator::Buffer buf = tn::allocator::malloc(n == 0 ? 1 : n);
  if (n > 0) std::memcpy(buf.ptr, src, n);
  return tn::array(buf, shape, dtype);
}

}  // namespace

std::optional<tn::Dtype> dtype_from_val(uint32_t code) {
  if (code >= static_cast<uint32_t>(tn::kNumDtypes)) return std::nullopt;
  return tn::dtype_from_code(code);
}

std::vector<uint8_t> pack_kv_page(const KVPage& page) {
  tn::array k = realized(page.K);
  tn::array v = realized(page.V);
  if (k.ndim() != 4 || v.ndim() != 4 || k.dtype() != v.dtype() || k.nbytes() != v.nbytes())
    return {};
  const uint64_t b = k.nbytes();
  std::vector<uint8_t> out(kKVPageHeader + 2 * b);
  wr32(out.data(), static_cast<uint32_t>(k.dtype().val));
  for (int i = 0; i < 4; ++i) wr32(out.data() + 4 + 4 * i, static_cast<uint32_t>(k.shape(i)));
  // Bytes 20 to 23 are zero filler that puts B at offset 24; unpacking does not read them.
  wr32(out.data() + 20, 0);
  for (int i = 0; i < 8; ++i) out[24 + i] = uint8_t(b >> (8 * i));
  if (b > 0) {
    std::memcpy(out.data() + kKVPageHeader, k.raw_data(), b);
    std::memcpy(out.data() + kKVPageHeader + b, v.raw_data(), b);
  }
  return out;
}

std::optional<KVPage> unpack_kv_page(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kKVPageHeader) return std::nullopt;
  const uint64_t b = rd64(bytes.data() + 24);
  // Bounding b by division first keeps 2 * b from wrapping. With 161 bytes, (161 - 32) / 2 is 64,
  // so b = 64 passes the bound, but 2 * 64 + 32 is 160 and the page is refused.
  if (b > (bytes.size() - kKVPageHeader) / 2 || 2 * b + kKVPageHeader != bytes.size())
    return std::nullopt;
  auto dtype = dtype_from_val(rd32(bytes.data()));
  if (!dtype) return std::nullopt;
  tn::Shape shape(4);
  // The product is checked in 128 bits so that no header can overflow it into a match.
  unsigned __int128 elems = 1;
  for (int i = 0; i < 4; ++i) {
    int32_t d = static_cast<int32_t>(rd32(bytes.data() + 4 + 4 * i));
    if (d < 0) return std::nullopt;
    shape[i] = d;
    elems *= static_cast<uint64_t>(d);
  }
  if (elems * dtype->size != b) return std::nullopt;
  const uint8_t* body = bytes.data() + kKVPageHeader;
  return KVPage{from_bytes(body, b, shape, *dtype), from_bytes(body + b, b, shape, *dtype)};
}

}  // namespace quon
