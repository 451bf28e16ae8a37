/*
 * Decides once per process whether an optional kernel library may be used, then answers callers
 * from that decision. The first native_dispatch_allowed call reads the environment and, if a path
 * is set, runs probe, which loads the library, compares versions and looks up the required
 * symbols. The verdict lives in g_gate, decided under g_mu: a negative one holds until the test
 * reset, a positive one is narrowed by each caller's own symbol list. Refusals travel as
 * ProbeResult values with a null handle.
 */
#include "win-tarvo-server/backend/native_ext.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "win-tarvo-server/foundation/os.h"

namespace quon::ext {

namespace {

// This build speaks version 1 of the extension ABI.
constexpr std::uint32_t kAbiVersion = 1;

constinit ProbeResult g_gate{};
std::mutex g_mu;
bool g_probed = false;
bool g_warned = false;

}  // namespace

namespace detail {

// Leaves ok false and the handle null; callers that know more, such as the version or the missing
// names, fill it in afterwards.
ProbeResult fail(std::string message) {
  ProbeResult r;
  r.message = std::move(message);
  r.message +=
      " \xE2\x80\x94 falling back to JIT kernels (unset MLX_TARVO_NATIVE_EXT or set "
      "QETA_NATIVE_EXT_DISPATCH=0 to silence)";
  return r;
}

ProbeResult open_and_verify_abi(const std::string& path, std::uint32_t expected) {
  if (path.empty()) return fail("no native extension path given");
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail("native extension not found at '" + path + "'");
  }
  std::string error;
  void* handle = os::dl_open(path, &error);
  if (handle == nullptr) return fail("native extension failed to load: " + error);
  using AbiVersion = std::uint32_t (*)();
  auto entry = reinterpret_cast<AbiVersion>(os::dl_sym(handle, "qeta_ext_abi_version"));
  if (entry == nullptr) {
    return fail("native extension at '" + path +
                "' predates the ABI handshake (missing qeta_ext_abi_version)");
  }
  const std::uint32_t version = entry();
  if (version != expected) {
    ProbeResult r =
        fail("native extension ABI mismatch at '" + path + "': built for v" +
             std::to_string(version) + ", this binary speaks v" + std::to_string(expected));
    r.abi_version = version;
    return r;
  }
  ProbeResult r;
  r.abi_version = expected;
  r.handle = handle;
  return r;
}

}  // namespace detail

std::vector<std::string> missing_symbols(void* handle, const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    if (os::dl_sym_any(name.c_str()) != nullptr) continue;
    if (handle != nullptr && os::dl_sym(handle, name.c_str()) != nullptr) continue;
    missing.push_back(name);
  }
  return missing;
}

bool stock_has_symbol(const std::string& name) { return os::dl_sym_any(name.c_str()) != nullptr; }

bool ext_has_symbol(void* handle, const std::string& name) {
  return handle != nullptr && os::dl_sym(handle, name.c_str()) != nullptr;
}

SymbolSource find_symbol(void* handle, const std::string& name) {
  if (stock_has_symbol(name)) return SymbolSource::stock;
  if (handle == nullptr) return SymbolSource::absent;
  return ext_has_symbol(handle, name) ? SymbolSource::extension : SymbolSource::absent;
}

ProbeResult probe(const std::string& path, const std::vector<std::string>& required,
                  std::uint32_t expected) {
  ProbeResult result = detail::open_and_verify_abi(path, expected);
  // ok is still false after a passed handshake, so the handle is what tells success from refusal
  // here.
  if (result.handle == nullptr) return result;
  std::vector<std::string> missing = missing_symbols(result.handle, required);
  if (!missing.empty()) {
    std::string joined;
    for (const std::string& name : missing) joined += (joined.empty() ? "" : ", ") + name;
    ProbeResult refused =
        detail::fail("native extension at '" + path + "' is missing required symbols: " + joined);
    // Moved only after joined was built from it. The handle is not copied over, so a refusal gives
    // no access to the loaded library.
    refused.missing = std::move(missing);
    refused.abi_version = result.abi_version;
    return refused;
  }
  result.ok = true;
  result.message = "native extension probed OK at '" + path + "' (ABI v" +
                   std::to_string(result.abi_version) + ")";
  return result;
}

bool native_dispatch_allowed(const std::vector<std::string>& required) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_probed) {
    // Set before the work: if the probe throws, later calls find the gate decided and g_gate still
    // refusing.
    g_probed = true;
    const char* dispatch = std::getenv("QETA_NATIVE_EXT_DISPATCH");
    const char* path = std::getenv("MLX_TARVO_NATIVE_EXT");
    if (dispatch != nullptr && std::string(dispatch) == "0") {
      g_gate.message =
          "native extension dispatch disabled (QETA_NATIVE_EXT_DISPATCH=0) \xE2\x80\x94 JIT path";
    } else if (path != nullptr && *path != '\0') {
      // The lock is held through the load, so concurrent first callers wait for this verdict
      // instead of probing too.
      g_gate = probe(path, required, kAbiVersion);
      if (!g_gate.ok && !g_warned) {
        g_warned = true;
        std::fprintf(stderr, "[mlx-tarvo] %s\n", g_gate.message.c_str());
      }
    } else {
      g_gate.message =
          "no native extension configured (MLX_TARVO_NATIVE_EXT unset) \xE2\x80\x94 JIT path";
    }
  }
  if (!g_gate.ok) return false;
  // The probe checked only the first caller's list: after a first call with {a}, a call with {a,
  // b} is refused here if nobody exports b.
  return missing_symbols(g_gate.handle, required).empty();
}

// Taking and releasing the lock waits for a decision in progress. The reference is to the shared
// object, so a later reset or decision changes what its holder sees.
const ProbeResult& gate_result() {
  { std::lock_guard<std::mutex> lock(g_mu); }
  return g_gate;
}

void reset_gate_for_tests() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_gate.ok = false;
  g_gate.message.clear();
  // Swapping with an empty vector gives the buffer back; clear() would keep its capacity.
  std::vector<std::string>().swap(g_gate.missing);
  g_gate.abi_version = 0;
  g_gate.handle = nullptr;
  g_warned = false;
  g_probed = false;
}

}  // namespace quon::ext
