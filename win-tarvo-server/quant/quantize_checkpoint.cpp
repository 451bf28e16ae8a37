/*
 * Drives a whole quantisation run: sidecar files and config.json first, then the source shards one
 * by one, then the index. Every shard is read through its header, its selected weights are packed
 * and the rest copied as raw bytes, and the records are written in one go while a shared map notes
 * which file holds each tensor. Proof mode uses the same path but sends a single named tensor to a
 * fixed file. Output files are provisional until the run reaches its keep call.
 */
#include "win-tarvo-server/quant/quantize_checkpoint.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/output_file.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"

namespace fs = std::filesystem;

namespace quon {
namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

json::Value number(double v) {
  json::Value j;
  j.type = json::Type::Number;
  j.num = v;
  return j;
}

json::Value text(const std::string& s) {
  json::Value j;
  j.type = json::Type::String;
  j.str = s;
  return j;
}

}  // namespace

namespace qck {

// Opens the file anew for each tensor and finds the data from the header length, since entry
// offsets count from the end of the header. Failures to open, seek or read share one message.
std::vector<uint8_t> read_entry_bytes(const StTensorEntry& entry) {
  const std::string short_read = "st_read: short read " + entry.name;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(entry.file.c_str(), "rb"));
  if (!f) throw std::runtime_error(short_read);
  unsigned char len[8];
  if (std::fread(len, 1, 8, f.get()) != 8) throw std::runtime_error(short_read);
  uint64_t n = 0;
  // The length is little-endian, so the loop starts at the highest byte. A first byte of 0x68 and
  // seven zeros give 104, and the data then starts at 112.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
  // Reversed offsets count as an empty tensor here; a plain subtraction would wrap round to a huge
  // size.
  const uint64_t bytes = entry.end >= entry.begin ? entry.end - entry.begin : 0;
  std::vector<uint8_t> data(bytes);
  if (fseeko(f.get(), static_cast<off_t>(8 + n + entry.begin), SEEK_SET) != 0 ||
      (bytes > 0 && std::fread(data.data(), 1, bytes, f.get()) != bytes)) {
    throw std::runtime_error(short_read);
  }
  return data;
}

int32_t transform_shard(const std::string& src, const std::string& dst,
                        const QuantizeCheckpointOpts& opts, const std::string& only,
                        ShardMap& weight_map) {
  const std::vector<StTensorEntry> entries = read_st_header(src);
  std::vector<OutBlob> records;
  int32_t count = 0;
  // Appends the packed tensors straight to the records, which keeps them in the position of the
  // weight they replace.
  auto quantise = [&](const StTensorEntry& e) {
    const int32_t width = bits_for(opts, e.name);
    bool ok = false;
    {
      const mx::array a = read_entry_array(e);
      ok = quant_weight(e.name, a, width, opts.group_size, opts.mode, records);
    }  // the source array goes before the next tensor is read
    if (!ok) throw std::runtime_error("quantize failed: " + e.name);
    ++count;
  };
  for (const StTensorEntry& e : entries) {
    const bool skip = skip_quant(e.name, e.shape);
    if (only.empty()) {
      if (skip) {
        records.push_back(OutBlob{e.name, e.dtype, e.shape, read_entry_bytes(e)});
      } else {
        quantise(e);
      }
      continue;
    }
    // A named tensor that the skip rules reject is passed over like any other, so the caller sees
    // a count of 0.
    if (e.name != only || skip) continue;
    quantise(e);
    break;
  }
  // The records of a shard stay in memory until this write. Proof mode passes the same destination
  // for every shard, so writing an empty result would overwrite a proof file made from an earlier
  // one.
  if (!records.empty()) write_shard(dst, records, &weight_map);
  return count;
}

}  // namespace qck

void copy_quant_sidecars(const QuantizeCheckpointOpts& opts) {
  fs::create_directories(opts.out_dir);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json", "generation_config.json",
                           "chat_template.jinja", "README.md"}) {
    const fs::path from = fs::path(opts.in_dir) / name;
    if (!fs::exists(from)) continue;
    copy_output_file(from.string(), (fs::path(opts.out_dir) / name).string(), "quantize");
  }
  json::Value config = json::parse_file(opts.in_dir + "/config.json");
  json::Value q;
  q.type = json::Type::Object;
  q.obj.emplace("bits", number(opts.bits));
  q.obj.emplace("group_size", number(opts.group_size));
  q.obj.emplace("mode", text(opts.mode));
  q.obj.emplace("quant_method", text("mlx"));
  // Assignment replaces an existing section whole, so no old keys survive beside the new ones.
  config.obj["quantization"] = std::move(q);
  qck::write_text_file_checked(opts.out_dir + "/config.json", json_dump(config), "quantize");
}

QuantizeCheckpointResult quantize_checkpoint(const QuantizeCheckpointOpts& opts) {
  QuantizeCheckpointResult r;
  if (opts.in_dir.empty() || opts.out_dir.empty()) {
    r.message = "quantize: --in and --out required";
    return r;
  }
  // A failure anywhere takes back every file already written, the index last of all.
  OutputFiles outputs;
  copy_quant_sidecars(opts);
  const std::vector<std::string> shards = enumerate_source_shards(opts.in_dir);
  qck::ShardMap weight_map;
  if (!opts.proof_tensor.empty()) {
    const std::string dst = opts.out_dir + "/proof-one.safetensors";
    for (const std::string& shard : shards) {
      r.tensors += qck::transform_shard(shard, dst, opts, opts.proof_tensor, weight_map);
    }
    if (!weight_map.empty()) qck::write_checkpoint_index(opts.out_dir, weight_map);
    if (r.tensors == 0) {
      r.message = "tensor not found";
    } else {
      r.ok = true;
      r.shards = 1;
      r.message = "proof tensor written";
    }
    // Reached also when the tensor was not found, so the sidecars and config.json stay in place.
    outputs.keep();
    return r;
  }
  for (size_t i = 0; i < shards.size(); ++i) {
    // Zero or a negative limit means no limit; a limit of 2 handles the shards at 0 and 1.
    if (opts.max_shards > 0 && i >= static_cast<size_t>(opts.max_shards)) break;
    const std::string dst = opts.out_dir + "/" + fs::path(shards[i]).filename().string();
    r.tensors += qck::transform_shard(shards[i], dst, opts, "", weight_map);
    ++r.shards;
  }
  if (!weight_map.empty()) qck::write_checkpoint_index(opts.out_dir, weight_map);
  outputs.keep();
  r.ok = r.shards > 0;
  r.message = "quantized " + std::to_string(r.tensors) + " tensors in " +
              std::to_string(r.shards) + " shards";
  return r;
}

}  // namespace quon
