// The gated-delta step's choice of implementation and the kernel store.
#include "win-tarvo-server/arch/qwen35/gated_delta_step.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "win-tarvo-server/backend/gated_delta.h"
#include "win-tarvo-server/backend/qwen35_gated_delta.h"
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen35 {
namespace {

constexpr long long kThreadgroupBytes = 32768;
constexpr int kValueRowsPerGroup = 16;

const std::vector<std::string> kInputNames = {"q", "k", "v", "g", "beta", "state_in", "T"};
const std::vector<std::string> kOutputNames = {"y", "state_out"};

// The Metal bodies of both kernels are not carried in this build: its framework compiles no
// Metal, so that text could never be built or checked here. What stays is the part of the
// blocked text that the tile substitution rewrites.
const std::string& plain_kernel_source() {
  static const std::string source;
  return source;
}

mx::fast::MetalKernelFunction build_kernel(const std::string& name, const std::string& source) {
  return mx::fast::metal_kernel(name, kInputNames, kOutputNames, source, "",
                                /*ensure_row_contiguous=*/true, /*atomic_outputs=*/false);
}

}  // namespace

bool gdn_ops_from(const char* value) { return value != nullptr; }

bool gdn_blocked_from(const char* value) {
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

int gdn_block_t_from(const char* value) {
  if (value == nullptr) return 16;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  if (end == value) return 16;
  return v == 8 || v == 16 || v == 32 ? static_cast<int>(v) : 16;
}

const GdnSwitches& gdn_env_switches() {
  static const GdnSwitches switches{
      [] {
        static const bool on = gdn_ops_from(std::getenv("QETA_GDN_OPS"));
        return on;
      },
      [] {
        static const bool on = gdn_blocked_from(std::getenv("QETA_GDN_BLOCKED"));
        return on;
      },
      [] {
        static const int start = gdn_block_t_from(std::getenv("QETA_GDN_BLOCK_T"));
        return start;
      }};
  return switches;
}

long long gdn_tile_bytes(int tile, int Dk) {
  // key and query tiles of Dk + 8 floats a row, a value tile of DB + 8, a decay and a strength
  return static_cast<long long>(tile) * (8LL * (static_cast<long long>(Dk) + 8) + 104);
}

bool gdn_blocked_fits(int Dk, int Dv) {
  return Dk > 0 && Dv > 0 && Dk % 32 == 0 && Dv % kValueRowsPerGroup == 0 &&
         gdn_tile_bytes(8, Dk) <= kThreadgroupBytes;
}

int gdn_blocked_tile(int start, int Dk) {
  int tile = start;
  if (tile == 8) return tile;
  while (gdn_tile_bytes(tile, Dk) > kThreadgroupBytes) {
    tile /= 2;
    if (tile <= 8) break;
  }
  return tile;
}

GdnChoice gdn_choose(bool training, bool cpu_device, const GdnSwitches& switches, int Dk, int Dv) {
  if (training) return {GdnForm::ops_training, 0};
  if (cpu_device) return {switches.ops() ? GdnForm::ops : GdnForm::cpu_kernel, 0};
  const bool blocked = switches.blocked();
  const int start = switches.tile_start();
  if (blocked && gdn_blocked_fits(Dk, Dv)) {
    return {GdnForm::gpu_blocked, gdn_blocked_tile(start, Dk)};
  }
  return {GdnForm::gpu_kernel, 0};
}

std::string gdn_blocked_metal_lo() {
  return "constexpr int TB = 32;\n"
         "constexpr int DB = 16;\n"
         "constexpr int NT = 32 * DB;\n";
}

std::string gdn_blocked_metal_hi() { return ""; }

std::string gdn_blocked_metal_body() { return gdn_blocked_metal_lo() + gdn_blocked_metal_hi(); }

std::string gdn_blocked_source(int TB, int DB) {
  std::string source = gdn_blocked_metal_body();
  auto set = [&source](const std::string& from, const std::string& to) {
    const size_t at = source.find(from);
    if (at != std::string::npos) source.replace(at, from.size(), to);
  };
  if (TB != 32) set("constexpr int TB = 32;", "constexpr int TB = " + std::to_string(TB) + ";");
  if (DB != 16) set("constexpr int DB = 16;", "constexpr int DB = " + std::to_string(DB) + ";");
  return source;
}

const mx::fast::MetalKernelFunction& gated_delta_kernel_fn() {
  static const mx::fast::MetalKernelFunction fn =
      build_kernel("gated_delta_step", plain_kernel_source());
  return fn;
}

const mx::fast::MetalKernelFunction& gated_delta_blocked_kernel_fn(int TB) {
  // The model thread alone reaches the GPU branch, so the store needs no lock.
  static std::map<int, mx::fast::MetalKernelFunction> kernels;
  auto it = kernels.find(TB);
  if (it != kernels.end()) return it->second;
  mx::fast::MetalKernelFunction fn =
      build_kernel("gated_delta_step_blocked_tb" + std::to_string(TB),
                   gdn_blocked_source(TB, kValueRowsPerGroup));
  return kernels.emplace(TB, std::move(fn)).first->second;
}

std::vector<mx::array> gated_delta_step(const mx::array& q, const mx::array& k, const mx::array& v,
                                        const mx::array& g, const mx::array& beta,
                                        const mx::array& state, int T, mx::Dtype dtype, int Dk,
                                        int Dv, int Hk, int Hv) {
  const GdnChoice choice =
      gdn_choose(arch_train_moe_flag(), mx::default_device().type == mx::Device::cpu,
                 gdn_env_switches(), Dk, Dv);
  switch (choice.form) {
    case GdnForm::ops_training:
      return gated_delta_step_ops(q, k, v, g, beta, state, T, Dk, Dv, Hk, Hv);
    case GdnForm::ops: {
      std::vector<mx::array> out = gated_delta_step_ops(q, k, v, g, beta, state, T, Dk, Dv, Hk, Hv);
      out[0] = mx::astype(out[0], dtype);
      return out;
    }
    case GdnForm::cpu_kernel:
      return gated_delta_cpu(q, k, v, g, beta, state, Hk, Hv, dtype);
    case GdnForm::gpu_kernel:
    case GdnForm::gpu_blocked:
      break;
  }
  // This build's kernel functions take the inputs alone (no launch geometry), and building one
  // already throws: there is no Metal device to launch on.
  const mx::fast::MetalKernelFunction& kernel = choice.form == GdnForm::gpu_blocked
                                                    ? gated_delta_blocked_kernel_fn(choice.tile)
                                                    : gated_delta_kernel_fn();
  return kernel({mx::contiguous(q), mx::contiguous(k), mx::contiguous(v), mx::contiguous(g),
                 mx::contiguous(beta), mx::contiguous(state), mx::array(T, mx::int32)});
}

}  // namespace quon::qwen35
