// The adapter fuse and the sidecar copy.
#include "win-tarvo-server/train/fuse.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "win-tarvo-server/foundation/output_file.h"
#include "win-tarvo-server/model/model_dir.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/adapter_files.h"

namespace quon {

namespace fs = std::filesystem;

// Adds a trained adapter to its base model's weights and writes the result as a single checkpoint.
// fuse_lora_checkpoint loads both, lets fuse_one_lora_base replace entries of the weight map
// target by target, then copies the sidecars and saves the map. A quantised weight has to be
// unpacked, added to and packed again, which takes its bit width and group size; fuse_infer_quant
// works them out from the shapes when the configuration has no entry for the tensor. The output
// directory is not touched until the targets are done.
std::pair<int, int> fuse_infer_quant(int64_t in_dim, int64_t packed, int64_t groups) {
  auto good_bits = [](int64_t b) { return (b >= 1 && b <= 6) || b == 8; };
  auto good_group = [](int64_t g) { return g == 32 || g == 64 || g == 128; };
  const int64_t total = packed * 32;
  // With a usable input width the answer is direct: 128 words hold 4096 bits per row, so a width
  // of 1024 means 4 bits, and 16 scale columns mean groups of 64.
  if (in_dim > 0 && packed > 0 && groups > 0 && total % in_dim == 0 && in_dim % groups == 0) {
    const int64_t bits = total / in_dim;
    const int64_t group = in_dim / groups;
    if (good_bits(bits) && good_group(group)) return {static_cast<int>(bits), static_cast<int>(group)};
  }
  if (packed > 0 && groups > 0) {
    // The shapes alone are ambiguous, and the lowest bit width that fits wins: 128 words and 16
    // columns give groups of 256 at 1 bit, which is refused, then 128 at 2 bits, so the result is
    // (2, 128) although 4 bits in groups of 64 has the same shapes.
    for (int64_t bits : {1, 2, 3, 4, 5, 6, 8}) {
      if (total % bits != 0) continue;
      const int64_t width = total / bits;
      if (width <= 0 || width % groups != 0) continue;
      if (good_group(width / groups)) {
        return {static_cast<int>(bits), static_cast<int>(width / groups)};
      }
    }
  }
  // Both are divisors in the return below, so a zero has to stop here.
  if (in_dim <= 0 || groups <= 0) {
    throw std::runtime_error("fuse: cannot infer quantization of a weight with input width " +
                             std::to_string(in_dim) + " and " + std::to_string(groups) +
                             " scale columns");
  }
  return {static_cast<int>(total / in_dim), static_cast<int>(in_dim / groups)};
}

bool fuse_one_lora_base(WeightMap& weights, const ModelConfig& config, const LoRAState& lora,
                        const std::string& target) {
  const mx::array& a = lora.lora_a.at(target);
  const mx::array& b = lora.lora_b.at(target);
  const auto wit = weights.find(target + ".weight");
  if (wit == weights.end()) return false;
  const mx::array scale(lora.alpha / static_cast<float>(lora.rank));
  // A B is in x out while weights are stored out x in, hence the swap. Only the last two axes
  // change places, so stacked experts keep their leading expert axis.
  const mx::array delta = mx::swapaxes(mx::multiply(mx::matmul(a, b), scale), -1, -2);
  const auto sit = weights.find(target + ".scales");
  if (sit == weights.end()) {
    const mx::array& w = wit->second;
    // The sum is formed in float32 and rounded once, back to the type the base stores.
    mx::array fused = mx::astype(mx::add(mx::astype(w, mx::float32), delta), w.dtype());
    fused.eval();
    wit->second = fused;
    return true;
  }
  const auto bit = weights.find(target + ".biases");
  std::optional<mx::array> biases;
  if (bit != weights.end()) biases = bit->second;
  int bits = 0;
  int group = 0;
  // An explicit entry goes first because inference from shapes can settle on another layout.
  const auto per_tensor = config.quant_tensors.find(target);
  if (per_tensor != config.quant_tensors.end()) {
    bits = per_tensor->second.bits;
    group = per_tensor->second.group_size;
  } else {
    if (a.ndim() < 2) throw std::runtime_error("fuse: adapter A of " + target + " is not a matrix");
    // A is in x r, or E x in x r for experts, so its second-last axis is the unpacked width that
    // the packed weight no longer shows.
    const int64_t in_dim = a.shape(static_cast<int>(a.ndim()) - 2);
    const mx::array& w = wit->second;
    const mx::array& s = sit->second;
    std::tie(bits, group) = fuse_infer_quant(in_dim, w.shape(static_cast<int>(w.ndim()) - 1),
                                             s.shape(static_cast<int>(s.ndim()) - 1));
  }
  const mx::array wf =
      mx::dequantize(wit->second, sit->second, biases, group, bits, config.quant_mode);
  const mx::array f = mx::add(wf, delta);
  std::vector<mx::array> q = mx::quantize(f, group, bits, config.quant_mode);
  // The codes are chosen against the float32 sum's steps; the steps are stored in the base's
  // own types, as quantising a weight of that type would store them.
  const mx::Dtype scales_dtype = sit->second.dtype();
  q.at(1) = mx::astype(q.at(1), scales_dtype);
  if (q.size() > 2) q.at(2) = mx::astype(q.at(2), biases ? biases->dtype() : scales_dtype);
  mx::eval(q);
  weights.insert_or_assign(target + ".weight", q.at(0));
  weights.insert_or_assign(target + ".scales", q.at(1));
  if (q.size() > 2 && biases) weights.insert_or_assign(target + ".biases", q.at(2));
  return true;
}

void fuse_copy_model_sidecars(const std::string& src_dir, const std::string& out_dir) {
  const fs::path s(src_dir);
  const fs::path o(out_dir);
  fs::create_directories(o);
  for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json",
                           "generation_config.json", "chat_template.jinja"}) {
    if (fs::exists(s / name)) copy_output_file((s / name).string(), (o / name).string(), "fuse");
  }
  fs::remove(o / "model.safetensors.index.json");
  // Paths are gathered first and deleted afterwards, since whether a directory iterator still sees
  // entries removed during the walk is unspecified. The "model-" prefix matches shards such as
  // model-00001-of-00002.safetensors but not model.safetensors.
  std::vector<fs::path> stale;
  for (const fs::directory_entry& e : fs::directory_iterator(o)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("model-", 0) == 0 && e.path().extension() == ".safetensors") {
      stale.push_back(e.path());
    }
  }
  for (const fs::path& p : stale) fs::remove(p);
}

FuseResult fuse_lora_checkpoint(const FuseConfig& cfg) {
  FuseResult result;
  try {
    // This changes MLX's default device and is not undone on return.
    mx::set_default_device(mx::Device(mx::Device::cpu, 0));
    const std::string dir = resolve_model_dir(cfg.base_model);
    const ModelConfig config = load_config(dir);
    WeightMap weights = load_weights(dir);
    preload_weights(weights);
    const LoRAState lora = load_lora_adapter(cfg.adapter_dir);
    for (const std::string& t : lora.targets) fuse_one_lora_base(weights, config, lora, t);
    // A failure takes back the sidecars already copied.
    OutputFiles outputs;
    fuse_copy_model_sidecars(dir, cfg.out_dir);
    const std::string file = cfg.out_dir + "/model.safetensors";
    mx::save_safetensors(file, weights, {});
    OutputFiles::note(file);
    outputs.keep();
    result.ok = true;
    result.message = "fused checkpoint written to " + cfg.out_dir;
  } catch (const std::exception& e) {
    result.ok = false;
    result.message = e.what();
  }
  return result;
}

}  // namespace quon
