/*
 * Finds the GPUs of the machine by loading the Vulkan, CUDA and HIP runtimes at run time, so the
 * program neither links against them nor needs them installed. Each probe opens its library, looks
 * up the entry points, and returns one record per device, or an empty list when a required step
 * fails. The combined list is built once per process and kept. The text summary is made from that
 * list and ends by saying whether the Vulkan engine takes work from the CPU.
 */
#include "win-tarvo-server/backend/gpu_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win-tarvo-server/backend/vk_engine.h"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>

#include "win-tarvo-server/foundation/os.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with __SANITIZE_ADDRESS__, Clang through __has_feature. The
// second test is nested because a preprocessor without __has_feature could not parse the call,
// even behind a defined() in the same condition.
#define QUON_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUON_LEAK_CHECKED 1
#endif
#endif
#if defined(QUON_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace quon {

namespace {

// The loader unloads the drivers it opened when the instance is destroyed, and a driver's
// one-time set-up can leave memory behind that only its own (now unmapped) statics pointed to.
// In sanitised builds that memory must not be reported as a leak of this process.
struct DriverAllocations {
#if defined(QUON_LEAK_CHECKED)
  // The leak checker ignores what this thread allocates until the matching enable. Tying the pair
  // to an object's lifetime keeps it balanced on every return path.
  DriverAllocations() { __lsan_disable(); }
  ~DriverAllocations() { __lsan_enable(); }
#else
  DriverAllocations() = default;
#endif
  // A copy would run the enable twice for a single disable.
  DriverAllocations(const DriverAllocations&) = delete;
  DriverAllocations& operator=(const DriverAllocations&) = delete;
};

// Vulkan physical-device types 0..4; any other type has no kind.
constexpr const char* kKinds[5] = {"", "integrated", "discrete", "virtual", "cpu"};

// The first candidate library of the kind that loads; it stays loaded for the process.
void* open_runtime(std::string_view kind) {
  // The names are tried in order of preference. A missing library is an ordinary outcome here, so
  // the loader's message is dropped and the caller sees only nullptr, as it does for an unknown
  // kind.
  for (const std::string& name : gpu_lib_names(kind)) {
    std::string ignored;
    if (void* h = os::dl_open(name, &ignored)) return h;
  }
  return nullptr;
}

// The cast is unchecked, so Fn must match the C signature of the symbol exactly. The callers test
// the pointer before they use it.
template <typename Fn>
Fn entry(void* lib, const char* name) {
  return reinterpret_cast<Fn>(os::dl_sym(lib, name));
}

// The text of a fixed-size name buffer up to its first NUL (or its whole length without one).
std::string buffer_text(const char* buf, std::size_t size) {
  return std::string(buf, strnlen(buf, size));
}

// The CUDA driver and HIP runtime are C interfaces: plain ints for results and devices.
using CuInit = int (*)(unsigned int);
using CuDeviceGetCount = int (*)(int*);
using CuDeviceGet = int (*)(int*, int);
using CuDeviceGetName = int (*)(char*, int, int);
using CuDeviceTotalMem = int (*)(std::size_t*, int);
using HipGetDeviceCount = int (*)(int*);
using HipDeviceGetName = int (*)(char*, int, int);
using HipDeviceTotalMem = int (*)(std::size_t*, int);

}  // namespace

// The versioned names come first because the plain .so name is often present only with development
// packages. An unknown kind gives an empty list.
std::vector<std::string> gpu_lib_names(std::string_view kind) {
  if (kind == "vulkan") return {"libvulkan.so.1"};
  if (kind == "cuda") return {"libcuda.so.1", "libcuda.so"};
  if (kind == "hip") return {"libamdhip64.so.6", "libamdhip64.so"};
  return {};
}

std::vector<GpuInfo> probe_vulkan() {
  void* lib = open_runtime("vulkan");
  if (lib == nullptr) return {};
  auto create = entry<PFN_vkCreateInstance>(lib, "vkCreateInstance");
  auto enumerate = entry<PFN_vkEnumeratePhysicalDevices>(lib, "vkEnumeratePhysicalDevices");
  auto properties = entry<PFN_vkGetPhysicalDeviceProperties>(lib, "vkGetPhysicalDeviceProperties");
  auto memory =
      entry<PFN_vkGetPhysicalDeviceMemoryProperties>(lib, "vkGetPhysicalDeviceMemoryProperties");
  auto destroy = entry<PFN_vkDestroyInstance>(lib, "vkDestroyInstance");
  // All five functions are needed, destroy included: without it an instance could be created but
  // not released.
  if (!create || !enumerate || !properties || !memory || !destroy) return {};

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pNext = nullptr;
  app.pApplicationName = "mlx-tarvo";
  app.applicationVersion = 1;
  app.pEngineName = "mlx-tarvo";
  app.engineVersion = 1;
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pNext = nullptr;
  info.flags = 0;
  info.pApplicationInfo = &app;
  info.enabledLayerCount = 0;
  info.ppEnabledLayerNames = nullptr;
  info.enabledExtensionCount = 0;
  info.ppEnabledExtensionNames = nullptr;

  // Declared before the instance is created and destroyed only when the function returns, so both
  // the driver's set-up and the later destroy() fall inside its lifetime.
  [[maybe_unused]] const DriverAllocations not_ours;
  VkInstance instance = VK_NULL_HANDLE;
  if (create(&info, nullptr, &instance) != VK_SUCCESS || instance == VK_NULL_HANDLE) return {};

  // With a null array the call only reports how many devices there are; the second call fills that
  // many handles.
  std::uint32_t count = 0;
  (void)enumerate(instance, &count, nullptr);
  if (count == 0) {
    // The instance already exists at this point, so this exit has to release it too.
    destroy(instance, nullptr);
    return {};
  }
  std::vector<VkPhysicalDevice> devices(count, VK_NULL_HANDLE);
  (void)enumerate(instance, &count, devices.data());
  // The second call may fill fewer handles than first announced.
  if (count < devices.size()) devices.resize(count);

  std::vector<GpuInfo> out;
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem;
    std::memset(&props, 0, sizeof props);
    std::memset(&mem, 0, sizeof mem);
    properties(device, &props);
    memory(device, &mem);
    const auto type = static_cast<std::uint32_t>(props.deviceType);
    GpuInfo g;
    g.backend = "vulkan";
    g.name = buffer_text(props.deviceName, sizeof props.deviceName);
    // The unsigned cast turns a negative value into a large one, so a single comparison keeps the
    // index inside the table. Type 2 gives "discrete"; type 0 and types above 4 give an empty
    // kind.
    g.kind = type <= 4 ? kKinds[type] : "";
    // The reported count is capped at the length of the fixed heap array before it is used as a
    // loop bound.
    const std::uint32_t heaps = mem.memoryHeapCount < VK_MAX_MEMORY_HEAPS
                                    ? mem.memoryHeapCount
                                    : static_cast<std::uint32_t>(VK_MAX_MEMORY_HEAPS);
    // Takes the largest device-local heap, not the sum: device-local heaps of 8 GB and 256 MB
    // count as 8 GB. With no such heap the result is 0.
    std::uint64_t largest = 0;
    for (std::uint32_t h = 0; h < heaps; ++h) {
      const VkMemoryHeap& heap = mem.memoryHeaps[h];
      if ((heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0 && heap.size > largest) {
        largest = heap.size;
      }
    }
    g.vram_bytes = largest;
    out.push_back(std::move(g));
  }
  // The records hold copies of the names and sizes, so they stay valid after the instance is gone.
  destroy(instance, nullptr);
  return out;
}

std::vector<GpuInfo> probe_cuda() {
  void* lib = open_runtime("cuda");
  if (lib == nullptr) return {};
  auto init = entry<CuInit>(lib, "cuInit");
  auto get_count = entry<CuDeviceGetCount>(lib, "cuDeviceGetCount");
  auto get = entry<CuDeviceGet>(lib, "cuDeviceGet");
  auto get_name = entry<CuDeviceGetName>(lib, "cuDeviceGetName");
  auto total_mem = entry<CuDeviceTotalMem>(lib, "cuDeviceTotalMem_v2");
  // total_mem is left out of this test: without it a device is still listed, with 0 bytes.
  if (!init || !get_count || !get || !get_name) return {};
  // cuInit has to succeed before the other driver calls can be used.
  if (init(0) != 0) return {};
  // The result of the call is not looked at. The count starts at 0, so a failure that leaves it
  // alone reads as no devices.
  int count = 0;
  (void)get_count(&count);
  if (count <= 0) return {};
  std::vector<GpuInfo> out;
  for (int i = 0; i < count; ++i) {
    // Device i is first turned into a driver handle, and the name and memory calls take that
    // handle. A device that cannot be opened is skipped and the rest are still listed.
    int device = 0;
    if (get(&device, i) != 0) continue;
    char name[256];
    // Zeroed first, so a name call that fails without writing gives an empty name instead of stray
    // bytes.
    std::memset(name, 0, sizeof name);
    (void)get_name(name, static_cast<int>(sizeof name), device);
    std::size_t bytes = 0;
    if (total_mem) (void)total_mem(&bytes, device);
    out.push_back({"cuda", buffer_text(name, sizeof name), "discrete", bytes});
  }
  return out;
}

// Follows the CUDA probe, but without an initialising call and without handles: the index i is
// passed directly to the name and memory calls.
std::vector<GpuInfo> probe_hip() {
  void* lib = open_runtime("hip");
  if (lib == nullptr) return {};
  auto get_count = entry<HipGetDeviceCount>(lib, "hipGetDeviceCount");
  auto get_name = entry<HipDeviceGetName>(lib, "hipDeviceGetName");
  auto total_mem = entry<HipDeviceTotalMem>(lib, "hipDeviceTotalMem");
  if (!get_count || !get_name) return {};
  int count = 0;
  if (get_count(&count) != 0 || count <= 0) return {};
  std::vector<GpuInfo> out;
  for (int i = 0; i < count; ++i) {
    char name[256];
    std::memset(name, 0, sizeof name);
    (void)get_name(name, static_cast<int>(sizeof name), i);
    std::size_t bytes = 0;
    if (total_mem) (void)total_mem(&bytes, i);
    out.push_back({"hip", buffer_text(name, sizeof name), "discrete", bytes});
  }
  return out;
}

// Returns a copy of a list filled at the first call, so a later change of the environment variable
// or the hardware is not noticed. Initialisation of the static is thread-safe, and concurrent
// first callers wait for one probe.
std::vector<GpuInfo> probe_gpus() {
  // A throwing fill leaves the static uninitialised, so the next caller tries again.
  static const std::vector<GpuInfo> all = [] {
    std::vector<GpuInfo> found;
    const char* off = std::getenv("QETA_NO_GPU_PROBE");
    // Only the first character counts: "1" and "10" turn the probe off, while "0" and an empty
    // value do not.
    if (off != nullptr && off[0] == '1') return found;
    // The list keeps this order. Nothing merges entries, so a card that two runtimes report
    // appears twice.
    for (auto* probe : {&probe_vulkan, &probe_cuda, &probe_hip}) {
      for (GpuInfo& g : probe()) found.push_back(std::move(g));
    }
    return found;
  }();
  return all;
}

std::string describe_gpus() {
  const std::vector<GpuInfo> gpus = probe_gpus();
  // An empty string means there is nothing to print.
  if (gpus.empty()) return {};
  std::string line = "gpu:     ";
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const GpuInfo& g = gpus[i];
    char memory[48];
    // Decimal gigabytes: 8589934592 bytes, which is 8 GiB, prints as "8.6 GB".
    std::snprintf(memory, sizeof memory, "%.1f GB", static_cast<double>(g.vram_bytes) / 1e9);
    if (i != 0) line += "; ";
    line += g.name;
    line += " (";
    line += g.backend;
    // The kind can be empty for a Vulkan device of an unlisted type; the separator goes with it,
    // so no stray comma is left.
    if (!g.kind.empty()) line += ", " + g.kind;
    line += ", ";
    line += memory;
    line += ")";
  }
  // What the server does with them: the Vulkan offload once it has a device, else nothing.
  const vk::Engine* e = vk::engine();
  // Added once after the last GPU, not per device. It depends on vk::engine() alone, so listed
  // CUDA or HIP devices do not change it.
  line += e != nullptr ? " \u2014 prefill products offloaded to " + e->device_name + " (Vulkan)"
                       : " \u2014 not used, running on CPU";
  return line;
}

}  // namespace quon
