/*
 * Compares two finished runs and turns the outcome into a decision about serving a model. evaluate
 * yields a GateResult that carries its numbers along with the verdict, and can_serve later needs
 * them to word its reason. An absent result means the model was never evaluated, which is handled
 * like a block, but with its own text.
 */
#include "vesk/eval/gate.h"

#include <fmt/format.h>

namespace vesk::eval {

std::expected<gate::GateConfig, std::string> gate::GateConfig::from_toml(std::string_view text) {
  auto parsed = record::read_toml<GateConfig>(text);
  if (!parsed) return std::unexpected("gate config parse error: " + parsed.error().text);
  return *parsed;
}

std::expected<gate::GateResult, std::string> gate::evaluate::evaluate(const RunResult& reference,
                                                                      const RunResult& candidate,
                                                                      const GateConfig& config) {
  // Scores from different tasks or seeds do not compare, so this check comes before any
  // subtraction.
  if (reference.eval_set != candidate.eval_set || reference.set_version != candidate.set_version ||
      reference.seed != candidate.seed) {
    return std::unexpected(
        fmt::format("gate needs identical set+seed: ref {}@{}/{} vs cand {}@{}/{}",
                    reference.eval_set, reference.set_version, reference.seed, candidate.eval_set,
                    candidate.set_version, candidate.seed));
  }
  GateResult result;
  result.reference_score = reference.score;
  result.candidate_score = candidate.score;
  result.delta = reference.score - candidate.score;
  result.max_drop = config.max_drop;
  // A candidate that scores higher gives a negative delta, so it passes any limit of zero or more.
  result.verdict = result.delta > config.max_drop ? "BLOCK" : "PROMOTE";
  return result;
}

verdict::ServeDecision verdict::can_serve(std::string_view model,
                                          const std::optional<gate::GateResult>& result,
                                          bool override_gate) {
  // The override is looked at only after this line, so a promoted model never carries a warning.
  if (result && result->verdict == "PROMOTE") return Serve{};
  std::string reason;
  if (!result) {
    reason = fmt::format(
        "model '{}' has no eval verdict \u2014 refuse to serve an un-evaluated model", model);
  } else {
    reason = fmt::format(
        "model '{}' BLOCKED by eval gate (ref {:.3f} vs cand {:.3f}, drop {:.3f} > "
        "{:.3f})",
        model, result->reference_score, result->candidate_score, result->delta, result->max_drop);
  }
  if (override_gate) return ServeWithWarning{"OVERRIDE: serving despite gate \u2014 " + reason};
  return Refuse{std::move(reason)};
}

}  // namespace vesk::eval
