// NPY writing and reading, and .npz unpacking through the outside `unzip` program.
#include "win-tarvo-server/train/npy.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

extern char** environ;

namespace quon {
namespace {

void write_npy_raw(const std::string& path, const char* descr, const void* elems, size_t elem_size,
                   int32_t rows, int32_t cols) {
  // The product is formed in 64 bits because two int32 dimensions can overflow 32.
  const int64_t count = static_cast<int64_t>(rows) * static_cast<int64_t>(cols);
  if (count == 0) throw std::runtime_error("write_npy: empty shape " + path);
  // A rows x 1 array is stored one-dimensional.
  std::string shape = "(";
  shape += std::to_string(rows);
  if (cols < 2) {
    shape += ",)";
  } else {
    shape += ", ";
    shape += std::to_string(cols);
    shape += ")";
  }
  std::string header =
      std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Pads so that the data starts at a multiple of 64. The 11 counts magic (6), version (2), length
  // (2) and the closing newline. A 57-character dictionary gives 68 % 64 = 4, so 60 blanks, and 10
  // + 57 + 60 + 1 = 128.
  const size_t pad = (64 - (header.size() + 11) % 64) % 64;
  header.append(pad, ' ');
  header.push_back('\n');
  const uint16_t hl = static_cast<uint16_t>(header.size());

  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("write_npy: cannot open " + tmp);
  static const unsigned char kMagic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  // The length is stored low byte first and counts padding and newline: 118 becomes 0x76, 0x00.
  const unsigned char len[2] = {static_cast<unsigned char>(hl & 0xff),
                                static_cast<unsigned char>(hl >> 8)};
  const size_t bytes = static_cast<size_t>(count) * elem_size;
  bool ok = std::fwrite(kMagic, 1, 8, f) == 8;
  ok = ok && std::fwrite(len, 1, 2, f) == 2;
  ok = ok && std::fwrite(header.data(), 1, header.size(), f) == header.size();
  // The elements go out exactly as they lie in memory, so descr has to name the host's byte order.
  ok = ok && std::fwrite(elems, 1, bytes, f) == bytes;
  // Closing comes first in the expression so the file is closed even after a failed write. It also
  // flushes buffered bytes, so a full disk may show up only here.
  ok = (std::fclose(f) == 0) && ok;
  // Until this rename succeeds, an older file at path stays untouched.
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::remove(tmp.c_str());
    throw std::runtime_error("write_npy: incomplete write " + path);
  }
}

// Closes f itself before throwing, so a caller must not close it again on that path.
void read_exact(std::FILE* f, void* dst, size_t n, const std::string& path) {
  if (std::fread(dst, 1, n, f) != n) {
    std::fclose(f);
    throw std::runtime_error("read_npy: truncated header in " + path);
  }
}

std::string trim_blanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Where the value of the occurrence of `key` at `at` starts, past blanks, a colon and blanks;
// npos when no colon follows.
size_t value_start(const std::string& s, size_t at, std::string_view key) {
  size_t i = at + key.size();
  while (i < s.size() && is_space(s[i])) ++i;
  // Also rejects a key that ends the text.
  if (i >= s.size() || s[i] != ':') return std::string::npos;
  ++i;
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// The first place where `key`, blanks, a colon, blanks and `open` are followed by the text up to
// the next `close` (at least one character unless `allow_empty`); that text goes to `value`.
bool find_keyed(const std::string& s, std::string_view key, char open, char close, bool allow_empty,
                std::string& value) {
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    const size_t i = value_start(s, at, key);
    // The size test also catches npos, the largest size_t, before s is indexed.
    if (i >= s.size() || s[i] != open) continue;
    const size_t end = s.find(close, i + 1);
    // A rejected occurrence doesn't end the search; a later one may still match.
    if (end == std::string::npos || (end == i + 1 && !allow_empty)) continue;
    value = s.substr(i + 1, end - i - 1);
    return true;
  }
  return false;
}

// Whether the first `key` followed by a colon has the value True.
bool keyed_true(const std::string& s, std::string_view key) {
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    const size_t i = value_start(s, at, key);
    // The first key with a colon decides, even if its value is something else. A value position at
    // the very end of s is still valid for compare and yields false.
    if (i != std::string::npos) return s.compare(i, 4, "True") == 0;
  }
  return false;
}

}  // namespace

// The type text must match exactly, and it is checked before the order. A buffer whose header gave
// no quoted descr has an empty one and is refused too.
void npy_require_layout(const NpyBuf& buf, const char* descr) {
  const std::string file = buf.path.empty() ? std::string("npy data") : buf.path;
  if (buf.descr != descr) {
    throw std::runtime_error(file + ": holds '" + buf.descr + "' elements, not '" + descr + "'");
  }
  if (buf.fortran_order) {
    throw std::runtime_error(file + ": stored in Fortran order; only C order is read");
  }
}

void write_npy_f32(const std::string& path, const std::vector<float>& values, int32_t rows,
                   int32_t cols) {
  // Keeps the raw writer from reading past the end of values. An empty vector with a zero
  // dimension passes here and is refused there.
  if (static_cast<int64_t>(rows) * cols != static_cast<int64_t>(values.size())) {
    throw std::runtime_error("write_npy_f32: shape != size " + path);
  }
  write_npy_raw(path, "<f4", values.data(), 4, rows, cols);
}

void write_npy_i32(const std::string& path, const std::vector<int32_t>& values, int32_t rows,
                   int32_t cols) {
  if (static_cast<int64_t>(rows) * cols != static_cast<int64_t>(values.size())) {
    throw std::runtime_error("write_npy_i32: shape != size " + path);
  }
  write_npy_raw(path, "<i4", values.data(), 4, rows, cols);
}

void npy_parse_header(const std::string& header, NpyBuf& out) {
  std::string descr;
  // A descr that is not a quoted string, such as a structured type's list, leaves out.descr as it
  // was.
  if (find_keyed(header, "'descr'", '\'', '\'', false, descr)) out.descr = descr;
  out.fortran_order = keyed_true(header, "'fortran_order'");
  std::string items;
  // Empty parentheses are accepted because () is the shape of a scalar; it adds no dimensions.
  if (find_keyed(header, "'shape'", '(', ')', true, items)) {
    size_t start = 0;
    while (start <= items.size()) {
      size_t comma = items.find(',', start);
      if (comma == std::string::npos) comma = items.size();
      const std::string piece = trim_blanks(items.substr(start, comma - start));
      // The empty piece after the comma in "(5,)" is skipped. std::stoi stops at the first
      // non-digit, so "3L" gives 3, while "x" throws std::invalid_argument.
      if (!piece.empty()) out.shape.push_back(static_cast<int32_t>(std::stoi(piece)));
      start = comma + 1;
    }
  }
}

NpyBuf read_npy(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open npy: " + path);
  unsigned char magic[6] = {};
  static const unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (std::fread(magic, 1, 6, f) != 6 || std::memcmp(magic, kMagic, 6) != 0) {
    std::fclose(f);
    throw std::runtime_error("bad npy magic: " + path);
  }
  unsigned char ver[2];
  read_exact(f, ver, 2, path);
  uint32_t hl = 0;
  // Version 1 has a two-byte header length; the others are read with four bytes, low byte first.
  if (ver[0] == 1) {
    unsigned char b[2];
    read_exact(f, b, 2, path);
    hl = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8);
  } else {
    unsigned char b[4];
    read_exact(f, b, 4, path);
    hl = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  std::string header(hl, '\0');
  if (hl > 0) read_exact(f, header.data(), hl, path);
  NpyBuf out;
  out.path = path;
  // A shape piece that is no number throws, and the file must be closed before the exception
  // leaves.
  try {
    npy_parse_header(header, out);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  // The data size comes from the file's length, not from the shape. A file that ends with its
  // header leaves data empty.
  const long begin = std::ftell(f);
  std::fseek(f, 0, SEEK_END);
  const long end = std::ftell(f);
  std::fseek(f, begin, SEEK_SET);
  if (end > begin) {
    out.data.resize(static_cast<size_t>(end - begin));
    if (std::fread(out.data.data(), 1, out.data.size(), f) != out.data.size()) {
      std::fclose(f);
      throw std::runtime_error("read_npy: short data in " + path);
    }
  }
  std::fclose(f);
  return out;
}

std::string extract_npz(const std::string& archive) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "qeta-kd-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "extract_npz: mkdtemp " + tmpl);
  }
  const std::string dir = tmpl;
  // Without a shell nothing in a path is interpreted; a leading "-" would still read as an option.
  std::string arch_arg = archive;
  // "-o.npz" becomes "./-o.npz", which names the same file.
  if (!arch_arg.empty() && arch_arg[0] == '-') arch_arg = "./" + arch_arg;
  std::vector<std::string> args = {"unzip", "-qq", "-o", arch_arg, "-d", dir};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not change or go away before the
  // spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With no input to read, unzip cannot sit waiting for an answer to a prompt.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "unzip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // posix_spawnp returns its error number, and pid is meaningful only when that is 0.
  bool ok = rc == 0;
  if (ok) {
    // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        ok = false;
        break;
      }
    }
    // A nonzero exit counts as failure, even one unzip uses for mere warnings.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) {
    // The error_code form keeps a failed removal from replacing the unzip error.
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw std::runtime_error("unzip failed for " + archive);
  }
  return dir;
}

}  // namespace quon
