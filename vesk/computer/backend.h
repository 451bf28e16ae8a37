// The door through which computer use reaches an application: one interface, two backends (the
// desktop backend, named "osascript" after the stored default, and the cua-driver backend), and
// the choice between them by configuration. A backend object lives for one tool call.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vesk/computer/config.h"

namespace vesk::computer::backend {

using Json = nlohmann::json;

// Every failure crosses the interface as a plain message text, handed on unchanged.
class ComputerBackend {
 public:
  virtual ~ComputerBackend() = default;
  // "osascript" or "cua-driver".
  virtual std::string name() const = 0;
  // The application's current state; `mode` is one of "som", "vision", "ax" (checked by the
  // caller).
  virtual std::expected<Json, std::string> capture(const std::string& app,
                                                   const std::string& mode) = 0;
  virtual std::expected<Json, std::string> list_apps() = 0;
  // `action` without the "computer." prefix ("click", "scroll", ...); `input` is the tool
  // call's input object.
  virtual std::expected<Json, std::string> act(const std::string& action, const std::string& app,
                                               const Json& input) = 0;
};

// Made by the two backends' own files.
std::unique_ptr<ComputerBackend> make_osascript_backend();
std::unique_ptr<ComputerBackend> make_cua_driver_backend(std::string command, bool telemetry);

// "cua-driver" or "osascript" byte for byte, else the message naming the value.
std::expected<std::unique_ptr<ComputerBackend>, std::string> backend_for(
    const config::ComputerConfig& config);
// The message backend_for refuses the configured backend with; none when it names one.
std::optional<std::string> unknown_backend(const config::ComputerConfig& config);

}  // namespace vesk::computer::backend
