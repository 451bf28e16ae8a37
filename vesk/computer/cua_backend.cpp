/*
 * Adapts the free functions that capture, list applications and act through a driver to the
 * ComputerBackend interface. The object holds only the driver's settings; the running client,
 * session and active window live in the state behind state::cell(), so objects made here share one
 * driver.
 */
#include "vesk/computer/cua.h"

namespace vesk::computer::backend {

namespace {

class CuaBackendObject final : public ComputerBackend {
 public:
  explicit CuaBackendObject(cua::CuaDriverBackend b) : b_(std::move(b)) {}
  std::string name() const override { return cua::kBackendName; }
  std::expected<Json, std::string> capture(const std::string& app,
                                           const std::string& mode) override {
    return cua::capture::capture(b_, app, mode);
  }
  std::expected<Json, std::string> list_apps() override { return cua::list_apps(b_); }
  // The application name is not passed on, so it cannot steer an action.
  std::expected<Json, std::string> act(const std::string& action, const std::string& /*app*/,
                                       const Json& input) override {
    return cua::act::act(b_, action, input);
  }

 private:
  cua::CuaDriverBackend b_;
};

}  // namespace

std::unique_ptr<ComputerBackend> make_cua_driver_backend(std::string command, bool telemetry) {
  return std::make_unique<CuaBackendObject>(cua::CuaDriverBackend{std::move(command), telemetry});
}

}  // namespace vesk::computer::backend
