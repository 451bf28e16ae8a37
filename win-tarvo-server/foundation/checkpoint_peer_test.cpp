// The checkpoint file as the protobuf compiler decodes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/checkpoint.h"

namespace quon {
namespace {

// Collects standard output only and ignores the exit status. A command that cannot be started
// gives an empty string, which then fails the caller's comparison.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// Uses protoc as an independent reader, so an error shared by this code's writing and reading
// could not hide.
TEST(CheckpointPeer, ProtocDecodesTheFile) {
  testkit::TempDir dir;
  Tensor a({2}, DType::F32);
  a.as_f32()[0] = 1.0f;
  Tensor b({1, 2}, DType::Q8_0);
  // Sets the second byte to "A"; the first keeps the zero of the fresh buffer, which gives "\000A"
  // below.
  static_cast<unsigned char*>(b.data_ptr())[1] = 0x41;
  const std::string path = (dir.path() / "ck.pb").string();
  save_checkpoint(path, {{"a", a}, {"b", b}}, "tiny-model");
  const std::string proto_dir = testkit::source_dir().string();
  const std::string decoded =
      run("protoc --decode=quon_proto.CheckpointProto -I" + proto_dir + " " + proto_dir +
          "/win-tarvo-server/proto/tensor.proto < " + path);
  // 1.0f is stored little-endian as 00 00 80 3f, printed as \000\000\200?, followed by the zero of
  // the second element. F32 is the default value, so tensor "a" shows no dtype line.
  EXPECT_EQ(decoded,
            "model_id: \"tiny-model\"\n"
            "tensors {\n"
            "  shape: 2\n"
            "  data: \"\\000\\000\\200?\\000\\000\\000\\000\"\n"
            "  name: \"a\"\n"
            "}\n"
            "tensors {\n"
            "  shape: 1\n"
            "  shape: 2\n"
            "  dtype: Q8_0\n"
            "  data: \"\\000A\"\n"
            "  name: \"b\"\n"
            "}\n");
}

}  // namespace
}  // namespace quon

namespace quon {
namespace {

// The server program carries the allocation-guard marker as a dynamic export.
TEST(AllocationGuardPeer, ServerExportsTheMarker) {
  const std::string server = std::string(QETA_BINARY_DIR) + "/win-tarvo-server";
  if (access(server.c_str(), X_OK) != 0) GTEST_SKIP() << "win-tarvo-server is not built";
  const std::string exports = run("nm -D --defined-only " + server);
  // " T " marks a global function defined in the code section. The space before the name and the
  // newline after it demand the exact unmangled name, which is the one configure_allocation_guard
  // looks up.
  EXPECT_NE(exports.find(" T qeta_allocation_guard_version\n"), std::string::npos) << exports;
}

}  // namespace
}  // namespace quon
