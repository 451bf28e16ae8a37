// The native-extension gate against extension libraries built beside the tests.
#include "win-tarvo-server/backend/native_ext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/os.h"

namespace quon::ext {
namespace {

namespace fs = std::filesystem;

// Must equal, byte for byte, the text that detail::fail appends, since the cases compare whole
// messages.
const std::string kHint =
    " \xE2\x80\x94 falling back to JIT kernels (unset MLX_TARVO_NATIVE_EXT or set "
    "QETA_NATIVE_EXT_DISPATCH=0 to silence)";
const std::string kDisabled =
    "native extension dispatch disabled (QETA_NATIVE_EXT_DISPATCH=0) \xE2\x80\x94 JIT path";
const std::string kNotConfigured =
    "no native extension configured (MLX_TARVO_NATIVE_EXT unset) \xE2\x80\x94 JIT path";
// good.so exports all three; missing.so exports the first but not the second, which the cases
// below rely on.
const std::vector<std::string> kKernels = {"qeta_test_kernel_a", "qeta_test_kernel_b",
                                           "qeta_test_kernel_c"};

std::string ext(const std::string& file) {
  return std::string(QETA_BINARY_DIR) + "/backend_testlibs/ext/" + file;
}

// Every case starts and ends with an unprobed gate and its own environment.
class NativeExtGate : public ::testing::Test {
 protected:
  // The gate is process-wide state, so a verdict left by an earlier case would otherwise answer
  // this one's first call.
  void SetUp() override { reset_gate_for_tests(); }
  void TearDown() override { reset_gate_for_tests(); }

  // One gate call with standard error captured into `err`.
  bool allowed(const std::vector<std::string>& required, std::string* err) {
    ::testing::internal::CaptureStderr();
    // The result is held back so that the capture can be closed before returning; an open capture
    // would swallow later output.
    const bool ok = native_dispatch_allowed(required);
    *err = ::testing::internal::GetCapturedStderr();
    return ok;
  }

  // As fixture members these are built before SetUp and destroyed after TearDown, so both resets
  // run inside the controlled environment. Cases layer their own values on top.
  testkit::ScopedEnv dispatch_{"QETA_NATIVE_EXT_DISPATCH", nullptr};
  testkit::ScopedEnv path_{"MLX_TARVO_NATIVE_EXT", nullptr};
};

// One row of the refusal table: the input path and symbol list, then the state the gate must hold
// afterwards.
struct Refusal {
  const char* what;
  std::string path;
  std::vector<std::string> required;
  std::string message;  // before the hint
  std::uint32_t abi_version;
  std::vector<std::string> missing;
};

TEST_F(NativeExtGate, EveryRefusalIsReportedOnceWithItsMessageAndHint) {
  testkit::TempDir dir;
  const std::string junk = (dir.path() / "junk.so").string();
  testkit::write_file(junk, "this is not a shared library\n");
  // The loader's wording differs between platforms, so the expected text is taken from a real
  // failed load of the same file.
  std::string load_error;
  ASSERT_EQ(os::dl_open(junk, &load_error), nullptr);
  const std::string none = (dir.path() / "absent.so").string();
  const std::vector<Refusal> cases = {
      {"no file", none, kKernels, "native extension not found at '" + none + "'", 0, {}},
      {"not a library", junk, kKernels, "native extension failed to load: " + load_error, 0, {}},
      {"no handshake",
       ext("no_handshake.so"),
       kKernels,
       "native extension at '" + ext("no_handshake.so") +
           "' predates the ABI handshake (missing qeta_ext_abi_version)",
       0,
       {}},
      {"ABI 2",
       ext("abi2.so"),
       kKernels,
       "native extension ABI mismatch at '" + ext("abi2.so") +
           "': built for v2, this binary speaks v1",
       2,
       {}},
      {"two of three symbols missing",
       ext("missing.so"),
       {"qeta_missing_one", "qeta_test_kernel_a", "qeta_missing_two"},
       "native extension at '" + ext("missing.so") +
           "' is missing required symbols: qeta_missing_one, qeta_missing_two",
       1,
       {"qeta_missing_one", "qeta_missing_two"}},
  };
  for (const Refusal& c : cases) {
    // Without this, each row after the first would get the first row's cached verdict.
    reset_gate_for_tests();
    testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", c.path.c_str());
    std::string err;
    EXPECT_FALSE(allowed(c.required, &err)) << c.what;
    // The first call prints the prefixed message; the second, below, must give the same answer
    // with nothing printed.
    EXPECT_EQ(err, "[mlx-tarvo] " + c.message + kHint + "\n") << c.what;
    EXPECT_FALSE(allowed(c.required, &err)) << c.what;
    EXPECT_EQ(err, "") << c.what;
    const ProbeResult& g = gate_result();
    EXPECT_FALSE(g.ok) << c.what;
    EXPECT_EQ(g.message, c.message + kHint) << c.what;
    EXPECT_EQ(g.abi_version, c.abi_version) << c.what;
    EXPECT_EQ(g.missing, c.missing) << c.what;
    // Holds even for the version and symbol refusals, where the library had already been loaded.
    EXPECT_EQ(g.handle, nullptr) << c.what;
  }
}

// The gate treats an empty variable as not configured and does not probe, so this refusal is
// reached by calling probe directly.
TEST_F(NativeExtGate, AnEmptyPathIsRefusedByTheProbe) {
  const ProbeResult r = probe("", kKernels, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "no native extension path given" + kHint);
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(r.abi_version, 0u);
  EXPECT_EQ(r.handle, nullptr);
}

TEST_F(NativeExtGate, DisabledAndNotConfiguredAreSilent) {
  std::string err;
  {
    // Both variables are set to show that the switch wins: had the path been probed, a "not found"
    // line would have been printed.
    testkit::ScopedEnv off("QETA_NATIVE_EXT_DISPATCH", "0");
    testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", "/nowhere/ext.so");
    EXPECT_FALSE(allowed(kKernels, &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(gate_result().message, kDisabled);
  }
  // The cast gives both list elements the type const char*; a bare nullptr would keep the loop's
  // list type from being deduced.
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    reset_gate_for_tests();
    testkit::ScopedEnv p("MLX_TARVO_NATIVE_EXT", path);
    EXPECT_FALSE(allowed(kKernels, &err));
    EXPECT_EQ(err, "");
    EXPECT_FALSE(gate_result().ok);
    EXPECT_EQ(gate_result().message, kNotConfigured);
  }
}

// The comparison is with the whole string "0", so "00" and the empty string leave dispatch
// enabled. The "not found" message is the proof that the probe ran.
TEST_F(NativeExtGate, OnlyTheExactValueZeroDisables) {
  for (const char* value : {"00", "false", "", "1"}) {
    reset_gate_for_tests();
    testkit::ScopedEnv off("QETA_NATIVE_EXT_DISPATCH", value);
    testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", "/nowhere/ext.so");
    std::string err;
    EXPECT_FALSE(allowed(kKernels, &err)) << value;
    EXPECT_EQ(err, "[mlx-tarvo] native extension not found at '/nowhere/ext.so'" + kHint + "\n")
        << value;
  }
}

TEST_F(NativeExtGate, AMissingFileIsNotLookedAtAgainEvenOnceItExists) {
  testkit::TempDir dir;
  const fs::path later = dir.path() / "later.so";
  testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", later.c_str());
  std::string err;
  EXPECT_FALSE(allowed(kKernels, &err));
  EXPECT_NE(err, "");
  // The path now holds a library that would pass, yet the answer and the stored message stay those
  // of the first look.
  fs::copy_file(ext("good.so"), later);
  EXPECT_FALSE(allowed(kKernels, &err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(gate_result().message,
            "native extension not found at '" + later.string() + "'" + kHint);
}

TEST_F(NativeExtGate, APositiveVerdictChecksEveryCallersOwnList) {
  testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", ext("good.so").c_str());
  std::string err;
  EXPECT_TRUE(allowed(kKernels, &err));
  EXPECT_EQ(err, "");
  const ProbeResult& g = gate_result();
  EXPECT_TRUE(g.ok);
  EXPECT_EQ(g.message, "native extension probed OK at '" + ext("good.so") + "' (ABI v1)");
  EXPECT_EQ(g.abi_version, 1u);
  EXPECT_NE(g.handle, nullptr);
  EXPECT_TRUE(g.missing.empty());
  // Kept to show below that a refused symbol list neither reloads the extension nor replaces the
  // verdict.
  void* const handle = g.handle;

  // Only this caller is turned away: the message was for the gate's own verdict, so nothing is
  // printed and ok stays true.
  EXPECT_FALSE(allowed({"qeta_test_kernel_a", "qeta_nobody_exports_this"}, &err));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(gate_result().ok);
  EXPECT_EQ(gate_result().handle, handle);
  // An empty list has nothing that could be missing, so the positive verdict alone decides.
  EXPECT_TRUE(allowed({}, &err));
  // A symbol of the C library counts as stock.
  EXPECT_TRUE(allowed({"strlen", "qeta_test_kernel_c"}, &err));
  EXPECT_EQ(err, "");
}

TEST_F(NativeExtGate, WhatTheProcessExportsCountsAsPresent) {
  // The extension exports only the first kernel; the C library brings the other name.
  const ProbeResult r = probe(ext("missing.so"), {"qeta_test_kernel_a", "memcpy"}, 1);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_NE(r.handle, nullptr);
  // find_symbol asks the process before the handle, so a name that the C library exports is stock
  // whatever the extension holds.
  EXPECT_EQ(find_symbol(r.handle, "memcpy"), SymbolSource::stock);
  // Once loaded, the extension is a module of the process like any other.
  EXPECT_EQ(find_symbol(r.handle, "qeta_test_kernel_a"), SymbolSource::stock);
  EXPECT_TRUE(stock_has_symbol("qeta_test_kernel_a"));
  EXPECT_TRUE(ext_has_symbol(r.handle, "qeta_test_kernel_a"));
  EXPECT_FALSE(ext_has_symbol(r.handle, "qeta_test_kernel_b"));
  // A null handle is answered with false before any lookup, although the process does export
  // memcpy.
  EXPECT_FALSE(ext_has_symbol(nullptr, "memcpy"));
  EXPECT_EQ(find_symbol(r.handle, "qeta_nobody_exports_this"), SymbolSource::absent);
  EXPECT_EQ(find_symbol(nullptr, "qeta_nobody_exports_this"), SymbolSource::absent);
  // With no handle only the process is searched; the two unknown names come back in input order
  // with memcpy dropped from between them.
  EXPECT_EQ(missing_symbols(nullptr, {"qeta_nobody_1", "memcpy", "qeta_nobody_2"}),
            std::vector<std::string>({"qeta_nobody_1", "qeta_nobody_2"}));
}

TEST_F(NativeExtGate, ANegativeVerdictStaysUntilAResetThenTheNewEnvironmentCounts) {
  std::string err;
  {
    testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", ext("missing.so").c_str());
    EXPECT_FALSE(allowed({"qeta_test_kernel_a", "qeta_missing_one"}, &err));
    EXPECT_NE(err, "");
    // This list would pass on its own; the verdict is kept, without a new probe or message.
    EXPECT_FALSE(allowed({"qeta_test_kernel_a"}, &err));
    EXPECT_EQ(err, "");
    // The kernel name was found in the extension, so only the other is listed; the second, passing
    // list left this untouched.
    EXPECT_EQ(gate_result().missing, std::vector<std::string>({"qeta_missing_one"}));
  }
  reset_gate_for_tests();
  const ProbeResult& g = gate_result();
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.message, "");
  EXPECT_TRUE(g.missing.empty());
  // Checks that the reset released the buffer, not just the elements.
  EXPECT_EQ(g.missing.capacity(), 0u);
  EXPECT_EQ(g.abi_version, 0u);
  EXPECT_EQ(g.handle, nullptr);
  {
    testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", ext("good.so").c_str());
    EXPECT_TRUE(allowed(kKernels, &err));
    EXPECT_EQ(err, "");
  }
  reset_gate_for_tests();
  // The earlier good library passed its own handshake, but after the reset the new path has to
  // pass one too, and version 2 is refused.
  testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", ext("abi2.so").c_str());
  EXPECT_FALSE(allowed(kKernels, &err));
  EXPECT_NE(err, "");
}

TEST_F(NativeExtGate, ConcurrentFirstCallersProbeOnceAndWarnOnce) {
  testkit::ScopedEnv path("MLX_TARVO_NATIVE_EXT", "/nowhere/ext.so");
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Whichever thread takes the lock first probes and prints; the other three wait, then read the
  // stored verdict. The result is discarded because only the output is under test.
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { (void)native_dispatch_allowed(kKernels); });
  for (auto& t : threads) t.join();
  // Comparing the whole capture makes a second warning fail the case as surely as a missing one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mlx-tarvo] native extension not found at '/nowhere/ext.so'" + kHint + "\n");
}

}  // namespace
}  // namespace quon::ext
