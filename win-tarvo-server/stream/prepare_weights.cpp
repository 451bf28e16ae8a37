// Weight preparation for an architecture.
#include "win-tarvo-server/stream/prepare_weights.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "win-tarvo-server/foundation/allocation_guard.h"
#include "win-tarvo-server/foundation/effective_context.h"
#include "win-tarvo-server/foundation/load_progress.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/model_dir.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/ram_budget.h"

namespace quon {

namespace fs = std::filesystem;

namespace {

// Readies a model's weights for serving under a memory limit. prepare_model_weights runs the load
// hooks and checks the architecture, then offers the state to the hybrid path and the
// expert-streaming path; each answers false, with the state untouched, when the model is not its
// kind. What remains is loaded whole or left on disk for bounded startup, by mode and estimated
// size. On each path admission gives a verdict and the allocation guard takes its limit before
// tensors are evaluated. The architecture lookup and the two hook lists are process-wide, each
// behind its own mutex.
constexpr double kGiB = 1073741824.0;

std::mutex g_lookup_mu;
ArchLookup g_lookup;

bool present(const char* name) { return std::getenv(name) != nullptr; }

// Zero, negative values and NaN all fail the first test and give 0. The upper bound rounds to 2^64
// as a double, so values from there on saturate, because casting them would be undefined
// behaviour. In between the fraction is cut off: 7.9 gives 7.
uint64_t truncate_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Puts the interrupt handling back on every way out, errors included, so that a failed load
// does not leave Ctrl+C only setting a flag nobody reads any more.
class LoadCancelScope {
 public:
  LoadCancelScope() { install_load_cancel_handler(); }
  ~LoadCancelScope() { restore_default_signal_handler(); }
  LoadCancelScope(const LoadCancelScope&) = delete;
  LoadCancelScope& operator=(const LoadCancelScope&) = delete;
};

// Asked once load_weights has returned, so an interrupt noted during the read becomes an exception
// before the weights are evaluated.
bool cancelled() { return g_load_cancelled.load(std::memory_order_acquire); }

}  // namespace

void set_arch_lookup(ArchLookup lookup) {
  std::lock_guard<std::mutex> lock(g_lookup_mu);
  g_lookup = std::move(lookup);
}

void check_arch_registered(const std::string& arch) {
  ArchLookup lookup;
  {
    // The function is copied under the lock and called outside it, so a lookup that throws, takes
    // long or installs another one does not do so while holding the mutex.
    std::lock_guard<std::mutex> lock(g_lookup_mu);
    lookup = g_lookup;
  }
  // An empty function must not be called; set_arch_lookup(nullptr) therefore leads to the error
  // below for every name.
  if (lookup) {
    lookup(arch);
    return;
  }
  throw std::runtime_error("ArchRegistry: unknown arch '" + arch +
                           "'; registered archs: (none \u2014 no arch pack registered; check "
                           "-force_load)");
}

// Zero stands both for a directory without weight files and for one that could not be read in
// full, so callers treat it as an error and not as a small model.
uint64_t resident_bytes_of(const std::string& model_dir) {
  // Any doubt about the inventory (an unreadable entry, a broken link, an overflowing total)
  // answers 0: a partial count would look like a model smaller than it is.
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(model_dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return 0;
    std::error_code e2;
    fs::file_type type = it->symlink_status(e2).type();
    if (e2) return 0;
    // A link's own type says nothing about its target, so the target is asked for. A link leading
    // nowhere sets the error and turns the whole answer into 0, whatever the link is called.
    if (type == fs::file_type::symlink || type == fs::file_type::unknown ||
        type == fs::file_type::none) {
      type = it->status(e2).type();
      if (e2) return 0;
    }
    // The extension is compared by case, so "x.SAFETENSORS" is not counted. Links to directories
    // are not entered under the iterator's default options.
    if (type != fs::file_type::regular || it->path().extension() != ".safetensors") continue;
    const uint64_t n = it->file_size(e2);
    // Compared by subtraction because total + n could wrap round before the test saw it.
    if (e2 || n > std::numeric_limits<uint64_t>::max() - total) return 0;
    total += n;
  }
  // An increment that fails leaves the iterator at the end, so the loop stops as if the walk were
  // complete; this check tells the two apart.
  if (ec) return 0;
  return total;
}

// Both factors are raised to at least 1 while still signed, so a missing or negative setting
// cannot become a huge unsigned number. With 48 layers, 8 experts per token and no larger
// expert_cap there are 32 slots: 48 * 32 * 2.25 MiB is 3.375 GiB, and with the fixed 4 GiB the
// peak is 7.375 GiB.
uint64_t qwen4_hybrid_peak_bytes(const ModelConfig& config) {
  const uint64_t layers = static_cast<uint64_t>(std::max(config.num_hidden_layers, 1));
  const uint64_t slots = static_cast<uint64_t>(
      std::max(4 * std::max(config.num_experts_per_tok, 1), moe_stream_config().expert_cap));
  return layers * slots * 9 * 262144ULL + (4ULL << 30);
}

bool qwen4_hybrid_is_streamed(const std::string& name) {
  return name.find("switch_mlp") != std::string::npos ||
         name.find("ngram_embedding.shards") != std::string::npos;
}

void qwen4_materialize_dense(WeightMap& weights) {
  // Paging in happens on the host; whatever device and stream the caller had come back after,
  // also when a short shard read throws.
  struct DefaultsBack {
    mx::Device device = mx::default_device();
    mx::Stream stream = mx::default_stream(mx::default_device());
    ~DefaultsBack() {
      mx::set_default_device(device);
      mx::set_default_stream(stream);
    }
  } back;
  const mx::Device cpu(mx::Device::cpu, 0);
  mx::set_default_device(cpu);
  const mx::Stream cpu_stream = mx::default_stream(cpu);
  mx::set_default_stream(cpu_stream);
  int materialized = 0, skipped = 0;
  for (auto& [name, a] : weights) {
    // Streamed entries stay in the map unevaluated, so their data is not read here.
    if (qwen4_hybrid_is_streamed(name)) {
      ++skipped;
      continue;
    }
    // One tensor at a time: the dense part alone may be most of what fits.
    a.eval();
    // Waiting for the stream keeps the work of one tensor from overlapping that of the next.
    mx::synchronize(cpu_stream);
    if (++materialized % 32 == 0) {
      std::fprintf(stderr, "\r  [qwen4] dense page-in %d (skip %d streamed)", materialized,
                   skipped);
      std::fflush(stderr);
    }
  }
  std::fprintf(stderr, "\n[qwen4] dense materialized: %d tensors, skipped %d streamed\n",
               materialized, skipped);
}

bool try_prepare_qwen4_hybrid(ModelLoadState& st) {
  if (!st.config.qwen4_exp) return false;
  st.bounded_startup = false;
  const uint64_t available = measured_available_bytes();
  RamBudgetPlan plan;
  // A plan from apply_ram_budget is copied and wins; null falls back to one tuned to the memory
  // measured just before.
  if (const RamBudgetPlan* p = apply_ram_budget(st.config)) {
    plan = *p;
  } else {
    plan = autotune_ram_budget(ram_budget_inputs(st.config, available, 1, 1, false));
  }
  const uint64_t peak = qwen4_hybrid_peak_bytes(st.config);
  plan.budget_bytes = requested_allocation_limit(plan.budget_bytes);
  plan.projected_peak_bytes = peak;
  // The computed peak takes the place of the weight size, since the expert tensors are not loaded
  // whole.
  AdmissionVerdict v = check_load_admission(st.config, plan, peak);
  v.mode = AdmissionMode::resident;
  enforce_load_admission(v);
  configure_allocation_guard(v.limit_bytes);
  st.allocation_limit_bytes = v.limit_bytes;
  std::fprintf(stderr,
               "[qwen4] hybrid load: mmap checkpoint, experts pread, no preload (peak=%.2f GiB)\n",
               peak / kGiB);
  {
    LoadCancelScope scope;
    // The map is built in a local and moved in only after the cancel check, so a cancelled load
    // leaves st.weights as it was. The scope closes before the page-in, during which Ctrl+C has
    // its default effect again.
    WeightMap weights = load_weights(st.model_dir);
    if (cancelled()) throw std::runtime_error("load cancelled by user (Ctrl+C)");
    st.weights = std::move(weights);
  }
  qwen4_materialize_dense(st.weights);
  return true;
}

// Loads the map first, because the split into resident and expert tensors is worked out from its
// entries. The expert cap follows from that split, the projected peak from the cap, and only after
// admission are the resident tensors read in.
bool try_prepare_moe_streaming(ModelLoadState& st) {
  if (!moe_stream_config().stream || st.config.num_experts < 1) return false;
  const uint64_t on_disk = resident_bytes_of(st.model_dir);
  if (on_disk == 0) throw std::runtime_error("weight inventory is empty or unreadable");
  LoadCancelScope scope;
  st.weights = load_weights(st.model_dir);
  if (cancelled()) throw std::runtime_error("cancelled");
  const ExpertLayout layout = build_expert_layout(st.weights, st.config);
  std::fprintf(stderr, "[moe-stream] %.2f GiB resident + %.2f GiB expert (%zu keys)\n",
               layout.resident_bytes / kGiB, layout.expert_bytes / kGiB, layout.expert_keys.size());
  const uint64_t available = measured_available_bytes();
  // One expert's share summed over all expert tensors, so a cap equal to num_experts would cover
  // expert_bytes in full. The division relies on the num_experts check at the top.
  const uint64_t per_expert = layout.expert_bytes / static_cast<uint64_t>(st.config.num_experts);
  const uint64_t total = os::total_ram_bytes();
  const uint64_t budget = truncate_u64(static_cast<double>(available) * 0.88);
  AutoEcapIn ecap_in;
  ecap_in.experts = st.config.num_experts;
  ecap_in.min_cap = 6;
  ecap_in.requested_cap = moe_stream_config().expert_cap;
  ecap_in.expert_bytes = static_cast<int64_t>(per_expert);
  ecap_in.resident_bytes = static_cast<int64_t>(layout.resident_bytes);
  ecap_in.alloc_budget = static_cast<int64_t>(budget);
  ecap_in.alloc_reserve = 4000000000LL;
  ecap_in.available_bytes = static_cast<int64_t>(available);
  ecap_in.total_ram = total;
  ecap_in.no_share_ceiling = false;
  ecap_in.ram_share = 0.4;
  const AutoEcapResult cap = auto_ecap(ecap_in);
  std::fprintf(stderr, "[moe-stream] auto_ecap=%d (%s)\n", cap.cap, cap.reason_str());
  // Makes the chosen cap visible through applied_ram_budget(); the local plan below serves
  // admission only.
  publish_ecap_only(cap.cap);
  RamBudgetPlan plan{};
  plan.ecap = 1;
  plan.budget_bytes = requested_allocation_limit(budget);
  plan.slack_bytes = 4000000000ULL;
  // A negative cap counts as 0, as the cast would otherwise make it enormous. For a cap of 6 the
  // peak is six expert shares, the 4,000,000,000 byte slack and the resident tensors.
  plan.projected_peak_bytes = static_cast<uint64_t>(std::max(cap.cap, 0)) * per_expert +
                              4000000000ULL + layout.resident_bytes;
  std::fprintf(stderr,
               "[moe-stream] plan: resident=%.2f GiB + ecap=%d x %.2f MiB + slack=%.1f GiB -> "
               "peak=%.2f GiB (budget=%.2f GiB)\n",
               layout.resident_bytes / kGiB, cap.cap, per_expert / 1048576.0,
               plan.slack_bytes / 1e9, plan.projected_peak_bytes / kGiB, plan.budget_bytes / kGiB);
  AdmissionVerdict v = check_load_admission(st.config, plan, layout.resident_bytes);
  // Admission was judged on the resident part; the verdict is given the full checkpoint size
  // before it is enforced.
  v.weight_bytes = on_disk;
  enforce_load_admission(v);
  configure_allocation_guard(v.limit_bytes);
  // Set after the guard, whose own log line reports the cache as disabled, so that this limit is
  // the one that stays.
  mx::set_cache_limit(2000000000ULL);
  st.allocation_limit_bytes = v.limit_bytes;
  {
    // Array copies share their data with the entries of st.weights, so preloading this smaller map
    // also fills the originals while the expert tensors stay unevaluated.
    WeightMap resident;
    for (const auto& [name, a] : st.weights) {
      if (!layout.expert_keys.count(name)) resident.emplace(name, a);
    }
    preload_weights(resident);
  }
  if (present("QETA_CALIB_CPU")) {
    uint64_t wired = 0;
    size_t failed = 0;
    for (auto& [name, a] : st.weights) {
      if (layout.expert_keys.count(name)) continue;
      // The data pointer exists only after evaluation, so this must come before the pages are
      // locked. A failed lock is counted and does not stop the load.
      a.eval();
      const uint64_t bytes = static_cast<uint64_t>(a.itemsize()) * a.size();
      if (bytes == 0) continue;
      if (os::lock_pages(a.raw_data(), bytes)) {
        wired += bytes;
      } else {
        ++failed;
      }
    }
    std::fprintf(stderr, "[moe-stream] CALIB_CPU wired %.2f GiB resident (mlock, %zu failed)\n",
                 wired / kGiB, failed);
  }
  st.bounded_startup = false;
  std::fprintf(stderr, "[moe-stream] ready: %zu expert tensors deferred to ExpertCache\n",
               layout.expert_keys.size());
  return true;
}

namespace {
std::mutex g_load_hooks_mu;
// Built on first use, so a hook can be added from a static initialiser in another source file
// whatever the order of initialisation.
std::vector<std::function<void()>>& load_hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}
}  // namespace

void add_model_load_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_load_hooks_mu);
  load_hooks().push_back(std::move(hook));
}

namespace {
std::mutex g_release_hooks_mu;
std::vector<std::function<void()>>& release_hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}
}  // namespace

void add_weights_release_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_release_hooks_mu);
  release_hooks().push_back(std::move(hook));
}

// Hooks run in the order they were added and with the mutex held, so a hook must not add a release
// hook or call this function again. One that throws keeps the later ones from running.
void run_weights_release_hooks() {
  std::lock_guard<std::mutex> lock(g_release_hooks_mu);
  for (const auto& hook : release_hooks()) hook();
}

void prepare_model_weights(ModelLoadState& st) {
  {
    std::lock_guard<std::mutex> lock(g_load_hooks_mu);
    // Runs before the architecture check, so the hooks have done their work even when the load is
    // then refused. The mutex is held meanwhile; a hook must not call add_model_load_hook.
    for (const auto& hook : load_hooks()) hook();
  }
  check_arch_registered(st.config.arch);
  // The hybrid path is asked first and so takes a qwen4_exp model even when expert streaming is
  // switched on.
  if (try_prepare_qwen4_hybrid(st)) return;
  if (try_prepare_moe_streaming(st)) return;
  const uint64_t available = measured_available_bytes();
  RamBudgetPlan plan;
  if (const RamBudgetPlan* p = apply_ram_budget(st.config)) {
    plan = *p;
  } else {
    plan = autotune_ram_budget(ram_budget_inputs(st.config, available, 1, 1, false));
  }
  plan.budget_bytes = requested_allocation_limit(plan.budget_bytes);
  const uint64_t on_disk = resident_bytes_of(st.model_dir);
  if (on_disk == 0) throw std::runtime_error("weight inventory is empty or unreadable");
  const MemoryEstimate est = estimate_memory(
      st.config, effective_max_context(st.config.max_position_embeddings), 0, false);
  const uint64_t threshold = truncate_u64(static_cast<double>(available) * 0.7);
  // With 16 GiB available the threshold is 11.2 GiB, so an estimate of 12.71 GiB is over. A
  // reading of 0 is left out, since its threshold of 0 would put any estimate over.
  const bool over = available != 0 && est.total_bytes > threshold;
  const WeightStreamMode mode = weight_stream_settings().mode;
  bool bounded = false, confirm = false;
  // On streams and asks for confirmation whatever the size. Otherwise only a model over the
  // threshold is confirmed, and it streams in Auto mode but stays resident in any other.
  if (mode == WeightStreamMode::On) {
    bounded = confirm = true;
  } else if (over) {
    confirm = true;
    bounded = mode == WeightStreamMode::Auto;
    if (bounded) {
      std::fprintf(stderr,
                   "[auto] estimated %.2f GiB > %.0f%% of %.2f GiB available -> stream-only mode\n",
                   est.total_bytes / kGiB, 70.0, available / kGiB);
    }
  }
  // Stored before the steps that can throw, so the state shows the chosen form even after a failed
  // load.
  st.bounded_startup = bounded;
  if (confirm &&
      !confirm_large_model_load(st.model_dir, on_disk, available, est.total_bytes, bounded)) {
    throw std::runtime_error("load cancelled by user");
  }
  uint64_t admitted = on_disk;
  if (bounded) {
    // Only the presence of the variables counts, not their value, and QETA_NO_MTP cancels
    // QETA_MTP.
    if (present("QETA_MTP") && !present("QETA_NO_MTP")) {
      throw std::runtime_error("MTP sidecar unsupported with bounded startup");
    }
    const uint64_t window = stream_window_bytes(st.model_dir, st.config);
    if (window > std::numeric_limits<uint64_t>::max() - plan.slack_bytes) {
      throw std::runtime_error("streaming peak overflow");
    }
    plan.projected_peak_bytes = window + plan.slack_bytes;
    // A bounded start is admitted by the size of one window, a resident one by the whole
    // checkpoint.
    admitted = window;
  }
  AdmissionVerdict v = check_load_admission(st.config, plan, admitted);
  v.weight_bytes = on_disk;
  if (bounded) {
    if (v.allowed) v.mode = AdmissionMode::stream_only;
    enforce_load_admission(v);
  } else if (!v.allowed && present("QETA_FORCE_RESIDENT")) {
    std::fprintf(stderr,
                 "[admission] FORCE_RESIDENT: overriding block (peak=%.2f GiB > limit=%.2f GiB)\n",
                 v.peak_bytes / kGiB, v.limit_bytes / kGiB);
    v.allowed = true;
    v.reason = "forced resident by QETA_FORCE_RESIDENT";
  } else {
    enforce_load_admission(v);
  }
  configure_allocation_guard(v.limit_bytes);
  st.allocation_limit_bytes = v.limit_bytes;
  if (bounded) {
    std::fprintf(stderr, "[weight-stream] bounded startup: no full weight map, no split copy\n");
    // st.weights is left as it came; nothing has been read into it on this path.
    return;
  }
  LoadCancelScope scope;
  st.weights = load_weights(st.model_dir);
  if (cancelled()) throw std::runtime_error("load cancelled by user (Ctrl+C)");
  if (present("QETA_WIRE_MODEL")) {
    std::fprintf(stderr, "[wire-model] skipping preload \u2014 shards already pinned resident\n");
  } else {
    preload_weights(st.weights);
  }
}

void wire_model_if_requested(const std::string& model) {
  if (!present("QETA_WIRE_MODEL")) return;
  // A model given by name is wired where it really lives, not under a same-named path here.
  const std::string dir = resolve_model_dir(model);
  uint64_t pinned_bytes = 0;
  int pinned = 0, failed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Takes numbered shards directly in the directory: "model-00001-of-00002.safetensors" passes,
    // "model.safetensors" lacks the dash and is skipped.
    if (name.size() <= 5 || name.rfind("model-", 0) != 0 ||
        entry.path().extension() != ".safetensors") {
      continue;
    }
    uint64_t size = 0;
    // The mapping is kept for the life of the process, because unmapping would also undo the lock.
    // A shard that cannot be mapped or locked is counted and the rest are still tried.
    const void* map = os::map_file_readonly(entry.path(), &size);
    if (map != nullptr && os::lock_pages(map, size)) {
      ++pinned;
      pinned_bytes += size;
    } else {
      ++failed;
    }
  }
  std::fprintf(stderr, "[wire-model] pinned %.2f GiB across %d shards (%d failed)\n",
               pinned_bytes / kGiB, pinned, failed);
}

}  // namespace quon
