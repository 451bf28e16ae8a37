// NumPy's single-array file format as the teacher cache keeps its arrays: a version 1.0 writer
// for 4-byte elements in one or two dimensions, a reader of every version, and the unpacking of
// an .npz archive into a private directory.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quon {

// One array as read: the header's dimensions and element type text, and the raw data bytes.
struct NpyBuf {
  std::vector<int32_t> shape;
  std::string descr;
  std::vector<uint8_t> data;
};

// Write rows x cols values (one-dimensional when cols < 2) to path + ".tmp", then rename it onto
// path. After a failure no new file is at path and the temporary file is gone.
void write_npy_f32(const std::string& path, const std::vector<float>& values, int32_t rows,
                   int32_t cols);
void write_npy_i32(const std::string& path, const std::vector<int32_t>& values, int32_t rows,
                   int32_t cols);

NpyBuf read_npy(const std::string& path);

// Sets `descr` and appends the shape tuple's numbers to `shape`.
void npy_parse_header(const std::string& header, NpyBuf& out);

// The data bytes as elements of a 4-byte type in host order; only the byte count is checked.
template <typename T>
std::vector<T> npy_as(const NpyBuf& buf) {
  static_assert(sizeof(T) == 4, "npy_as converts to 4-byte elements");
  if (buf.data.size() % sizeof(T) != 0) throw std::runtime_error("npy size mismatch for dtype");
  std::vector<T> out(buf.data.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), buf.data.data(), buf.data.size());
  return out;
}

// Unpacks the archive with `unzip` into a fresh directory of the system temporary directory that
// only this user can enter, and returns it; the caller removes it. Members whose stored name is
// absolute or climbs out with ".." are not written outside it. Fails with "unzip failed for "
// and the archive path (the directory is then removed).
std::string extract_npz(const std::string& archive);

}  // namespace quon
