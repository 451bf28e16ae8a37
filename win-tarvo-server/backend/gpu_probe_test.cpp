// The GPU probes against stand-in runtimes. The loader reads LD_LIBRARY_PATH only when a process
// starts, so every case runs the small report program as a child with the wanted stand-ins on it.
#include "win-tarvo-server/backend/gpu_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/backend/qmm_switch.h"

namespace quon {
namespace {

// Runs the report program as a child process against scripted runtimes and compares its complete
// output. run_report builds the library path and the environment, expected builds the matching
// text, and a table of cases pairs scripts with records and report lines. Further tests cover the
// instance's lifetime, the off switch and the keeping of the first result. Only the last test
// probes in this process, and its switch has to be set before that first call, because the list is
// kept afterwards.
const std::string kTail = " \xE2\x80\x94 not used, running on CPU";
const std::string kDevice = "device:  CPU (MLX CPU backend, AVX2/FMA)";

std::string libs(const std::string& dir) {
  return std::string(QETA_BINARY_DIR) + "/backend_testlibs/" + dir;
}

// The report program's whole output (standard error included) with the stand-in directories
// `dirs` (colon-separated names) on the library path (a case without a Vulkan stand-in would
// find the machine's own loader) and `env` assignments in front.
std::string run_report(const std::string& dirs, const std::string& env,
                       const std::string& mode = "") {
  // Each name becomes a full directory, in the given order: vk:cuda gives two paths joined by a
  // colon. The order matters to the loader, which takes the first directory holding the wanted
  // file.
  std::string path;
  std::size_t start = 0;
  while (start < dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    // The last name has no colon after it; using the end of the string makes start pass
    // dirs.size() and ends the loop.
    if (colon == std::string::npos) colon = dirs.size();
    path += (path.empty() ? "" : ":") + libs(dirs.substr(start, colon - start));
    start = colon + 1;
  }
  // The -u options drop an inherited switch and inherited device scripts; the assignments in env
  // follow them and so still take effect.
  const std::string cmd =
      "env -u QETA_NO_GPU_PROBE -u GPU_STANDIN_VK -u GPU_STANDIN_CUDA "
      "-u GPU_STANDIN_HIP LD_LIBRARY_PATH=" +
      testkit::shell_quote(path) + " " + env + " " + std::string(QETA_BINARY_DIR) +
      "/quon_gpu_report " + mode + " 2>&1";
  return testkit::run_shell(cmd);
}

// What the report program prints for records whose report line is `report`.
std::string expected(const std::string& records, const std::string& report) {
  // The banner repeats the report on a second line indented by two spaces; without a report it is
  // the device line alone.
  const std::string banner = report.empty() ? kDevice : kDevice + "\n  " + report;
  return records + "report:" + report + "\nbanner:" + banner + "\n";
}

TEST(GpuProbe, LibraryNamesPerKindMatchedExactly) {
  EXPECT_EQ(gpu_lib_names("vulkan"), std::vector<std::string>({"libvulkan.so.1"}));
  EXPECT_EQ(gpu_lib_names("cuda"), std::vector<std::string>({"libcuda.so.1", "libcuda.so"}));
  EXPECT_EQ(gpu_lib_names("hip"), std::vector<std::string>({"libamdhip64.so.6", "libamdhip64.so"}));
  // Wrong case, a trailing space, an empty kind and an unknown one must each give no names, not a
  // default.
  for (const char* other : {"Vulkan", "CUDA", "Hip", "vulkan ", "", "metal"}) {
    EXPECT_TRUE(gpu_lib_names(other).empty()) << other;
  }
}

struct Case {
  const char* what;
  const char* dirs;
  const char* env;
  const char* records;
  const char* report;  // without the common tail; empty for no report
};

TEST(GpuProbe, StandInRuntimesGiveTheirRecordsAndTheReportLine) {
  // A Vulkan script reads type|name|size:flags, with commas between heaps and semicolons between
  // devices; CUDA and HIP scripts read name=bytes, and a leading ! in a CUDA script makes that
  // ordinal's handle fail. Only heaps with flag bit 0 count: for Card H the sizes flagged 1, 3 and
  // 1 compete and 3000000000 wins, while 9000000000 with flag 0 is passed over. Where vk is on the
  // path without a script it adds no device.
  const std::vector<Case> cases = {
      {"one GPU seen by Vulkan and by CUDA: Vulkan first, both listed", "vk:cuda",
       "GPU_STANDIN_VK='2|Card A|25769803776:1' GPU_STANDIN_CUDA='Card A=25425870848'",
       "vulkan|Card A|discrete|25769803776\ncuda|Card A|discrete|25425870848\n",
       "gpu:     Card A (vulkan, discrete, 25.8 GB); Card A (cuda, discrete, 25.4 GB)"},
      {"type 0 has no kind", "vk", "GPU_STANDIN_VK='0|Card B|8589934592:1'",
       "vulkan|Card B||8589934592\n", "gpu:     Card B (vulkan, 8.6 GB)"},
      {"a type above 4 has no kind", "vk", "GPU_STANDIN_VK='5|Card T|0:1'", "vulkan|Card T||0\n",
       "gpu:     Card T (vulkan, 0.0 GB)"},
      {"the largest device-local heap counts, not their sum nor a host heap", "vk",
       "GPU_STANDIN_VK='1|Card H|1000000000:1,3000000000:3,2000000000:1,9000000000:0'",
       "vulkan|Card H|integrated|3000000000\n", "gpu:     Card H (vulkan, integrated, 3.0 GB)"},
      {"no device-local heap is 0 bytes; devices keep the runtime's order", "vk",
       "GPU_STANDIN_VK='3|Card N|4000000000:0,5000000000:2;4|Card C|2147483648:1'",
       "vulkan|Card N|virtual|0\nvulkan|Card C|cpu|2147483648\n",
       "gpu:     Card N (vulkan, virtual, 0.0 GB); Card C (vulkan, cpu, 2.1 GB)"},
      {"a CUDA driver without the memory query, found by its second name", "vk:cuda_nomem",
       "GPU_STANDIN_CUDA='Card D=7000000000'", "cuda|Card D|discrete|0\n",
       "gpu:     Card D (cuda, discrete, 0.0 GB)"},
      {"an ordinal whose handle fails is dropped alone", "vk:cuda",
       "GPU_STANDIN_CUDA='One=1000000000;!Two=2;Three=3000000000'",
       "cuda|One|discrete|1000000000\ncuda|Three|discrete|3000000000\n",
       "gpu:     One (cuda, discrete, 1.0 GB); Three (cuda, discrete, 3.0 GB)"},
      {"a failing cuInit gives no device", "vk:cuda",
       "GPU_STANDIN_CUDA='One=1' GPU_STANDIN_CUDA_INIT=fail", "", ""},
      {"of two HIP files the first name wins", "vk:hip", "GPU_STANDIN_HIP='Card E=16000000000'",
       "hip|six Card E|discrete|16000000000\n", "gpu:     six Card E (hip, discrete, 16.0 GB)"},
      {"a HIP runtime without the memory query", "vk:hip_nomem",
       "GPU_STANDIN_HIP='Card E=16000000000;Card F=1'",
       "hip|plain Card E|discrete|0\nhip|plain Card F|discrete|0\n",
       "gpu:     plain Card E (hip, discrete, 0.0 GB); plain Card F (hip, discrete, 0.0 GB)"},
      {"a failing HIP device count gives no device", "vk:hip",
       "GPU_STANDIN_HIP='Card E=1' GPU_STANDIN_HIP_COUNT=fail", "", ""},
      {"Vulkan, CUDA, HIP in this order", "hip:cuda:vk",
       "GPU_STANDIN_VK='2|V|1:1' GPU_STANDIN_CUDA='C=2' GPU_STANDIN_HIP='H=3'",
       "vulkan|V|discrete|1\ncuda|C|discrete|2\nhip|six H|discrete|3\n",
       "gpu:     V (vulkan, discrete, 0.0 GB); C (cuda, discrete, 0.0 GB); six H (hip, discrete, "
       "0.0 GB)"},
      {"a loader without one required entry point gives no device", "vk_partial:cuda",
       "GPU_STANDIN_VK='2|V|1:1' GPU_STANDIN_CUDA='C=2000000000'", "cuda|C|discrete|2000000000\n",
       "gpu:     C (cuda, discrete, 2.0 GB)"},
      {"failed instance creation gives no device", "vk",
       "GPU_STANDIN_VK='2|V|1:1' GPU_STANDIN_VK_FAIL=1", "", ""},
      {"no runtime sees a device: no report, the banner is the device line alone", "vk", "", "",
       ""},
      {"no usable runtime at all", "vk_partial", "GPU_STANDIN_VK='2|V|1:1'", "", ""},
  };
  for (const Case& c : cases) {
    // The tail is added only to a real report, since expected takes an empty string to mean no
    // banner line.
    const std::string report = *c.report ? c.report + kTail : "";
    EXPECT_EQ(run_report(c.dirs, c.env), expected(c.records, report)) << c.what;
  }
}

TEST(GpuProbe, AVulkanInstanceLivesOnlyDuringTheProbe) {
  testkit::TempDir dir;
  // The first round has no device to list, but the instance created for it must be destroyed all
  // the same.
  for (const char* devices : {"", "2|V|1:1;1|W|2:1"}) {
    const std::string log = (dir.path() / "log").string();
    // Clears the previous round's log, so that each round is compared with its own two lines.
    std::remove(log.c_str());
    run_report("vk", "GPU_STANDIN_VK='" + std::string(devices) + "' GPU_STANDIN_VK_LOG=" + log);
    EXPECT_EQ(testkit::read_file(log), "create\ndestroy\n") << devices;
  }
  const std::string log = (dir.path() / "failed").string();
  run_report("vk", "GPU_STANDIN_VK='2|V|1:1' GPU_STANDIN_VK_FAIL=1 GPU_STANDIN_VK_LOG=" + log);
  // No log at all means that nothing was destroyed after a creation that failed.
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(GpuProbe, ProbingIsOffOnlyWhenTheSwitchBeginsWithTheDigitOne) {
  const std::string devices = "GPU_STANDIN_VK='2|Card A|25769803776:1' ";
  const std::string on = expected("vulkan|Card A|discrete|25769803776\n",
                                  "gpu:     Card A (vulkan, discrete, 25.8 GB)" + kTail);
  for (const char* value : {"1", "10", "1yes"}) {
    EXPECT_EQ(run_report("vk", devices + "QETA_NO_GPU_PROBE=" + value), expected("", "")) << value;
  }
  // Only the first character decides: a quoted space before the 1 leaves probing on, and so does
  // an empty value.
  for (const char* value : {"0", "true", "''", "' 1'"}) {
    EXPECT_EQ(run_report("vk", devices + "QETA_NO_GPU_PROBE=" + value), on) << value;
  }
}

TEST(GpuProbe, TheFirstResultIsKeptForTheProcess) {
  // Four threads make the first call together; the report program then flips the switch and
  // scripts one more device before calling again.
  const std::string devices = "GPU_STANDIN_VK='2|Card A|25769803776:1' ";
  EXPECT_EQ(run_report("vk", devices, "again"),
            expected("vulkan|Card A|discrete|25769803776\n",
                     "gpu:     Card A (vulkan, discrete, 25.8 GB)" + kTail) +
                "again: same\n");
  // The other direction: a first call made with probing off keeps the empty list after the switch
  // is flipped.
  EXPECT_EQ(run_report("vk", devices + "QETA_NO_GPU_PROBE=1", "again"),
            expected("", "") + "again: same\n");
}

// In this process the probes are switched off before their first call, so the banner is the
// device line alone, without a trailing newline.
TEST(GpuProbe, WithoutAReportTheBannerIsTheDeviceLineAlone) {
  // Must be set before any probe in this process; the tests above probe only in children or ask
  // for library names.
  testkit::ScopedEnv off("QETA_NO_GPU_PROBE", "1");
  EXPECT_TRUE(probe_gpus().empty());
  EXPECT_EQ(describe_gpus(), "");
  EXPECT_EQ(device_banner(), kDevice);
}

}  // namespace
}  // namespace quon
