// Loading the teacher cache and finding conversations in it.
#include "win-tarvo-server/train/teacher_cache.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "win-tarvo-server/train/npy.h"

namespace quon {
namespace {

// Loads a teacher cache from a directory or an .npz archive, and maps conversations to row
// numbers. Loading reads four arrays, checks that their lengths agree, then fills the row map from
// a JSON-lines sidecar. Filling and lookup build their key with the same function, so a
// conversation is found by its roles and contents alone. Another function formats sidecar lines,
// escaping strings so that each record stays on one line.
void append_meta_string(std::string& out, const std::string& s) {
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative, below 0x20; they are
  // copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Removes an extraction directory on every way out of the load.
struct RemoveDir {
  // Empty means there is nothing to remove.
  std::string dir;
  ~RemoveDir() {
    if (dir.empty()) return;
    // With the error_code form a failed removal is ignored instead of throwing from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

// One message of role user and content hi gives "user\0hi\0". The zero bytes keep "ab","c" apart
// from "a","bc". A missing or non-string field counts as empty, and a value that is no array gives
// an empty key.
std::string teacher_cache_messages_key(const json::Value& messages) {
  std::string key;
  if (!messages.is_array()) return key;
  for (const json::Value& m : messages.arr) {
    const json::Value& role = m["role"];
    if (role.is_string()) key += role.str;
    key.push_back('\0');
    const json::Value& content = m["content"];
    if (content.is_string()) key += content.str;
    key.push_back('\0');
  }
  return key;
}

std::string TeacherCache::messages_key(const json::Value& messages) {
  return teacher_cache_messages_key(messages);
}

// Returns -1 for a conversation that has no row.
int32_t TeacherCache::lookup(const json::Value& messages) const {
  auto it = row_by_key.find(teacher_cache_messages_key(messages));
  return it == row_by_key.end() ? -1 : it->second;
}

void teacher_cache_load_meta(TeacherCache& cache, const std::string& path) {
  std::string meta = path;
  // "x.npz" becomes "x_meta.jsonl"; another path is opened as given.
  if (meta.size() > 4 && meta.compare(meta.size() - 4, 4, ".npz") == 0) {
    meta = meta.substr(0, meta.size() - 4) + "_meta.jsonl";
  }
  std::ifstream in(meta);
  // A missing sidecar only warns: the arrays stay loaded, but no rows are added for lookup.
  if (!in) {
    std::fprintf(stderr, "[mlx-tarvo-train] warning: no meta sidecar %s\n", meta.c_str());
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const json::Value v = json::parse(line);
    const int32_t row = static_cast<int32_t>(v["row"].num);
    // try_emplace keeps the first row when a conversation occurs twice.
    cache.row_by_key.try_emplace(teacher_cache_messages_key(v["messages"]), row);
  }
}

void TeacherCache::load(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A path that doesn't exist gives false here, so the failure is reported by the unpacking.
  const bool is_dir = fs::is_directory(path, ec);
  // Declared before the reads so that a throwing one still removes the unpacked files. It stays
  // empty for a directory the caller supplied, which must not be deleted.
  RemoveDir unpacked;
  std::string dir = path;
  if (!is_dir) {
    dir = extract_npz(path);
    unpacked.dir = dir;
  }
  offsets = npy_as<int>(read_npy(dir + "/offsets.npy"));
  idx = npy_as<int>(read_npy(dir + "/idx.npy"));
  prob = npy_as<float>(read_npy(dir + "/prob.npy"));
  weight = npy_as<float>(read_npy(dir + "/weight.npy"));
  if (idx.size() != prob.size()) throw std::runtime_error("teacher cache idx/prob length mismatch");
  if (prob.size() % TOP_K != 0)
    throw std::runtime_error("teacher cache idx not divisible by TOP_K");
  // Each position has TOP_K entries in idx and prob and one in weight, so 3 positions need 3 *
  // TOP_K, 3 * TOP_K and 3.
  const size_t positions = prob.size() / TOP_K;
  if (weight.size() != positions) throw std::runtime_error("teacher cache weight length mismatch");
  // The sidecar of an archive lies beside it, not inside, hence path and not dir.
  teacher_cache_load_meta(*this, is_dir ? path + "/meta.jsonl" : path);
  std::fprintf(stderr, "[mlx-tarvo-train] teacher cache: %d rows, %d positions from %s\n",
               static_cast<int>(row_by_key.size()), static_cast<int>(positions), path.c_str());
}

// Row 3 with one message gives {"row": 3, "messages": [{"role": "user", "content": "hi"}]}. A
// missing role is written as "" and a missing content is left out; the key treats both as empty,
// so the line read back finds the same conversation.
std::string teacher_cache_meta_line(int32_t row, const json::Value& messages) {
  std::string out = "{\"row\": " + std::to_string(row) + ", \"messages\": [";
  bool first = true;
  for (const json::Value& m : messages.arr) {
    if (!first) out += ", ";
    first = false;
    out += "{\"role\": ";
    const json::Value& role = m["role"];
    append_meta_string(out, role.is_string() ? role.str : std::string());
    const json::Value& content = m["content"];
    if (content.is_string()) {
      out += ", \"content\": ";
      append_meta_string(out, content.str);
    }
    out += "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace quon
