// Tests of host tensors, their protobuf messages, the checkpoint file and the stage profiler.
#include "win-tarvo-server/foundation/host_tensor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/checkpoint.h"
#include "win-tarvo-server/foundation/stage_profiler.h"

namespace quon {
namespace {

// Checks tensor sizes, alignment and ownership, the conversion to and from protobuf messages, the
// bytes of a saved checkpoint, and the stage profiler's switch and counts. Tensor tests write
// recognisable elements through the typed views and then look for them after a move or a round
// trip. The profiler's switch and rows are shared by the whole process, so its tests establish
// their own state first and leave the switch off.
TEST(HostTensor, SizesAndBuffers) {
  // The value 9 names no DType and falls back to 4 bytes per element, so shape {2} gives 8 bytes.
  // An empty shape and a zero dimension both give no elements and no bytes.
  struct Case {
    std::vector<uint64_t> shape;
    DType dtype;
    uint64_t numel, bytes;
  } cases[] = {
      {{2, 3}, DType::F16, 6, 12}, {{4}, DType::Q4_K, 4, 4}, {{}, DType::F32, 0, 0},
      {{3, 0}, DType::F32, 0, 0},  {{5}, DType::F32, 5, 20}, {{2}, static_cast<DType>(9), 2, 8},
  };
  for (const auto& c : cases) {
    Tensor t(c.shape, c.dtype);
    EXPECT_EQ(t.numel(), c.numel);
    EXPECT_EQ(t.nbytes(), c.bytes);
    // The pointer must be null exactly when there are no bytes; both directions are checked.
    EXPECT_EQ(t.data_ptr() == nullptr, c.bytes == 0);
    if (c.bytes) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data_ptr()) % 64, 0u);
      const auto* p = static_cast<const unsigned char*>(t.data_ptr());
      for (uint64_t i = 0; i < c.bytes; ++i) ASSERT_EQ(p[i], 0);
    }
  }
  // The product would be 2^80, so the element count itself fails, before any buffer is requested.
  EXPECT_THROW(Tensor({1ULL << 40, 1ULL << 40}, DType::F32), std::length_error);
}

TEST(HostTensor, MovesAndViews) {
  Tensor a({3}, DType::F32);
  a.as_f32()[1] = 2.5f;
  Tensor b(std::move(a));
  EXPECT_EQ(a.data_ptr(), nullptr);
  EXPECT_EQ(a.nbytes(), 0u);
  EXPECT_TRUE(a.shape.empty());
  EXPECT_EQ(b.as_f32()[1], 2.5f);
  Tensor c({1}, DType::BF16);
  EXPECT_EQ(c.as_f16().size(), 1u);
  // c already owns a BF16 buffer, so this assignment has to replace storage, shape and element
  // type together; as_f32() would throw if the old type stayed.
  c = std::move(b);
  EXPECT_EQ(c.as_f32().size(), 3u);
  Tensor& self = c;
  // A self-move through an alias must leave the element written at the start of the test readable.
  c = std::move(self);
  EXPECT_EQ(c.as_f32()[1], 2.5f);
  Tensor q({2}, DType::Q8_0);
  try {
    q.as_f32();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "dtype is not F32");
  }
  try {
    q.as_f16();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "dtype is not F16/BF16");
  }
}

TEST(Checkpoint, ProtoRoundTripAndMismatch) {
  Tensor t({2, 3}, DType::BF16);
  // Six different values, so reordered or truncated data would fail the comparison of 12 bytes (6
  // elements of 2 bytes) below.
  for (size_t i = 0; i < 6; ++i) t.as_f16()[i] = static_cast<uint16_t>(0x3f80 + i);
  const quon_proto::TensorProto m = tensor_to_proto(t, "w");
  EXPECT_EQ(m.name(), "w");
  EXPECT_EQ(m.dtype(), quon_proto::BF16);
  Tensor back = tensor_from_proto(m);
  EXPECT_EQ(back.shape, t.shape);
  EXPECT_EQ(back.dtype, DType::BF16);
  EXPECT_EQ(std::memcmp(back.data_ptr(), t.data_ptr(), 12), 0);

  quon_proto::TensorProto odd;
  odd.add_shape(2);
  odd.add_shape(3);
  // An element type that the message's enum does not name is read as F32, so shape 2x3 needs 24
  // bytes: the first payload fits and the 20-byte one is a mismatch.
  odd.set_dtype(static_cast<quon_proto::DType>(7));
  odd.set_data(std::string(24, '\0'));
  EXPECT_EQ(tensor_from_proto(odd).dtype, DType::F32);
  odd.set_data(std::string(20, '\0'));
  try {
    tensor_from_proto(odd);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tensor_from_proto: data size mismatch");
  }
  // A shape that claims far more than the message holds is rejected without allocating it.
  quon_proto::TensorProto huge;
  // 2^62 times 16 is 2^66, which wraps to 0 in 64 bits and would then seem to match the empty
  // payload. The expected runtime_error is not a base of std::length_error, so letting the latter
  // escape would fail the test.
  huge.add_shape(1ULL << 62);
  huge.add_shape(16);
  EXPECT_THROW(tensor_from_proto(huge), std::runtime_error);
}

TEST(Checkpoint, FileContents) {
  testkit::TempDir dir;
  const std::string empty = (dir.path() / "empty.pb").string();
  save_checkpoint(empty, {}, "");
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  save_checkpoint(empty, {}, "m");
  // Protobuf writes a string field as tag, length and bytes: 0x0a is field 1 with a length prefix,
  // 0x01 the length, then "m". The empty string above takes no bytes at all.
  EXPECT_EQ(testkit::read_file(empty), std::string("\x0a\x01m", 3));
  try {
    save_checkpoint((dir.path() / "no/such/dir.pb").string(), {}, "m");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "save_checkpoint: serialize failed");
  }
}

TEST(StageProfiler, SwitchFromTheEnvironment) {
  // Only an unset variable, an empty one and exactly "0" mean off; "00" and "false" both turn the
  // profiler on.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false},  {"0", false},
               {"1", true},      {"00", true}, {"false", true}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QETA_GDN_PROFILE", c.value, 1);
    } else {
      unsetenv("QETA_GDN_PROFILE");
    }
    // The reset makes the next enabled() call read the variable again. It is then flipped to the
    // opposite setting to show that the answer no longer follows it.
    prof::detail::reset_switch_for_test();
    EXPECT_EQ(prof::enabled(), c.on) << (c.value ? c.value : "(unset)");
    setenv("QETA_GDN_PROFILE", c.on ? "0" : "1", 1);
    EXPECT_EQ(prof::enabled(), c.on);  // decided once
  }
  unsetenv("QETA_GDN_PROFILE");
  prof::set_enabled(false);
}

TEST(StageProfiler, MarksRowsAndReport) {
  prof::set_enabled(false);
  prof::reset();
  // MLX arrays are lazy, so x stays unscheduled until something evaluates it; its status reveals
  // whether mark() did.
  mx::array x = mx::zeros({4});
  prof::mark("embed", {x});
  EXPECT_TRUE(prof::rows().empty());
  EXPECT_EQ(x.status(), mx::array::Status::unscheduled);  // off: nothing forced

  prof::set_enabled(true);
  prof::mark("embed", {x});
  prof::mark("layer.mlp", {x});
  prof::mark("embed", {x});
  EXPECT_TRUE(x.is_available());
  const auto rs = prof::rows();
  // Three marks give two rows, since repeated marks under one name add to the same row.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].name, "embed");
  EXPECT_EQ(rs[0].calls, 2);
  EXPECT_EQ(rs[1].name, "layer.mlp");
  EXPECT_EQ(rs[1].calls, 1);

  testkit::TempDir dir;
  auto report = [&](int64_t tokens) {
    const auto path = dir.path() / "r.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    prof::report(f, tokens);
    std::fclose(f);
    return testkit::read_file(path);
  };
  // A token count of 0 must still produce the whole table, although its columns are per token.
  const std::string r0 = report(0);
  EXPECT_NE(
      r0.find("  stage                 calls    host ms/tok   gpu ms/tok   tot ms/tok   %tot\n"),
      std::string::npos);
  EXPECT_NE(r0.find("  TOTAL (instrumented)           "), std::string::npos);
  EXPECT_NE(r0.find("100.0%\n"), std::string::npos);
  EXPECT_LT(r0.find("  embed "), r0.find("  layer.mlp "));
  // The profiler is still on here, so the message below comes from the missing rows and not from
  // the switch.
  prof::reset();
  EXPECT_EQ(report(100), "[stage-profile] no samples (profile OFF?)\n");
  prof::set_enabled(false);
}

}  // namespace
}  // namespace quon
