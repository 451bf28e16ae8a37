/*
 * These tests pin the text forms that classify, fields::float_after, fields::train_report and
 * loss_after accept, feeding literal trainer lines and checking which variant alternative comes
 * back and which numbers it holds. The first test covers whole lines, including near misses that
 * must end as Other; the second covers reading a number behind a label.
 */
#include "vesk/raziduvo/ops/tune/parse/parse.h"

#include <cmath>

#include <gtest/gtest.h>

namespace vesk::raziduvo::ops::tune::parse {
namespace {

TEST(TrainerLines, ClassifyTheLineForms) {
  const auto report = classify(
      "Iter 20: Train loss 1.250, Learning Rate 1.000e-05, It/sec 0.8, Tokens/sec 512.3, Trained "
      "Tokens 40960, Peak mem 9.876 GB");
  ASSERT_TRUE(std::holds_alternative<Report>(report));
  const auto& r = std::get<Report>(report);
  EXPECT_EQ(r.iter, 20u);
  EXPECT_EQ(r.train_loss, 1.25f);
  // Exact float comparison works because the text is read straight into a 32-bit float, which
  // rounds as the literal does.
  EXPECT_EQ(r.learning_rate, 0.00001f);
  EXPECT_EQ(r.tokens_per_sec, 512.3f);
  EXPECT_EQ(r.peak_mem, 9.876f);

  // A plus sign and a blank before the colon are both accepted; absent tail labels leave their
  // optionals empty without spoiling the report.
  const auto bare = std::get<Report>(classify("Iter +7 : Train loss 3"));
  EXPECT_EQ(bare.iter, 7u);
  EXPECT_FALSE(bare.learning_rate || bare.tokens_per_sec || bare.peak_mem);

  const auto val = classify("Iter 1: Val loss 2.041, Val took 3.2s");
  ASSERT_TRUE(std::holds_alternative<ValLoss>(val));
  EXPECT_EQ(std::get<ValLoss>(val).iter, 1u);
  EXPECT_EQ(std::get<ValLoss>(val).val_loss, 2.041f);
  EXPECT_TRUE(std::isnan(std::get<ValLoss>(classify("Iter 2: Val loss NaN")).val_loss));
  EXPECT_EQ(std::get<Saved>(classify("Iter 10: Saved adapter weights to a.safetensors")).iter, 10u);
  // A "Val loss" whose number does not parse falls through to the train loss.
  EXPECT_EQ(std::get<Report>(classify("Iter 3: Val loss x, Train loss 1.5")).train_loss, 1.5f);

  // Each line misses one condition. For instance, 4294967296 is 2^32, one more than a 32-bit iter
  // can hold.
  const char* others[] = {
      "", "Iter", "iter 1: Train loss 2", "Iter 1 Train loss 2", "Iter : Train loss 2",
      "Iter -1: Train loss 2", "Iter 4294967296: Train loss 2", "Iter 1x: Train loss 2",
      "Iter 1: train loss 2", "Iter 1: Train loss abc", "Iter  +: Train loss 2", "Loading model",
  };
  for (const char* line : others) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::holds_alternative<Other>(classify(line)));
  }
  EXPECT_EQ(std::get<Report>(classify("Iter 4294967295: Train loss 1")).iter, 4294967295u);
}

TEST(TrainerLines, NumberAfterALabel) {
  struct Case {
    const char* text;
    std::optional<float> want;
  };
  // The cut token must parse as a whole: a tab is no cut, so "1.5\tx" fails, and so does "1e" with
  // its missing exponent.
  const Case cases[] = {
      {"L 1.5", 1.5f},    {"L   2,rest", 2.0f}, {"xL 1e3 y", 1000.0f}, {"L", std::nullopt},
      {"L 1.5\tx", std::nullopt}, {"M 1", std::nullopt}, {"L inf", INFINITY}, {"L -2.5", -2.5f},
      {"L 1.", 1.0f}, {"L .5", 0.5f}, {"L 1e", std::nullopt}, {"L 0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fields::float_after(c.text, "L"), c.want);
    EXPECT_EQ(loss_after(c.text, "L"), c.want);
  }
  const auto f = fields::train_report("Learning Rate 2e-4, Tokens/sec 10, Peak mem 3.5");
  EXPECT_EQ(f.learning_rate, 2e-4f);
  EXPECT_EQ(f.tokens_per_sec, 10.0f);
  EXPECT_EQ(f.peak_mem, 3.5f);
}

}  // namespace
}  // namespace vesk::raziduvo::ops::tune::parse
