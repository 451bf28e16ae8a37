// The architecture registry's error texts and replacement rule, the capability tables that a
// look-up never fills, the snapshot and draft-head slots, the probe record, and the look-up
// that model preparation asks.
#include "win-tarvo-server/generate/arch_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon {
namespace {

mx::array constant(float v) { return mx::array(v); }

// Turns the exception into its text, so that the tests can compare the whole message and not
// merely the exception type.
std::string unknown_error(const std::string& name) {
  try {
    ArchRegistry::instance().get(name);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The first expectation needs a registry that is still empty, and the later ones exactly A and B,
// so this test has to run before the others here that register names in the same process.
TEST(ArchRegistry, UnknownNamesListTheRegisteredOnesSorted) {
  EXPECT_EQ(unknown_error("X"),
            "ArchRegistry: unknown arch 'X'; registered archs: (none \u2014 no arch pack "
            "registered; check -force_load)");
  // B goes in before A, and by way of the registrar, so the "A, B" expected below shows both the
  // sorting and that the registrar reaches the same registry.
  ArchRegistrar b(
      "B", [](const mx::array&, const WeightMap&, const ModelConfig&) { return constant(1); });
  ArchRegistry::instance().reg(
      "A", [](const mx::array&, const WeightMap&, const ModelConfig&) { return constant(2); });
  EXPECT_EQ(unknown_error("X"), "ArchRegistry: unknown arch 'X'; registered archs: A, B");
  EXPECT_EQ(ArchRegistry::instance().names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(ArchRegistry::instance().has("A"));
  // Names are compared byte for byte, so a different letter case is a different architecture.
  EXPECT_FALSE(ArchRegistry::instance().has("a"));
}

TEST(ArchRegistry, TheSecondRegistrationWins) {
  ArchRegistry::instance().reg(
      "Twice", [](const mx::array&, const WeightMap&, const ModelConfig&) { return constant(1); });
  ArchRegistry::instance().reg(
      "Twice", [](const mx::array&, const WeightMap&, const ModelConfig&) { return constant(2); });
  // The two functions differ only in the constant they return, so the value 2 identifies which
  // registration is held.
  mx::array out = ArchRegistry::instance().get("Twice")(constant(0), WeightMap{}, ModelConfig{});
  EXPECT_EQ(out.item<float>(), 2.0f);
}

TEST(ArchRegistry, ModelPreparationAsksThisRegistry) {
  // Has to come first: it hands model preparation the callback through which check_arch_registered
  // reaches this registry.
  install_arch_registry_lookup();
  try {
    check_arch_registered("Missing");
    FAIL();
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the message lists whatever earlier tests registered and is left out of the comparison.
    EXPECT_EQ(std::string(e.what()).rfind("ArchRegistry: unknown arch 'Missing'", 0), 0u);
  }
  ArchRegistry::instance().reg(
      "Known", [](const mx::array& t, const WeightMap&, const ModelConfig&) { return t; });
  EXPECT_NO_THROW(check_arch_registered("Known"));
}

// The pointer look-ups run before the supports queries on purpose: had one of them inserted
// "Nope", the queries after it would answer true.
TEST(ArchTables, LookUpsOfUnregisteredNamesCreateNothing) {
  EXPECT_EQ(arch_batch_fn("Nope"), nullptr);
  EXPECT_EQ(arch_stream_fn("Nope"), nullptr);
  EXPECT_EQ(arch_new_row_state("Nope"), nullptr);
  EXPECT_FALSE(arch_supports_batch("Nope"));
  EXPECT_FALSE(arch_supports_stream("Nope"));
  // The forward is left empty, yet the next expectation wants a non-null pointer, because a
  // look-up reports the entry and not whether its function can be called.
  arch_register_batch("Rows", {}, [] { return std::make_shared<ArchRowState>(); });
  EXPECT_NE(arch_batch_fn("Rows"), nullptr);
  auto row = arch_new_row_state("Rows");
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->telemetry.filled);
  EXPECT_EQ(row->telemetry.tier, "none");
  // The entry exists, so the look-up succeeds and the empty factory is really called; an
  // unregistered name gives null instead, as "Nope" did above.
  arch_register_batch("NoFactory", {}, {});
  EXPECT_THROW(arch_new_row_state("NoFactory"), std::bad_function_call);
}

TEST(ArchHooks, SnapshotSlots) {
  EXPECT_EQ(arch_snapshot(), nullptr);
  int restored = 0;
  arch_register_snapshot_fns([] { return std::make_shared<ArchCacheSnapshot>(); },
                             [&](std::shared_ptr<ArchCacheSnapshot>) { ++restored; });
  // The restore function is already registered here, so the count staying at 0 shows that the null
  // snapshot itself stops the call.
  arch_restore(nullptr);
  EXPECT_EQ(restored, 0);
  auto snap = arch_snapshot();
  ASSERT_NE(snap, nullptr);
  arch_restore(snap);
  EXPECT_EQ(restored, 1);
}

// Relies on no draft, reset or copy hook having been registered earlier in the process.
TEST(ArchHooks, DraftHeadAndLastHidden) {
  EXPECT_FALSE(arch_has_mtp_draft());
  try {
    arch_mtp_draft(constant(0), constant(0), WeightMap{}, ModelConfig{});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MTP draft function is not registered");
  }
  // Unset reset and copy hooks are silent no-ops, in contrast to the draft call above, which has
  // to return something.
  EXPECT_NO_THROW(arch_reset_mtp_draft());
  EXPECT_NO_THROW(arch_copy_to_draft());
  EXPECT_FALSE(arch_last_hidden().has_value());
  arch_set_last_hidden(constant(3));
  ASSERT_TRUE(arch_last_hidden().has_value());
  EXPECT_EQ(arch_last_hidden()->item<float>(), 3.0f);
}

// Reads process-wide values without setting them first, so it holds only as long as nothing that
// ran earlier in the process has changed them.
TEST(ArchFlags, StartValues) {
  EXPECT_FALSE(arch_reset_flag());
  EXPECT_FALSE(arch_all_logits_flag());
  EXPECT_EQ(arch_draft_exit_layer(), -1);
  EXPECT_EQ(arch_active_seq(), 0u);
  EXPECT_FALSE(arch_grad_checkpoint_flag());
  EXPECT_FALSE(arch_train_moe_flag());
  EXPECT_FALSE(arch_use_draft_cache());
}

// The constants 1 to 8 merely tell the calls apart; the expectations count entries and do not read
// the values.
TEST(ArchProbe, EnterRecordsAndSkipsOnlyMarkedLayers) {
  EXPECT_FALSE(arch_probe_enter(0, constant(0)));  // probing off: nothing recorded
  ArchProbeState& p = arch_probe();
  EXPECT_TRUE(p.states.empty());
  p.armed = true;
  p.record_states = true;
  p.capture_linear = true;
  p.zero_mask = {false, true};
  // A negative layer is not skipped, but its state is still recorded and counts towards the total
  // below.
  EXPECT_FALSE(arch_probe_enter(-1, constant(1)));
  EXPECT_FALSE(arch_probe_enter(0, constant(2)));
  EXPECT_TRUE(arch_probe_enter(1, constant(3)));
  EXPECT_FALSE(arch_probe_enter(2, constant(4)));  // past the mask: never skipped
  arch_probe_attn_input(constant(5));
  arch_probe_o_input(constant(6));
  arch_probe_mlp_input(constant(7));
  arch_probe_finish(constant(8));
  // Four enter calls made while armed, the skipped layer 1 among them, plus the one from finish;
  // the call before arming added nothing.
  EXPECT_EQ(p.states.size(), 5u);
  EXPECT_EQ(p.attn_inputs.size(), 1u);
  EXPECT_EQ(p.o_inputs.size(), 1u);
  EXPECT_EQ(p.mlp_inputs.size(), 1u);
  EXPECT_TRUE(p.finished);
}

}  // namespace
}  // namespace quon
