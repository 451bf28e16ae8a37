// The evaluation gate: a candidate run is blocked when its score falls below the reference
// run's by more than an allowed drop; and the serve check built on its verdict.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vesk/eval/run_types.h"
#include "vesk/util/record/record.h"

namespace vesk::eval {

namespace gate {

namespace config {

struct GateConfig {
  double max_drop = 0;

  // Error: "gate config parse error: {reader's message}".
  static std::expected<GateConfig, std::string> from_toml(std::string_view text);

  static void describe(record::Fields<GateConfig>& f) {
    f.name("GateConfig");
    f.field("max_drop", &GateConfig::max_drop);
  }
};

}  // namespace config

using config::GateConfig;

struct GateResult {
  std::string verdict;  // "PROMOTE" or "BLOCK"
  double reference_score = 0;
  double candidate_score = 0;
  double delta = 0;  // reference minus candidate
  double max_drop = 0;
};

namespace evaluate {
// The runs must share set, set version and seed. BLOCK when the drop exceeds `max_drop`
// (strictly; a NaN never blocks), PROMOTE otherwise.
std::expected<GateResult, std::string> evaluate(const RunResult& reference,
                                                const RunResult& candidate,
                                                const GateConfig& config);
}  // namespace evaluate

}  // namespace gate

namespace verdict {

struct Serve {};
struct ServeWithWarning {
  std::string warning;
};
struct Refuse {
  std::string reason;
};
using ServeDecision = std::variant<Serve, ServeWithWarning, Refuse>;

// Serve for a PROMOTE verdict; otherwise the reason, served with a warning under the override
// and refused without it.
ServeDecision can_serve(std::string_view model, const std::optional<gate::GateResult>& result,
                        bool override_gate);

}  // namespace verdict

using verdict::ServeDecision;

}  // namespace vesk::eval
