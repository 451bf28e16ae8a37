// Verification of an action's effect: a screenshot fingerprint before and after it, compared.
// A failed capture is reported in the record, never as an error of the action.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vesk/computer/backend.h"

namespace vesk::computer::verify {

struct Fingerprint {
  std::string path;
  std::string hash;
};

// A "vision" capture's screenshot path and the hash of the file's content (read as lossy
// UTF-8); nothing when the capture, its "screenshot" or the file fails.
std::optional<Fingerprint> shot_hash(backend::ComputerBackend& backend, const std::string& app);
std::optional<Fingerprint> before(backend::ComputerBackend& backend, const std::string& app);
// The verification record; no second capture without a first one.
nlohmann::json after(backend::ComputerBackend& backend, const std::string& app,
                     const std::optional<Fingerprint>& pre);

}  // namespace vesk::computer::verify
