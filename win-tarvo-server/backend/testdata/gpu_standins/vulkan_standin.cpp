// A Vulkan loader stand-in with scripted physical devices. GPU_STANDIN_VK lists them as
// "type|name|size:flags,size:flags;..." (heaps in order). Instance creation fails unless the
// caller describes itself exactly as the probe should, or when GPU_STANDIN_VK_FAIL is set;
// GPU_STANDIN_VK_LOG names a file that gets one line per created and destroyed instance.
// Built with STANDIN_NO_DESTROY it lacks vkDestroyInstance.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>

#include "script.h"

namespace {

// Plays the loader's part for instance creation, device enumeration and property queries, with
// devices parsed from the environment on each call. An instance is the address of one static
// token, and device i is the address of byte i in a token array, so the property functions recover
// the index by subtraction and look it up in a fresh parse. The list should therefore stay the
// same between enumeration and the queries. Creation and destruction append lines to a log, from
// which a test can check that they pair up.
struct ScriptedDevice {
  std::uint32_t type = 0;
  std::string name;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> heaps;
};

// Missing fields keep their defaults. For example "2|Foo|1000:1,500" gives type 2, name Foo and
// the heaps (1000, 1) and (500, 0).
std::vector<ScriptedDevice> scripted() {
  std::vector<ScriptedDevice> out;
  for (const std::string& item : standin::split(standin::env("GPU_STANDIN_VK"), ';')) {
    const auto fields = standin::split(item, '|');
    ScriptedDevice d;
    if (!fields.empty())
      d.type = static_cast<std::uint32_t>(std::strtoul(fields[0].c_str(), nullptr, 10));
    if (fields.size() > 1) d.name = fields[1];
    if (fields.size() > 2) {
      for (const std::string& heap : standin::split(fields[2], ',')) {
        const std::size_t colon = heap.find(':');
        // Parsing stops at the colon, so the size needs no substring of its own.
        const std::uint64_t size = std::strtoull(heap.c_str(), nullptr, 10);
        const std::uint32_t flags =
            colon == std::string::npos
                ? 0u
                : static_cast<std::uint32_t>(std::strtoul(heap.c_str() + colon + 1, nullptr, 10));
        d.heaps.emplace_back(size, flags);
      }
    }
    out.push_back(d);
  }
  return out;
}

// Dispatchable handles are pointers; these give each instance and device one to hand out.
int g_instance_token;
// One byte per device, which limits a script to 64 devices.
char g_device_tokens[64];

// Appends and closes for each line, so entries of successive instances accumulate. Without a log
// path, or when the file cannot be opened, it does nothing.
void log_line(const char* what) {
  const std::string path = standin::env("GPU_STANDIN_VK_LOG");
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

// A null a counts as different; b must not be null.
bool same(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

bool described_as_expected(const VkInstanceCreateInfo* info) {
  if (info == nullptr || info->sType != VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO) return false;
  if (info->pNext != nullptr || info->flags != 0) return false;
  if (info->enabledLayerCount != 0 || info->enabledExtensionCount != 0) return false;
  const VkApplicationInfo* app = info->pApplicationInfo;
  if (app == nullptr || app->sType != VK_STRUCTURE_TYPE_APPLICATION_INFO || app->pNext != nullptr)
    return false;
  return same(app->pApplicationName, "mlx-tarvo") && app->applicationVersion == 1 &&
         same(app->pEngineName, "mlx-tarvo") && app->engineVersion == 1 &&
         app->apiVersion == 0x400000u;
}

// Undoes the handle arithmetic of vkEnumeratePhysicalDevices; callers still have to check the
// result against the list size.
std::size_t device_index(VkPhysicalDevice device) {
  return static_cast<std::size_t>(reinterpret_cast<char*>(device) - g_device_tokens);
}

}  // namespace

extern "C" {

// A refused call neither sets the handle nor writes a log line, so the log counts only instances
// that were really handed out.
__attribute__((visibility("default"))) VkResult vkCreateInstance(
    const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator, VkInstance* out) {
  if (allocator != nullptr || !described_as_expected(info)) return VK_ERROR_INITIALIZATION_FAILED;
  if (!standin::env("GPU_STANDIN_VK_FAIL").empty()) return VK_ERROR_INITIALIZATION_FAILED;
  *out = reinterpret_cast<VkInstance>(&g_instance_token);
  log_line("create");
  return VK_SUCCESS;
}

// Follows Vulkan's two-call pattern: a null array asks for the count, a second call fills it. With
// 3 devices and room for 2, it fills 2, sets the count to 2 and returns VK_INCOMPLETE.
__attribute__((visibility("default"))) VkResult vkEnumeratePhysicalDevices(
    VkInstance instance, std::uint32_t* count, VkPhysicalDevice* devices) {
  if (instance != reinterpret_cast<VkInstance>(&g_instance_token))
    return VK_ERROR_INITIALIZATION_FAILED;
  const std::size_t n = scripted().size();
  if (devices == nullptr) {
    *count = static_cast<std::uint32_t>(n);
    return VK_SUCCESS;
  }
  const std::size_t filled = n < *count ? n : *count;
  for (std::size_t i = 0; i < filled; ++i) {
    devices[i] = reinterpret_cast<VkPhysicalDevice>(&g_device_tokens[i]);
  }
  *count = static_cast<std::uint32_t>(filled);
  return filled < n ? VK_INCOMPLETE : VK_SUCCESS;
}

__attribute__((visibility("default"))) void vkGetPhysicalDeviceProperties(
    VkPhysicalDevice device, VkPhysicalDeviceProperties* props) {
  const auto all = scripted();
  const std::size_t i = device_index(device);
  // An unknown handle leaves the caller's structure as it was; a known one gets only type and
  // name.
  if (i >= all.size()) return;
  props->deviceType = static_cast<VkPhysicalDeviceType>(all[i].type);
  std::strncpy(props->deviceName, all[i].name.c_str(), sizeof props->deviceName - 1);
}

__attribute__((visibility("default"))) void vkGetPhysicalDeviceMemoryProperties(
    VkPhysicalDevice device, VkPhysicalDeviceMemoryProperties* mem) {
  const auto all = scripted();
  const std::size_t i = device_index(device);
  if (i >= all.size()) return;
  std::uint32_t n = 0;
  for (const auto& [size, flags] : all[i].heaps) {
    // The structure has a fixed array of heaps, so further scripted heaps are dropped.
    if (n == VK_MAX_MEMORY_HEAPS) break;
    mem->memoryHeaps[n].size = size;
    mem->memoryHeaps[n].flags = flags;
    ++n;
  }
  mem->memoryHeapCount = n;
}

#ifndef STANDIN_NO_DESTROY
__attribute__((visibility("default"))) void vkDestroyInstance(
    VkInstance instance, const VkAllocationCallbacks* allocator) {
  // Only the matching handle with a null allocator is logged, so a wrong call shows up as a
  // missing "destroy" line.
  if (instance == reinterpret_cast<VkInstance>(&g_instance_token) && allocator == nullptr) {
    log_line("destroy");
  }
}
#endif

}  // extern "C"
