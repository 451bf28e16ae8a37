// Where a model's multi-token-prediction sidecar (mtp.safetensors) lives: <root>/<key>/, the key
// being a readable name part plus a hash of the model's normalised path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quon {

// <root> / mtp_sidecar_model_key(model_dir) / "mtp.safetensors".
std::filesystem::path mtp_sidecar_path(const std::string& model_dir);
// QETA_MTP_SIDECAR_DIR (lexically normalised) when set and not empty, else "mtp-sidecar" beside
// the program. Neither checked nor created.
std::filesystem::path mtp_sidecar_root();
// "<name part>-<16 hex digits>".
std::string mtp_sidecar_model_key(const std::string& model_dir);
// Canonical form when possible, else absolute, else the lexically normal path.
std::filesystem::path mtp_normalized_path(const std::string& path);
// Letters, digits, '_', '-', '.'; runs of '-' folded; no leading or trailing '-'; "model" when
// nothing is left; at most 120 characters.
std::string mtp_sanitize_key_part(std::string s);
uint64_t mtp_fnv1a64(std::string_view bytes);
std::string mtp_hex64(uint64_t v);

}  // namespace quon
