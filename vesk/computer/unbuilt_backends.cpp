// A stand-in for the cua-driver backend while this tree is built without it: every operation
// fails with "backend not built". Linking the real backend means removing this file.
#include <memory>

#include "vesk/computer/backend.h"

namespace vesk::computer::backend {

namespace {
class UnbuiltBackend final : public ComputerBackend {
 public:
  std::string name() const override { return "cua-driver"; }
  std::expected<Json, std::string> capture(const std::string&, const std::string&) override {
    return std::unexpected("backend not built");
  }
  std::expected<Json, std::string> list_apps() override {
    return std::unexpected("backend not built");
  }
  std::expected<Json, std::string> act(const std::string&, const std::string&,
                                       const Json&) override {
    return std::unexpected("backend not built");
  }
};
}  // namespace

std::unique_ptr<ComputerBackend> make_cua_driver_backend(std::string, bool) {
  return std::make_unique<UnbuiltBackend>();
}

}  // namespace vesk::computer::backend
