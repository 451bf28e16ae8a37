/*
 * Serialises in-memory tensors into a safetensors shard and builds the JSON index that tells which
 * shard holds which tensor. The header is computed first from the record sizes alone, so its
 * offsets hold because the data is then written from the same list in the same order. One ShardMap
 * can collect the names from several write_shard calls before write_checkpoint_index writes it
 * out.
 */
#include "win-tarvo-server/quant/shard_writer.h"

#include <filesystem>
#include <stdexcept>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/output_file.h"

namespace quon::qck {

std::string shard_header(const std::vector<OutBlob>& blobs) {
  std::string h = "{";
  uint64_t offset = 0;
  for (const OutBlob& b : blobs) {
    h += '"';
    h += json_escape(b.name);
    h += "\":{\"dtype\":\"";
    h += json_escape(b.dtype);
    h += "\",\"shape\":[";
    for (size_t i = 0; i < b.shape.size(); ++i) {
      if (i) h += ',';
      h += std::to_string(b.shape[i]);
    }
    // Offsets count from the end of the header and the end is exclusive: records of 6 and 4 bytes
    // get [0,6] and [6,10].
    const uint64_t next = offset + b.data.size();
    h += "],\"data_offsets\":[";
    h += std::to_string(offset);
    h += ',';
    h += std::to_string(next);
    h += "]},";
    offset = next;
  }
  // Closing with this entry makes the comma after each record valid JSON, also for an empty list.
  h += "\"__metadata__\":{\"format\":\"pt\"}}";
  return h;
}

void write_shard(const std::string& path, const std::vector<OutBlob>& blobs, ShardMap* weight_map) {
  std::string header = shard_header(blobs);
  // Spaces up to a multiple of 8, as the format allows: the data then starts aligned, and a
  // loader can map its tensors instead of copying them.
  header.append((8 - header.size() % 8) % 8, ' ');
  OutputFile out(path, "write_shard");
  unsigned char len[8];
  uint64_t n = header.size();
  // Little-endian on any host, padding included: a length of 320 becomes the bytes 64, 1 and six
  // zeros.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  out.write(len, 8);
  out.write(header.data(), header.size());
  for (const OutBlob& b : blobs) out.write(b.data.data(), b.data.size());
  out.commit();
  if (weight_map == nullptr) return;
  const std::string file = std::filesystem::path(path).filename().string();
  for (const OutBlob& b : blobs) (*weight_map)[b.name] = file;
}

void write_text_file_checked(const std::string& path, const std::string& text,
                             const std::string& what) {
  write_output_file(path, text, what);
}

void write_checkpoint_index(const std::string& dir, const ShardMap& weight_map) {
  json::Value map;
  map.type = json::Type::Object;
  for (const auto& [name, file] : weight_map) {
    json::Value v;
    v.type = json::Type::String;
    v.str = file;
    map.obj.emplace(name, std::move(v));
  }
  json::Value root;
  root.type = json::Type::Object;
  root.obj.emplace("weight_map", std::move(map));
  write_text_file_checked(dir + "/model.safetensors.index.json", json_dump(root),
                          "write_checkpoint_index");
}

}  // namespace quon::qck
