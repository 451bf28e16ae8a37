// Stand-ins for the desktop and cua-driver backends while this tree is built without them: every
// operation fails with "backend not built". Linking a real backend means removing its part here.
#include <memory>

#include "vesk/computer/backend.h"
#include "vesk/computer/desktop_layer.h"

namespace vesk::computer {

namespace {
const char kNotBuilt[] = "backend not built";

class UnbuiltBackend final : public backend::ComputerBackend {
 public:
  explicit UnbuiltBackend(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::expected<backend::Json, std::string> capture(const std::string&,
                                                    const std::string&) override {
    return std::unexpected(kNotBuilt);
  }
  std::expected<backend::Json, std::string> list_apps() override {
    return std::unexpected(kNotBuilt);
  }
  std::expected<backend::Json, std::string> act(const std::string&, const std::string&,
                                                const backend::Json&) override {
    return std::unexpected(kNotBuilt);
  }

 private:
  std::string name_;
};
}  // namespace

namespace backend {
std::unique_ptr<ComputerBackend> make_osascript_backend() {
  return std::make_unique<UnbuiltBackend>("osascript");
}
std::unique_ptr<ComputerBackend> make_cua_driver_backend(std::string, bool) {
  return std::make_unique<UnbuiltBackend>("cua-driver");
}
}  // namespace backend

namespace desktop_layer {
Layer linked() {
  return Layer{
      []() -> std::expected<void, std::string> { return std::unexpected(kNotBuilt); },
      [](const std::string&) -> std::expected<Inspected, std::string> {
        return std::unexpected(kNotBuilt);
      },
      [](const std::string&) -> std::expected<std::string, std::string> {
        return std::unexpected(kNotBuilt);
      }};
}
}  // namespace desktop_layer

}  // namespace vesk::computer
