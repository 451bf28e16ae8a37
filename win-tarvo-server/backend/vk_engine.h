// The Vulkan machinery beneath the offload of 4-bit products: the loader opened at run time, a
// table of entry points, one process-wide engine (instance, device, queue, command buffer, fence,
// two compute pipelines), host-visible staging buffers that grow on demand, zero-copy import of
// host memory, and the recording and submission of one dispatch.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quon::vk {

// Entry points, filled in three stages: loader, instance, device.
struct Api {
  // loader stage
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkCreateInstance vkCreateInstance = nullptr;
  // instance stage
  PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties vkEnumerateDeviceExtensionProperties = nullptr;
  PFN_vkCreateDevice vkCreateDevice = nullptr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 vkGetPhysicalDeviceProperties2 = nullptr;
  // device stage
  PFN_vkGetDeviceQueue vkGetDeviceQueue = nullptr;
  PFN_vkCreateCommandPool vkCreateCommandPool = nullptr;
  PFN_vkAllocateCommandBuffers vkAllocateCommandBuffers = nullptr;
  PFN_vkBeginCommandBuffer vkBeginCommandBuffer = nullptr;
  PFN_vkEndCommandBuffer vkEndCommandBuffer = nullptr;
  PFN_vkResetCommandBuffer vkResetCommandBuffer = nullptr;
  PFN_vkCmdBindPipeline vkCmdBindPipeline = nullptr;
  PFN_vkCmdBindDescriptorSets vkCmdBindDescriptorSets = nullptr;
  PFN_vkCmdPushConstants vkCmdPushConstants = nullptr;
  PFN_vkCmdDispatch vkCmdDispatch = nullptr;
  PFN_vkQueueSubmit vkQueueSubmit = nullptr;
  PFN_vkCreateFence vkCreateFence = nullptr;
  PFN_vkWaitForFences vkWaitForFences = nullptr;
  PFN_vkResetFences vkResetFences = nullptr;
  PFN_vkCreateBuffer vkCreateBuffer = nullptr;
  PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
  PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
  PFN_vkAllocateMemory vkAllocateMemory = nullptr;
  PFN_vkFreeMemory vkFreeMemory = nullptr;
  PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
  PFN_vkMapMemory vkMapMemory = nullptr;
  PFN_vkCreateShaderModule vkCreateShaderModule = nullptr;
  PFN_vkDestroyShaderModule vkDestroyShaderModule = nullptr;
  PFN_vkCreateDescriptorSetLayout vkCreateDescriptorSetLayout = nullptr;
  PFN_vkCreatePipelineLayout vkCreatePipelineLayout = nullptr;
  PFN_vkCreateComputePipelines vkCreateComputePipelines = nullptr;
  PFN_vkCreateDescriptorPool vkCreateDescriptorPool = nullptr;
  PFN_vkAllocateDescriptorSets vkAllocateDescriptorSets = nullptr;
  PFN_vkUpdateDescriptorSets vkUpdateDescriptorSets = nullptr;
  PFN_vkGetMemoryHostPointerPropertiesEXT vkGetMemoryHostPointerPropertiesEXT = nullptr;
  // Makes shader writes visible to the host once the fence has signalled.
  PFN_vkCmdPipelineBarrier vkCmdPipelineBarrier = nullptr;
};

Api& api();
bool load_global();
bool load_instance(VkInstance instance);
// The host-pointer query is required only when the device imports host memory.
bool load_device(VkDevice device, bool host_import);

// One compute pipeline; its one descriptor set is allocated once and rewritten per dispatch.
struct Pipe {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;  // kept for the pipeline's life
  VkDescriptorPool pool = VK_NULL_HANDLE;
};

// One host-visible storage buffer, mapped for its whole life. `used` is the size of the last
// request, the bytes a dispatch binds; capacity may be larger.
struct HostBuf {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  uint64_t capacity = 0;
  uint64_t used = 0;
};

// A range of host memory imported as a storage buffer.
struct Imported {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uintptr_t base = 0;
  uint64_t size = 0;
};

struct Engine {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  Pipe qgemm;
  Pipe grouped;
  std::string device_name;
  VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  bool host_import = false;
  uint64_t import_alignment = 4096;
  uint32_t max_storage_range = 0;
  HostBuf x, scales, biases, y, weights, runs;
  std::map<std::pair<uintptr_t, uint64_t>, Imported> import_cache;
  std::mutex mutex;  // held for the whole of one offloaded product
  VkPhysicalDeviceMemoryProperties memory_properties{};
};

extern Engine* g_engine;

// Null until the engine is complete.
Engine* engine();
// Builds the engine if it does not exist yet; true when one exists afterwards.
bool engine_init();
// Why the last engine_init chose no device when that is more than "none works": only software
// devices on the CPU were found (taken only when QETA_VULKAN_DEVICE names one or
// QETA_VULKAN_SOFTWARE=1), or none matches QETA_VULKAN_DEVICE. Empty otherwise.
const std::string& engine_refusal();

bool make_pipeline(Engine* e);
bool build(Engine* e, const uint32_t* words, size_t bytes, uint32_t bindings, uint32_t push_bytes,
           Pipe& pipe);

// Makes `buf` hold at least `bytes` (growing to one and a half times the request) and records
// `bytes` as the size in use.
bool host_buffer(Engine* e, HostBuf& buf, uint64_t bytes);

// The imported buffer that covers [address, address + bytes), importing the aligned range around
// it on first use; `offset` receives the distance from the range's start to `address`. Null when
// the device cannot import, imports are switched off, or the range is too large.
const VkBuffer* import_host(Engine* e, const void* address, uint64_t bytes, uint64_t* offset);

// Destroys every imported buffer and frees its memory: host ranges imported before may since
// have been freed and reused. Takes the engine's mutex; a no-op without an engine.
void release_imports();

// While one of these lives anywhere in the process, weights are copied to the staging buffer
// rather than imported (weights that are freed after use, such as streamed layer groups).
class ScopedWeightCopies {
 public:
  explicit ScopedWeightCopies(bool on = true);
  ~ScopedWeightCopies();
  ScopedWeightCopies(const ScopedWeightCopies&) = delete;
  ScopedWeightCopies& operator=(const ScopedWeightCopies&) = delete;

 private:
  bool on_;
};
bool weight_copies_forced();

// Number of host ranges imported so far in the process (each new cache entry counts once).
uint64_t import_count();

// Records one qgemm dispatch over (N + 63) / 64 x (M + 63) / 64 workgroups; does not wait.
// Every binding covers only the bytes the dispatch reads or writes.
bool submit(Engine* e, VkBuffer weights, int32_t M, int32_t N, int32_t K, int32_t G,
            uint32_t w_off);
// Records one grouped dispatch over the staging buffers; does not wait.
bool dispatch(Engine* e, int32_t N, int32_t K, int32_t G, int32_t largest_run, int32_t run_count);

// The embedded SPIR-V modules.
struct Module {
  const uint32_t* words;
  size_t bytes;
};
Module qgemm_module();
Module qgemm_grouped_module();

}  // namespace quon::vk
