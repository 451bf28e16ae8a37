/*
 * Cuts a checkpoint's stacked expert tensors down to planned rows and writes the result as a new
 * model directory. write_pruned_checkpoint drives the work in a sibling ".partial" folder:
 * write_config copies the side files and sets the new expert count, then prune_checkpoint rewrites
 * the shards and their index, and move_into_place puts the folder at its final path. In each
 * shard, layer_of ties a tensor name to its entry in the plan, and read_rows fetches either the
 * whole tensor or just the kept rows.
 */
#include "win-tarvo-server/quant/prune.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/output_file.h"

namespace fs = std::filesystem;

namespace quon::prune {
namespace {

// Names starting with "._" are macOS side files, which can carry the shard extension without
// holding tensors.
bool shard_file(const fs::path& p) {
  const std::string name = p.filename().string();
  return p.extension() == ".safetensors" && name.rfind("._", 0) != 0;
}

// The size of the first axis decides, so a tensor under ".mlp." with another leading size, or with
// one dimension only, is copied whole.
bool sliced(const StTensorEntry& e, int n_experts) {
  return layer_of(e.name) >= 0 && e.shape.size() >= 2 &&
         e.shape[0] == static_cast<uint64_t>(n_experts) &&
         e.name.find(".mlp.") != std::string::npos;
}

}  // namespace

int layer_of(const std::string& name) {
  // The leftmost ".layers." followed by at least one digit and a dot.
  static constexpr std::string_view kTag = ".layers.";
  // A tag without digits and a closing dot does not end the search: "a.layers.x.layers.3.mlp"
  // gives 3, while "model.layers.3" gives -1.
  for (size_t at = name.find(kTag); at != std::string::npos; at = name.find(kTag, at + 1)) {
    const size_t digits = at + kTag.size();
    size_t end = digits;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end > digits && end < name.size() && name[end] == '.') {
      return std::stoi(name.substr(digits, end - digits));
    }
  }
  return -1;
}

qck::OutBlob read_rows(const StTensorEntry& entry, const std::vector<int32_t>& rows) {
  std::ifstream in;
  // With both bits raising exceptions, a failed open or a short read throws here instead of
  // leaving zeroed bytes in the output.
  in.exceptions(std::ios::badbit | std::ios::failbit);
  in.open(entry.file, std::ios::binary);
  unsigned char len[8];
  in.read(reinterpret_cast<char*>(len), 8);
  uint64_t n = 0;
  // The file opens with the header length as 8 little-endian bytes, so the loop starts from the
  // last one: 10 02 00 ... (hex) gives 0x0210 = 528.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
  // Checked before the subtraction below, which is unsigned and would wrap to a huge size.
  if (entry.end < entry.begin) throw std::runtime_error("reversed tensor offsets");
  qck::OutBlob out{entry.name, entry.dtype, entry.shape, {}};
  // Tensor offsets count from the end of the header, hence the 8 length bytes and the n header
  // bytes in front.
  const uint64_t start = 8 + n + entry.begin;
  const uint64_t total = entry.end - entry.begin;
  if (rows.empty()) {
    out.data.resize(total);
    in.seekg(static_cast<std::streamoff>(start));
    in.read(reinterpret_cast<char*>(out.data.data()), static_cast<std::streamsize>(total));
    return out;
  }
  const uint64_t experts = entry.shape.at(0);
  // Rows must divide the data evenly. 4096 bytes over 8 experts give 512 per row, so rows {0, 3}
  // are read at offsets 0 and 1536 and land side by side.
  if (experts == 0 || total % experts != 0) throw std::runtime_error("invalid tensor row layout");
  const uint64_t row = total / experts;
  out.data.resize(row * rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const int32_t id = rows[i];
    // The sign is tested first, because a negative id cast to unsigned would become a large
    // number.
    if (id < 0 || static_cast<uint64_t>(id) >= experts) {
      throw std::runtime_error("expert row outside tensor: " + entry.name + " has " +
                               std::to_string(experts) + " rows, asked for row " +
                               std::to_string(id));
    }
    in.seekg(static_cast<std::streamoff>(start + row * static_cast<uint64_t>(id)));
    in.read(reinterpret_cast<char*>(out.data.data() + row * i), static_cast<std::streamsize>(row));
  }
  out.shape[0] = rows.size();
  return out;
}

int prune_checkpoint(const std::string& src_dir, const std::string& out_dir,
                     const ExpertKeepPlan& plan, int n_experts) {
  std::vector<fs::path> shards;
  for (const fs::directory_entry& d : fs::directory_iterator(src_dir)) {
    if (shard_file(d.path())) shards.push_back(d.path());
  }
  // Directory order is unspecified; sorting fixes the order in which shards are handled and
  // logged.
  std::sort(shards.begin(), shards.end());
  OutputFiles outputs;  // a failure takes back the shards already written
  qck::ShardMap weight_map;
  int slices = 0;
  for (const fs::path& shard : shards) {
    std::vector<qck::OutBlob> records;
    for (const StTensorEntry& e : read_st_header(shard.string())) {
      // Stays empty for a tensor that is not sliced, which read_rows takes as a request for all
      // the bytes.
      std::vector<int32_t> keep;
      if (sliced(e, n_experts)) {
        const int layer = layer_of(e.name);
        const auto it = plan.find(layer);
        if (it == plan.end()) {
          throw std::runtime_error("no REAP stats for layer " + std::to_string(layer));
        }
        // An empty list would copy the tensor whole while the log claims it was cut to nothing.
        if (it->second.empty()) {
          throw std::runtime_error("prune: empty keep list for layer " + std::to_string(layer));
        }
        keep = it->second;
        std::fprintf(stderr, "[prune] slice %s %llu\u2192%zu\n", e.name.c_str(),
                     static_cast<unsigned long long>(e.shape[0]), keep.size());
        ++slices;
      }
      records.push_back(read_rows(e, keep));
    }
    // Each shard keeps its file name, and the one weight_map is handed to every call so that the
    // index can be written from it after the loop.
    qck::write_shard((fs::path(out_dir) / shard.filename()).string(), records, &weight_map);
  }
  qck::write_checkpoint_index(out_dir, weight_map);
  // Reached only after the index is written; any earlier throw leaves the outputs unconfirmed.
  outputs.keep();
  return slices;
}

void write_config(const std::string& src_dir, const std::string& out_dir, int n_experts) {
  fs::create_directories(out_dir);
  OutputFiles outputs;
  for (const fs::directory_entry& d : fs::directory_iterator(src_dir)) {
    const std::string name = d.path().filename().string();
    if (d.path().extension() == ".safetensors" || name == "model.safetensors.index.json") continue;
    if (!d.is_regular_file()) continue;
    if (name == "config.json" || name.rfind("._", 0) == 0) continue;
    copy_output_file(d.path().string(), (fs::path(out_dir) / name).string(), "prune");
  }
  json::Value config = json::parse_file(src_dir + "/config.json");
  json::Value* target = &config;
  // The count goes where the expert settings live: in the nested "text_config" if present,
  // otherwise at the top level.
  if (auto it = config.obj.find("text_config"); it != config.obj.end()) target = &it->second;
  json::Value count;
  count.type = json::Type::Number;
  count.num = n_experts;
  target->obj["num_experts"] = std::move(count);
  write_output_file(out_dir + "/config.json", json_dump(config), "prune");
  outputs.keep();
}

namespace {

// The finished folder at `out`: renamed as a whole where nothing is there yet, else file by file
// (each a rename within one file system, which needs no space).
void move_into_place(const fs::path& tmp, const fs::path& out) {
  if (!fs::exists(out) || fs::is_empty(out)) {
    fs::rename(tmp, out);
    return;
  }
  for (const fs::directory_entry& d : fs::directory_iterator(tmp)) {
    fs::rename(d.path(), out / d.path().filename());
  }
  // fs::remove deletes a directory only when it is empty, which holds once every entry has been
  // moved out.
  fs::remove(tmp);
}

}  // namespace

int write_pruned_checkpoint(const std::string& src_dir, const std::string& out_dir,
                            const ExpertKeepPlan& plan, int n_experts, int kept_experts) {
  fs::path out = fs::path(out_dir).lexically_normal();
  // A trailing slash leaves an empty file name: "models/out/" is reduced to "models/out", so the
  // working folder becomes "models/out.partial" beside it and not a folder inside it.
  if (!out.has_filename()) out = out.parent_path();
  const fs::path tmp = out.parent_path() / (out.filename().string() + ".partial");
  std::error_code ec;
  fs::remove_all(tmp, ec);  // what a run killed midway left
  try {
    fs::create_directories(tmp);
    write_config(src_dir, tmp.string(), kept_experts);
    // The source count n_experts is needed here to recognise the stacked tensors; kept_experts
    // goes only into the configuration.
    const int sliced = prune_checkpoint(src_dir, tmp.string(), plan, n_experts);
    move_into_place(tmp, out);
    return sliced;
  } catch (const std::exception& e) {
    fs::remove_all(tmp, ec);
    std::string what = e.what();
    const std::string from = tmp.string();
    const size_t at = what.find(from);
    // A message that does not mention the working folder is rethrown with its original type; one
    // that does becomes a runtime_error naming the final path.
    if (at == std::string::npos) throw;
    throw std::runtime_error(what.replace(at, from.size(), out.string()));
  }
}

}  // namespace quon::prune
