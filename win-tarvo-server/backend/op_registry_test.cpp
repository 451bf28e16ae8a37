// The op registry and the MIL program texts (goldens in testdata/mil).
#include "win-tarvo-server/backend/op_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/backend/mil_emit.h"

namespace quon {
namespace {

// The registry outlives each case, but none of these names is registered by the others, so this
// holds in any order.
TEST(OpRegistry, NothingIsRegisteredAtFirst) {
  const OpRegistry& r = OpRegistry::instance();
  EXPECT_EQ(&r, &OpRegistry::instance());
  for (const char* name : {"", "abc", "add", "matmul"}) EXPECT_FALSE(r.has(name)) << name;
}

TEST(OpRegistry, TheLastRegistrationUnderANameIsTheOneCalled) {
  OpRegistry& r = OpRegistry::instance();
  int first = 0, second = 0;
  const std::vector<Tensor*>* seen_in = nullptr;
  std::vector<Tensor*>* seen_out = nullptr;
  // Both lambdas refer to this case's locals and stay registered after it ends, so "twice" may be
  // dispatched only within this case.
  r.reg("twice", [&](const std::vector<Tensor*>&, std::vector<Tensor*>&) { ++first; });
  r.reg("twice", [&](const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
    ++second;
    seen_in = &in;
    seen_out = &out;
  });
  EXPECT_TRUE(r.has("twice"));
  Tensor a({2}, DType::F32), b({2}, DType::F32);
  const std::vector<Tensor*> inputs = {&a};
  std::vector<Tensor*> outputs = {&b};
  r.dispatch("twice", inputs, outputs);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Comparing addresses shows that the function receives the caller's own vectors, not copies.
  EXPECT_EQ(seen_in, &inputs);
  EXPECT_EQ(seen_out, &outputs);
}

TEST(OpRegistry, UnknownAndEmptyOperationsFail) {
  OpRegistry& r = OpRegistry::instance();
  const std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  // Caught by hand because the exact text is checked, not just the exception type.
  try {
    r.dispatch("abc", inputs, outputs);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OpRegistry: unknown op 'abc'");
  }
  // has looks only for the key, so an empty function counts as registered and fails when it is
  // called.
  r.reg("empty", OpFn());
  EXPECT_TRUE(r.has("empty"));
  EXPECT_THROW(r.dispatch("empty", inputs, outputs), std::bad_function_call);
}

std::string golden(const std::string& file) {
  return testkit::read_file(std::string(QETA_SOURCE_DIR) +
                            "/win-tarvo-server/backend/testdata/mil/" + file);
}

// Whole texts are compared, so a change of spacing in the emitter also needs new golden files.
TEST(MilEmit, ProgramsMatchTheirGoldens) {
  EXPECT_EQ(mil::elementwise_add(64, 128), golden("elementwise_add_64_128.mil"));
  EXPECT_EQ(mil::matmul_as_conv(16, 256, 512), golden("matmul_as_conv_16_256_512.mil"));
  EXPECT_EQ(mil::qk_attention(8, 64, 32), golden("qk_attention_8_64_32.mil"));
  EXPECT_EQ(mil::values_matmul(8, 32, 64), golden("values_matmul_8_32_64.mil"));
}

TEST(MilEmit, DimensionsAreWrittenAsGivenWithoutChecks) {
  // Zero and the largest 64-bit unsigned value: the second would come out as -1 or be cut short if
  // a signed or narrower type were used on the way.
  const std::string big = mil::elementwise_add(0, 18446744073709551615ull);
  EXPECT_NE(big.find("  tensor<fp16, [1, 0, 1, 18446744073709551615]> a,\n"), std::string::npos);
  for (const std::string& p : {big, mil::matmul_as_conv(1, 2, 3), mil::qk_attention(1, 2, 3),
                               mil::values_matmul(1, 2, 3)}) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(p.rfind("program(1.3)\n[buildInfo = dict<string, string>({{\"coremltools-version\", "
                      "\"9.0\"}})]\n{\n func main<ios18>(\n",
                      0),
              0u);
    EXPECT_EQ(p.substr(p.size() - 2), "}\n");
  }
}

}  // namespace
}  // namespace quon
