// A provider for the switching tests: its name is the provider id it was built for, and it
// never streams.
#pragma once

#include <memory>
#include <string>

#include "vesk/provider/provider.h"

namespace vesk::repl::testing {

// Stands in for a real provider where a test needs only its identity: the given name serves as
// both name and provider id, and the model can be changed later. Tools are reported as supported
// and images as not, and a stream request fails with a provider error.
class NamedProvider final : public provider::Provider {
 public:
  NamedProvider(std::string name, std::string model)
      : name_(std::move(name)), model_(std::move(model)) {}
  std::string_view name() const override { return name_; }
  std::string effective_provider_id() const override { return name_; }
  // The view points into the stored string, so it must not be kept across set_model.
  std::string_view model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return true; }
  bool supports_images() const override { return false; }
  Result<provider::EventStream> stream(std::string_view, std::span<const provider::ApiMessage>,
                                       std::span<const provider::ToolDef>,
                                       std::optional<std::string_view>,
                                       std::optional<std::uint32_t>) const override {
    return fail(Error::provider("no streams in this test"));
  }

 private:
  std::string name_;
  std::string model_;
};

// Returns the base type, so the caller owns it like any other provider.
inline std::unique_ptr<provider::Provider> named(std::string name, std::string model) {
  return std::make_unique<NamedProvider>(std::move(name), std::move(model));
}

}  // namespace vesk::repl::testing
