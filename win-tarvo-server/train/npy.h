// NumPy's single-array file format as the teacher cache keeps its arrays: a version 1.0 writer
// for 4-byte elements in one or two dimensions, a reader of every version, and the unpacking of
// an .npz archive into a private directory.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace quon {

// One array as read: the header's dimensions and element type text, and the raw data bytes;
// then whether the header marks the data column-major, and the file it came from (named by the
// conversion's errors; empty for a buffer made by hand).
struct NpyBuf {
  std::vector<int32_t> shape;
  std::string descr;
  std::vector<uint8_t> data;
  bool fortran_order = false;
  std::string path;
};

// Write rows x cols values (one-dimensional when cols < 2) to path + ".tmp", then rename it onto
// path. After a failure no new file is at path and the temporary file is gone.
void write_npy_f32(const std::string& path, const std::vector<float>& values, int32_t rows,
                   int32_t cols);
void write_npy_i32(const std::string& path, const std::vector<int32_t>& values, int32_t rows,
                   int32_t cols);

NpyBuf read_npy(const std::string& path);

// Sets `descr` and `fortran_order` and appends the shape tuple's numbers to `shape`.
void npy_parse_header(const std::string& header, NpyBuf& out);

// Throws std::runtime_error naming the buffer's file unless it holds C-order data of the element
// type text `descr`.
void npy_require_layout(const NpyBuf& buf, const char* descr);

// The data bytes as elements of float ("<f4") or int32 ("<i4") in host order. Data of another
// element type, or in Fortran order, is refused (npy_require_layout); so is a byte count that is
// not a whole number of elements.
template <typename T>
std::vector<T> npy_as(const NpyBuf& buf) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, int32_t>,
                "npy_as converts to float or int32");
  npy_require_layout(buf, std::is_same_v<T, float> ? "<f4" : "<i4");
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
