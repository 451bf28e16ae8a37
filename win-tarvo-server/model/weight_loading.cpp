// Weight loading through the array framework's lazy, zero-copy safetensors loader.
#include "win-tarvo-server/model/weight_loading.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/load_progress.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/mtp_sidecar.h"

namespace quon {

namespace fs = std::filesystem;

namespace {

// Builds a name-to-array map from a model directory in a fixed sequence: main checkpoint, optional
// MTP sidecar, conv1d axis swap, name aliases. Sources are merged through insert_absent, so the
// earlier source keeps a contested name and the order of the calls decides the result. Checkpoint
// arrays stay lazy until preload_weights evaluates them in batches. The shard loop and the preload
// loop both poll the global g_load_cancelled flag and throw when they find it set.
constexpr double kGiB = 1073741824.0;

// The sizes feed the progress display, so a failed lookup counts as 0 instead of stopping the
// load.
uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

void insert_absent(WeightMap& weights, const WeightMap& from) {
  for (const auto& [name, a] : from) weights.try_emplace(name, a);
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const char* p) {
  const size_t n = std::char_traits<char>::length(p);
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// The "mtp." prefix is required first, so "model.layers.0.input_layernorm.weight" is not matched
// although its suffix fits.
bool is_mtp_norm(const std::string& n) {
  if (!starts_with(n, "mtp.")) return false;
  return ends_with(n, ".input_layernorm.weight") ||
         ends_with(n, ".post_attention_layernorm.weight") || ends_with(n, ".q_norm.weight") ||
         ends_with(n, ".k_norm.weight") || n == "mtp.norm.weight" ||
         n == "mtp.pre_fc_norm_embedding.weight" || n == "mtp.pre_fc_norm_hidden.weight";
}

// The framework's elementwise sum when it has one (found by argument-dependent lookup); until
// then the norm vectors, which are small, are shifted on the host.
template <typename A>
A plus_one(const A& a) {
  if constexpr (requires(const A& x) { add(x, x); }) {
    // The scalar takes a's dtype; a float32 one would promote a bfloat16 vector to float32.
    return add(a, A(1.0f, a.dtype()));
  } else {
    // Reading through a raw pointer needs an evaluated array with its elements in row order, hence
    // contiguous and eval before data.
    A f = mx::contiguous(mx::astype(a, mx::float32));
    f.eval();
    const float* p = f.template data<float>();
    std::vector<float> v(p, p + f.size());
    for (float& x : v) x += 1.0f;
    return mx::astype(A(v, f.shape(), mx::float32), a.dtype());
  }
}

// Every file the index's weight map names must be in the directory: a shard that went missing
// would otherwise leave its tensors silently out of the model.
void check_indexed_shards(const std::string& model_dir) {
  const std::string index = model_dir + "/model.safetensors.index.json";
  json::Value doc;
  try {
    doc = json::parse_file(index);
  } catch (const std::exception& e) {
    throw std::runtime_error(index + ": " + e.what());
  }
  // Ordered by file name, so with several shards missing the error names the same one on each run.
  std::map<std::string, int> listed;  // file name -> tensors it holds
  for (const auto& [tensor, file] : doc["weight_map"].obj) {
    if (!file.is_string() || file.str.empty()) {
      throw std::runtime_error(index + ": weight_map entry of " + tensor + " names no file");
    }
    ++listed[file.str];
  }
  for (const auto& [file, tensors] : listed) {
    const std::string path = model_dir + "/" + file;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      throw std::runtime_error("shard missing: " + path + " (model.safetensors.index.json lists " +
                               std::to_string(tensors) + " tensors in it)");
    }
  }
}

}  // namespace

WeightMap load_weights(const std::string& model_dir) {
  WeightMap weights;
  set_loaded_model_dir(model_dir);
  load_weights_safetensors(model_dir, weights);
  load_weights_mtp(model_dir, weights);
  // Runs before the aliases are made, so an alias shares the already swapped array. The other way
  // round, name and alias would both match and be swapped and counted separately.
  linear_attn_conv1d_to_mlx(weights);
  normalize_keys(weights);
  return weights;
}

namespace {

// The sorted "model-" shards beside an index (the index's own check passed first); empty for a
// directory without an index or without such shards, which read the single file.
std::vector<std::string> listed_shards(const std::string& model_dir) {
  std::vector<std::string> shards;
  if (!fs::exists(fs::status(model_dir + "/model.safetensors.index.json"))) return shards;
  // The index selects the sharded layout and names the files that must be there; the shards
  // loaded are what the directory holds.
  check_indexed_shards(model_dir);
  for (const auto& entry : fs::directory_iterator(model_dir)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".safetensors" && starts_with(p.filename().string(), "model-")) {
      shards.push_back(p.string());
    }
  }
  // Directory iteration has no defined order. Sorting makes shard 00001 load before 00002, which
  // decides whose copy of a duplicate tensor is kept.
  std::sort(shards.begin(), shards.end());
  return shards;
}

}  // namespace

void load_weights_safetensors(const std::string& model_dir, WeightMap& weights) {
  const std::vector<std::string> shards = listed_shards(model_dir);
  if (shards.empty()) {
    insert_absent(weights, mx::load_safetensors(model_dir + "/model.safetensors").first);
    return;
  }
  load_weights_shards(shards, weights);
}

// Gives names and shapes as stored in the files: no axis swap, no aliases, and the loaded model
// directory is not recorded.
WeightMap checkpoint_tensors(const std::string& model_dir) {
  WeightMap weights;
  std::vector<std::string> files = listed_shards(model_dir);
  if (files.empty()) files.push_back(model_dir + "/model.safetensors");
  for (const std::string& file : files) insert_absent(weights, mx::load_safetensors(file).first);
  return weights;
}

void load_weights_shards(const std::vector<std::string>& shards, WeightMap& weights) {
  uint64_t total = 0;
  for (const auto& s : shards) total += size_or_zero(s);
  std::fprintf(stderr, "Loading %d shards (%.2f GiB)...\n", static_cast<int>(shards.size()),
               total / kGiB);
  uint64_t loaded = 0;
  for (size_t i = 0; i < shards.size(); ++i) {
    // Polled once before each shard. On a cancel the shards already merged stay in weights, and
    // the exception tells the caller the map is incomplete.
    if (g_load_cancelled.load(std::memory_order_acquire)) {
      throw std::runtime_error("load cancelled by user (Ctrl+C)");
    }
    insert_absent(weights, mx::load_safetensors(shards[i]).first);
    loaded += size_or_zero(shards[i]);
    print_load_progress(static_cast<int32_t>(i + 1), static_cast<int32_t>(shards.size()), loaded,
                        total);
  }
}

void load_weights_mtp(const std::string& model_dir, WeightMap& weights) {
  const std::string path = mtp_sidecar_path(model_dir).string();
  // The variables count by being set, whatever their value: an empty QETA_MTP enables the sidecar,
  // and an empty QETA_NO_MTP overrides it.
  if (std::getenv("QETA_MTP") == nullptr || std::getenv("QETA_NO_MTP") != nullptr) return;
  if (!fs::exists(path)) return;
  auto [tensors, metadata] = mx::load_safetensors(path);
  // The shift works on a copy of the sidecar's own tensors, so entries already in weights are not
  // shifted.
  WeightMap work = tensors;
  const char* status = "none";
  // Metadata saying the shift was applied must skip it here, or the norms would be raised by 1
  // twice.
  if (auto it = metadata.find("norm_shift"); it != metadata.end() && it->second == "applied") {
    status = "pre-applied";
  } else if (mtp_shift_norms(work) > 0) {
    status = "applied";
  }
  insert_absent(weights, work);
  // The count is what the sidecar file holds, including tensors insert_absent dropped because the
  // name was taken.
  std::fprintf(stderr, "[mlx-tarvo] loaded MTP sidecar: %s (%zu tensors, norm_shift=%s)\n",
               path.c_str(), tensors.size(), status);
}

// Adds 1 to the rank-1 MTP norm vectors and returns how many it changed. It keeps no record of
// having run, so a second call shifts them again.
int32_t mtp_shift_norms(WeightMap& weights) {
  int32_t n = 0;
  for (auto& [name, a] : weights) {
    if (is_mtp_norm(name) && a.ndim() == 1) {
      a = plus_one(a);
      ++n;
    }
  }
  return n;
}

int32_t linear_attn_conv1d_to_mlx(WeightMap& weights) {
  std::vector<std::string> names;
  for (const auto& [name, a] : weights) {
    if (name.find("linear_attn.conv1d.weight") != std::string::npos) names.push_back(name);
  }
  int32_t n = 0;
  for (const auto& name : names) {
    mx::array& a = weights.at(name);
    // Shape {8, 1, 4} becomes {8, 4, 1}. A second pass sees 4 in the middle and leaves it, so
    // repeating the call changes nothing; with K = 1 both layouts are the same.
    if (a.ndim() == 3 && a.shape(1) == 1 && a.shape(2) > 1) {
      a = mx::swapaxes(a, 1, 2);
      ++n;
    }
  }
  if (n != 0) {
    std::fprintf(
        stderr, "[mlx-tarvo] linear_attn conv1d: transposed %d HF (out,1,K) -> MLX (out,K,1)\n", n);
  }
  return n;
}

// Adds second names and keeps the originals. An alias already present keeps its array and is not
// counted.
int32_t normalize_keys_alias(WeightMap& weights,
                             const std::vector<std::pair<std::string, mx::array>>& snapshot) {
  int32_t n = 0;
  for (const auto& [name, a] : snapshot) {
    std::string alias;
    if (starts_with(name, "model.language_model.")) {
      // 21 is the length of "model.language_model.": "model.language_model.embed_tokens.weight"
      // gains the alias "language_model.model.embed_tokens.weight". Below, 13 is the length of
      // "model.visual.".
      alias = "language_model.model." + name.substr(21);
    } else if (starts_with(name, "model.visual.")) {
      alias = "visual." + name.substr(13);
    } else {
      continue;
    }
    if (weights.try_emplace(alias, a).second) ++n;
  }
  return n;
}

int32_t normalize_keys(WeightMap& weights) {
  // Inserting into an unordered_map can rehash it and invalidate iterators, so the aliases are
  // derived from a copy of the entries.
  std::vector<std::pair<std::string, mx::array>> snapshot(weights.begin(), weights.end());
  const int32_t n = normalize_keys_alias(weights, snapshot);
  if (n != 0) {
    std::fprintf(
        stderr,
        "[mlx-tarvo] normalize_keys: added %d alias(es) for the model.<submodel>.* layout\n", n);
  }
  return n;
}

void preload_weights(const WeightMap& weights) {
  if (std::getenv("QETA_NO_PRELOAD") != nullptr) return;
  std::fprintf(stderr, "Materializing %zu tensors...\n", weights.size());
  const auto start = std::chrono::steady_clock::now();
  const int total = static_cast<int>(weights.size());
  int done = 0;
  std::vector<mx::array> batch;
  batch.reserve(64);
  for (const auto& [name, a] : weights) {
    // The copy is a handle to the same array, so evaluating the batch also materialises the map's
    // entry.
    batch.push_back(a);
    if (batch.size() == 64) {
      // Polled once per full batch, before that batch is evaluated; earlier batches stay
      // materialised.
      if (g_load_cancelled.load(std::memory_order_acquire)) {
        throw std::runtime_error("materialization cancelled (Ctrl+C)");
      }
      mx::eval(batch);
      done += 64;
      std::fprintf(stderr, "\r  materializing: %d/%d tensors", done, total);
      std::fflush(stderr);
      batch.clear();
    }
  }
  // The remainder: 65 tensors make one batch of 64 and one of 1 here.
  if (!batch.empty()) {
    done += static_cast<int>(batch.size());
    mx::eval(batch);
  }
  const double secs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count() /
      1e9;
  std::fprintf(stderr, "\r  materialized %d/%d tensors in %.1fs\n", done, total, secs);
}

}  // namespace quon
