// The classifier of the trainer's output lines, shared by training runs and tuning.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace vesk::raziduvo::ops::tune::parse {

struct Report {
  std::uint32_t iter = 0;
  float train_loss = 0;
  std::optional<float> learning_rate;
  std::optional<float> tokens_per_sec;
  std::optional<float> peak_mem;
};

struct ValLoss {
  std::uint32_t iter = 0;
  float val_loss = 0;
};

struct Saved {
  std::uint32_t iter = 0;
};

struct Other {};

using TrainerLine = std::variant<Report, ValLoss, Saved, Other>;

namespace fields {
// The number after the first `label` in `text`: leading white space skipped, cut at the first
// blank or comma, read as a 32-bit float (exponents, "inf" and "nan" accepted).
std::optional<float> float_after(std::string_view text, std::string_view label);

struct ReportFields {
  std::optional<float> learning_rate;
  std::optional<float> tokens_per_sec;
  std::optional<float> peak_mem;
};
// "Learning Rate", "Tokens/sec" and "Peak mem" of a report line's tail.
ReportFields train_report(std::string_view text);
}  // namespace fields

// Another name of `fields::float_after`.
std::optional<float> loss_after(std::string_view text, std::string_view label);

// One line without its terminator. "Iter <n>:" lines carrying "Saved adapter weights", a
// "Val loss" or a "Train loss" number; everything else is Other. Never fails.
TrainerLine classify(std::string_view line);

}  // namespace vesk::raziduvo::ops::tune::parse
