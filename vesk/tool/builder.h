// A wrapper that renames a tool: alias and search-hint overrides, everything else forwarded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool {

// Owns the wrapped tool and answers in its place. A virtual of Tool that has a default body must
// be forwarded here too, or the wrapper would give that default instead of the wrapped tool's
// answer.
class ToolBuilder final : public Tool {
 public:
  // `inner` must not be null: the forwarding methods dereference it without a check.
  explicit ToolBuilder(std::unique_ptr<Tool> inner) : inner_(std::move(inner)) {}

  // Replaces the whole list and does not add to the inner tool's aliases. An empty list still
  // counts as an override and hides them all.
  ToolBuilder& with_aliases(std::vector<std::string> aliases) {
    aliases_ = std::move(aliases);
    return *this;
  }
  ToolBuilder& with_search_hint(std::string hint) {
    search_hint_ = std::move(hint);
    return *this;
  }

  std::string_view name() const override { return inner_->name(); }
  std::string_view description() const override { return inner_->description(); }
  std::vector<std::string_view> aliases() const override {
    if (!aliases_) return inner_->aliases();
    // The views point into aliases_, so they are good only while this wrapper lives and until
    // with_aliases is called again.
    return {aliases_->begin(), aliases_->end()};
  }
  std::optional<std::string_view> search_hint() const override {
    if (search_hint_) return std::string_view(*search_hint_);
    return inner_->search_hint();
  }
  bool redundant_with_native_vision() const override {
    return inner_->redundant_with_native_vision();
  }
  bool implemented() const override { return inner_->implemented(); }
  nlohmann::json input_schema() const override { return inner_->input_schema(); }
  std::optional<nlohmann::json> output_schema() const override { return inner_->output_schema(); }
  bool is_concurrency_safe() const override { return inner_->is_concurrency_safe(); }
  bool should_defer() const override { return inner_->should_defer(); }
  bool requires_user_interaction() const override { return inner_->requires_user_interaction(); }
  ValidationResult validate_input(const nlohmann::json& input) const override {
    return inner_->validate_input(input);
  }
  PermissionDecision check_permissions(const nlohmann::json& input) const override {
    return inner_->check_permissions(input);
  }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& cwd,
                  std::stop_token stop) const override {
    return inner_->call(std::move(input), cwd, std::move(stop));
  }

 private:
  std::unique_ptr<Tool> inner_;
  std::optional<std::vector<std::string>> aliases_;
  // An engaged but empty hint also overrides; only an unset one falls through to the inner tool.
  std::optional<std::string> search_hint_;
};

}  // namespace vesk::tool
