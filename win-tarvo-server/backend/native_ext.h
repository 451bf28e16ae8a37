// The gate in front of an optional native kernel library (the path in MLX_TARVO_NATIVE_EXT).
// Callers dispatch into it only when the gate allows, else they use the JIT kernels. The file
// check, load and ABI handshake run once per process; a refusal is reported once on standard
// error. A library that was loaded stays loaded, whatever the verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quon::ext {

struct ProbeResult {
  bool ok = false;                   // the extension may be used
  std::string message;               // one line on the outcome
  std::vector<std::string> missing;  // required symbols nobody exports, in the required order
  // The expected version after a passed handshake, the extension's own after a mismatch, else 0.
  std::uint32_t abi_version = 0;
  void* handle = nullptr;  // the loaded extension; not owned, never released
};

// Who exports a symbol: a module already in the process (the extension itself counts once it
// is loaded), only the extension, or nobody.
enum class SymbolSource { stock = 0, extension = 1, absent = 2 };

// Whether a caller that needs `required` may dispatch into the extension. The first call (and
// the first after a reset) reads QETA_NATIVE_EXT_DISPATCH ("0" disables the gate) and
// MLX_TARVO_NATIVE_EXT and decides; every call of a positive verdict checks its own list again.
bool native_dispatch_allowed(const std::vector<std::string>& required);
// The cached verdict. Not protected against a concurrent first decision or reset.
const ProbeResult& gate_result();
// Back to the unprobed state: the next call reads the environment and probes again.
void reset_gate_for_tests();

// The full check of one extension file; touches no cached state.
ProbeResult probe(const std::string& path, const std::vector<std::string>& required,
                  std::uint32_t expected);
// The names that neither a module of the process nor (for a non-null handle) the extension
// exports, in input order.
std::vector<std::string> missing_symbols(void* handle, const std::vector<std::string>& names);
bool stock_has_symbol(const std::string& name);
bool ext_has_symbol(void* handle, const std::string& name);
SymbolSource find_symbol(void* handle, const std::string& name);

namespace detail {
// Existence check, load and handshake. On success `ok` is still false with an empty message,
// `abi_version` the expected one and `handle` set: the decision is the caller's.
ProbeResult open_and_verify_abi(const std::string& path, std::uint32_t expected);
// A refusal: the message with the fallback hint appended.
ProbeResult fail(std::string message);
}  // namespace detail

}  // namespace quon::ext
