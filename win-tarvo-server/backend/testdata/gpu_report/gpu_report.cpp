// Prints what the GPU probes of this process find, for tests that run it with stand-in runtimes
// on the library path (which the loader reads only at process start).
//   gpu_report            the records (backend|name|kind|vram_bytes), then "report:" and the
//                         report line, then "banner:" and the device banner
//   gpu_report again      as above, with four threads making the first call together; then the
//                         environment is changed (QETA_NO_GPU_PROBE flipped, GPU_STANDIN_VK and
//                         GPU_STANDIN_CUDA given one more device) and "again: same" or
//                         "again: changed" tells whether a second call returned the first result
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "win-tarvo-server/backend/gpu_probe.h"
#include "win-tarvo-server/backend/qmm_switch.h"

namespace {

bool same(const std::vector<quon::GpuInfo>& a, const std::vector<quon::GpuInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].backend != b[i].backend || a[i].name != b[i].name || a[i].kind != b[i].kind ||
        a[i].vram_bytes != b[i].vram_bytes)
      return false;
  }
  return true;
}

void append_device(const char* var, const char* device) {
  const char* old = std::getenv(var);
  std::string value = old && *old ? std::string(old) + ";" + device : device;
  setenv(var, value.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  const bool again = argc > 1 && std::string(argv[1]) == "again";
  std::vector<quon::GpuInfo> first;
  if (again) {
    std::vector<std::vector<quon::GpuInfo>> seen(4);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = quon::probe_gpus(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) {
      if (!same(s, seen[0])) std::puts("threads: differ");
    }
    first = seen[0];
  } else {
    first = quon::probe_gpus();
  }
  for (const quon::GpuInfo& g : first) {
    std::printf("%s|%s|%s|%llu\n", g.backend.c_str(), g.name.c_str(), g.kind.c_str(),
                static_cast<unsigned long long>(g.vram_bytes));
  }
  std::printf("report:%s\n", quon::describe_gpus().c_str());
  std::printf("banner:%s\n", quon::device_banner().c_str());
  if (again) {
    if (std::getenv("QETA_NO_GPU_PROBE") != nullptr) {
      unsetenv("QETA_NO_GPU_PROBE");
    } else {
      setenv("QETA_NO_GPU_PROBE", "1", 1);
    }
    append_device("GPU_STANDIN_VK", "2|Added Later|1000:1");
    append_device("GPU_STANDIN_CUDA", "Added Later=1000");
    std::printf("again: %s\n", same(quon::probe_gpus(), first) ? "same" : "changed");
  }
  return 0;
}
