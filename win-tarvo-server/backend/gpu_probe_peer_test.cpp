// The GPU report on this machine against vulkaninfo: the installed loader and its software
// device, seen by the report program and on the real server's banner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/shell.h"

namespace {

// Checks the GPU report against what vulkaninfo prints, using the installed Vulkan loader.
// vulkaninfo_devices parses that output into Reference entries, and report_line turns them into
// the line both programs should show. The first test compares the report program's whole output;
// the second compares the server banner from the device line to Listening, with probing on and
// off. BusyPort holds a port so that the server stops after its banner.
const std::string kTail = " \xE2\x80\x94 not used, running on CPU";

struct Reference {
  std::string name, kind;
  // Stays 0 when no heap is device-local, which report_line prints as 0.0 GB.
  unsigned long long largest_local = 0;
};

std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  const auto b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Without an equals sign npos + 1 wraps to 0, so the whole line comes back trimmed.
std::string value_of(const std::string& line) { return trimmed(line.substr(line.find('=') + 1)); }

// Every device vulkaninfo lists: its name, its type in the probes' words and its largest
// device-local heap.
std::vector<Reference> vulkaninfo_devices() {
  std::vector<Reference> out;
  std::istringstream in(testkit::run_shell("vulkaninfo 2>/dev/null"));
  std::string line;
  bool in_heaps = false;
  unsigned long long size = 0;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    // A device section opens with an unindented heading such as GPU0: with no space in it. The
    // prefix is tested first, which also makes t non-empty for back().
    if (line.rfind("GPU", 0) == 0 && t.back() == ':' && t.find(' ') == std::string::npos) {
      out.emplace_back();
    } else if (out.empty()) {
      // Until the first heading there is no entry; past this point the branches may use
      // out.back().
      continue;
    } else if (t.rfind("deviceName", 0) == 0 && out.back().name.empty()) {
      // Only the first name counts; a later deviceName line of the same device is ignored.
      out.back().name = value_of(t);
    } else if (t.rfind("deviceType", 0) == 0 && out.back().kind.empty()) {
      const std::string type = value_of(t);
      out.back().kind = type == "PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU" ? "integrated"
                        : type == "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU" ? "discrete"
                        : type == "PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU"  ? "virtual"
                        : type == "PHYSICAL_DEVICE_TYPE_CPU"          ? "cpu"
                                                                      : "";
    } else if (t.rfind("memoryHeaps: count", 0) == 0) {
      in_heaps = true;
    } else if (t.rfind("memoryTypes: count", 0) == 0) {
      in_heaps = false;
    } else if (in_heaps && t.rfind("size", 0) == 0) {
      // The size is held until a device-local flag line confirms that it belongs to such a heap;
      // strtoull stops at the first non-digit after the number.
      size = std::strtoull(value_of(t).c_str(), nullptr, 10);
    } else if (in_heaps && t == "MEMORY_HEAP_DEVICE_LOCAL_BIT" && size > out.back().largest_local) {
      out.back().largest_local = size;
    }
  }
  return out;
}

std::string report_line(const std::vector<Reference>& devices) {
  std::string line = "gpu:     ";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    char gb[48];
    // Decimal gigabytes: 25769803776 bytes print as 25.8 GB, not 24.
    std::snprintf(gb, sizeof gb, "%.1f GB", static_cast<double>(devices[i].largest_local) / 1e9);
    line += (i ? "; " : "") + devices[i].name + " (vulkan" +
            (devices[i].kind.empty() ? "" : ", " + devices[i].kind) + ", " + gb + ")";
  }
  return line + kTail;
}

// A listening socket on a port the server then fails to bind, so that it prints its banner and
// stops.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname then tells which. If a
    // step fails, port stays 0 and the check in server_banner reports it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  int port = 0;

 private:
  int fd_ = -1;
};

// What the server prints on standard output before it fails to bind.
std::string server_banner(const std::string& env) {
  // Lives until the shell command has returned, so the port stays taken for the server's whole
  // run.
  BusyPort busy;
  EXPECT_GT(busy.port, 0);
  return testkit::run_shell("env -u QETA_NO_GPU_PROBE " + env + " timeout 60 " +
                            std::string(QETA_BINARY_DIR) + "/win-tarvo-server --model /nowhere/x" +
                            " --port " + std::to_string(busy.port) + " 2>/dev/null");
}

TEST(GpuProbePeer, TheInstalledLoaderReportsWhatVulkaninfoSees) {
  const std::vector<Reference> devices = vulkaninfo_devices();
  ASSERT_FALSE(devices.empty()) << "vulkaninfo lists no device";
  std::string records;
  for (const Reference& d : devices) {
    records += "vulkan|" + d.name + "|" + d.kind + "|" + std::to_string(d.largest_local) + "\n";
  }
  const std::string out = testkit::run_shell(
      "env -u QETA_NO_GPU_PROBE " + std::string(QETA_BINARY_DIR) + "/quon_gpu_report 2>&1");
  // No CUDA driver or HIP runtime is installed here: the Vulkan records are all there is.
  EXPECT_EQ(out, records + "report:" + report_line(devices) +
                     "\nbanner:device:  CPU (MLX CPU backend, AVX2/FMA)\n  " +
                     report_line(devices) + "\n");
}

TEST(GpuProbePeer, TheServerBannerCarriesTheReportUnlessProbingIsOff) {
  const std::vector<Reference> devices = vulkaninfo_devices();
  ASSERT_FALSE(devices.empty()) << "vulkaninfo lists no device";
  const std::string device = "  device:  CPU (MLX CPU backend, AVX2/FMA)\n";
  const std::string tail = "  products: exact\n  Listening...\n";
  const std::string with_report = device + "  " + report_line(devices) + "\n" + tail;
  const std::string alone = device + tail;
  // From the device line to the end of the banner.
  auto tail_of = [&](const std::string& out) {
    const auto at = out.find("  device:");
    const auto end = out.find("  Listening...\n");
    // Missing or misordered markers give back the whole output, so that the failed comparison
    // shows it.
    if (at == std::string::npos || end == std::string::npos || end < at) return out;
    return out.substr(at, end + std::string("  Listening...\n").size() - at);
  };
  EXPECT_EQ(tail_of(server_banner("")), with_report);
  for (const char* off : {"1", "10", "1yes"}) {
    EXPECT_EQ(tail_of(server_banner(std::string("QETA_NO_GPU_PROBE=") + off)), alone) << off;
  }
  // The inner quotes reach the shell, which sets the variable to an empty string.
  for (const char* on : {"0", "true", "''"}) {
    EXPECT_EQ(tail_of(server_banner(std::string("QETA_NO_GPU_PROBE=") + on)), with_report) << on;
  }
}

}  // namespace
