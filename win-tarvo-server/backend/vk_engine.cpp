/*
 * Opens the Vulkan loader at run time and builds one process-wide compute engine, then runs 4-bit
 * products on it one dispatch at a time. engine_init drives the setup: entry points are resolved
 * in stages, a device and queue family are chosen, and two pipelines are built before g_engine is
 * set. For a product, host_buffer readies the staging buffers, import_host may wrap the weights in
 * place, and submit or dispatch passes the bindings to record. One command buffer, one fence and
 * one descriptor set per pipeline are reused, so the previous dispatch must have finished before
 * the next is recorded. Waiting on the fence is left to the caller.
 */
#include "win-tarvo-server/backend/vk_engine.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win-tarvo-server/backend/gpu_probe.h"
#include "win-tarvo-server/foundation/os.h"

namespace quon::vk {

Engine* g_engine = nullptr;
std::string g_refusal;  // why the last engine_init chose no device, when it is worth telling

namespace {

constexpr const char* kHostExt = "VK_EXT_external_memory_host";
constexpr VkExternalMemoryHandleTypeFlagBits kHostHandle =
    VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;

// Number of active ScopedWeightCopies scopes. It is a count rather than a flag so that nested or
// overlapping scopes on several threads do not cancel one another.
std::atomic<int> g_copy_scopes{0};
std::atomic<uint64_t> g_imports{0};

// Looks up one entry point and stores it even when it is null, so the table slot reflects the
// lookup and the return value tells whether it was found.
template <typename F>
bool instance_fn(VkInstance inst, const char* name, F& out) {
  out = reinterpret_cast<F>(api().vkGetInstanceProcAddr(inst, name));
  return out != nullptr;
}

template <typename F>
bool device_fn(VkDevice dev, const char* name, F& out) {
  out = reinterpret_cast<F>(api().vkGetDeviceProcAddr(dev, name));
  return out != nullptr;
}

// Rounds v up to a multiple of a, which must not be zero. With a = 4096, 6808 becomes 8192 and
// 8192 stays 8192.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// The function-local static is built on first use, so the table is ready whatever the order of
// static initialisation. There is one table for the process, hence its device entries serve one
// VkDevice.
Api& api() {
  static Api a;
  return a;
}

// A filled vkCreateInstance marks this stage as done, so later calls return at once. The library
// is left open because the table's pointers lead into it.
bool load_global() {
  Api& a = api();
  if (a.vkCreateInstance != nullptr) return true;
  void* lib = nullptr;
  // The candidate names are tried in order and the first that opens wins; the error texts of the
  // others are dropped.
  for (const std::string& name : gpu_lib_names("vulkan")) {
    std::string error;
    lib = os::dl_open(name, &error);
    if (lib != nullptr) break;
  }
  if (lib == nullptr) return false;
  a.vkGetInstanceProcAddr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(os::dl_sym(lib, "vkGetInstanceProcAddr"));
  if (a.vkGetInstanceProcAddr == nullptr) return false;
  // vkCreateInstance is a global command, so it is looked up with a null instance; the entries in
  // load_instance need a real one.
  instance_fn(VK_NULL_HANDLE, "vkCreateInstance", a.vkCreateInstance);
  return a.vkGetInstanceProcAddr != nullptr && a.vkCreateInstance != nullptr;
}

// Uses &= rather than &&, so a missing entry does not stop the remaining lookups; the result is
// false if even one is missing.
bool load_instance(VkInstance inst) {
  Api& a = api();
  bool ok = true;
  ok &= instance_fn(inst, "vkEnumeratePhysicalDevices", a.vkEnumeratePhysicalDevices);
  ok &= instance_fn(inst, "vkGetPhysicalDeviceProperties", a.vkGetPhysicalDeviceProperties);
  ok &= instance_fn(inst, "vkGetPhysicalDeviceQueueFamilyProperties",
                    a.vkGetPhysicalDeviceQueueFamilyProperties);
  ok &= instance_fn(inst, "vkGetPhysicalDeviceMemoryProperties",
                    a.vkGetPhysicalDeviceMemoryProperties);
  ok &= instance_fn(inst, "vkEnumerateDeviceExtensionProperties",
                    a.vkEnumerateDeviceExtensionProperties);
  ok &= instance_fn(inst, "vkCreateDevice", a.vkCreateDevice);
  ok &= instance_fn(inst, "vkGetDeviceProcAddr", a.vkGetDeviceProcAddr);
  ok &= instance_fn(inst, "vkGetPhysicalDeviceProperties2", a.vkGetPhysicalDeviceProperties2);
  return ok;
}

// Pointers from vkGetDeviceProcAddr belong to this device and must not be used with another. It
// relies on load_instance having filled vkGetDeviceProcAddr first.
bool load_device(VkDevice dev, bool host_import) {
  Api& a = api();
  bool ok = true;
  ok &= device_fn(dev, "vkGetDeviceQueue", a.vkGetDeviceQueue);
  ok &= device_fn(dev, "vkCreateCommandPool", a.vkCreateCommandPool);
  ok &= device_fn(dev, "vkAllocateCommandBuffers", a.vkAllocateCommandBuffers);
  ok &= device_fn(dev, "vkBeginCommandBuffer", a.vkBeginCommandBuffer);
  ok &= device_fn(dev, "vkEndCommandBuffer", a.vkEndCommandBuffer);
  ok &= device_fn(dev, "vkResetCommandBuffer", a.vkResetCommandBuffer);
  ok &= device_fn(dev, "vkCmdBindPipeline", a.vkCmdBindPipeline);
  ok &= device_fn(dev, "vkCmdBindDescriptorSets", a.vkCmdBindDescriptorSets);
  ok &= device_fn(dev, "vkCmdPushConstants", a.vkCmdPushConstants);
  ok &= device_fn(dev, "vkCmdDispatch", a.vkCmdDispatch);
  ok &= device_fn(dev, "vkQueueSubmit", a.vkQueueSubmit);
  ok &= device_fn(dev, "vkCreateFence", a.vkCreateFence);
  ok &= device_fn(dev, "vkWaitForFences", a.vkWaitForFences);
  ok &= device_fn(dev, "vkResetFences", a.vkResetFences);
  ok &= device_fn(dev, "vkCreateBuffer", a.vkCreateBuffer);
  ok &= device_fn(dev, "vkDestroyBuffer", a.vkDestroyBuffer);
  ok &= device_fn(dev, "vkGetBufferMemoryRequirements", a.vkGetBufferMemoryRequirements);
  ok &= device_fn(dev, "vkAllocateMemory", a.vkAllocateMemory);
  ok &= device_fn(dev, "vkFreeMemory", a.vkFreeMemory);
  ok &= device_fn(dev, "vkBindBufferMemory", a.vkBindBufferMemory);
  ok &= device_fn(dev, "vkMapMemory", a.vkMapMemory);
  ok &= device_fn(dev, "vkCreateShaderModule", a.vkCreateShaderModule);
  ok &= device_fn(dev, "vkDestroyShaderModule", a.vkDestroyShaderModule);
  ok &= device_fn(dev, "vkCreateDescriptorSetLayout", a.vkCreateDescriptorSetLayout);
  ok &= device_fn(dev, "vkCreatePipelineLayout", a.vkCreatePipelineLayout);
  ok &= device_fn(dev, "vkCreateComputePipelines", a.vkCreateComputePipelines);
  ok &= device_fn(dev, "vkCreateDescriptorPool", a.vkCreateDescriptorPool);
  ok &= device_fn(dev, "vkAllocateDescriptorSets", a.vkAllocateDescriptorSets);
  ok &= device_fn(dev, "vkUpdateDescriptorSets", a.vkUpdateDescriptorSets);
  ok &= device_fn(dev, "vkCmdPipelineBarrier", a.vkCmdPipelineBarrier);
  // The lookup succeeds only if the extension was enabled at device creation, so host_import must
  // be the same value that engine_init used there.
  if (host_import) {
    ok &= device_fn(dev, "vkGetMemoryHostPointerPropertiesEXT",
                    a.vkGetMemoryHostPointerPropertiesEXT);
  }
  return ok;
}

Engine* engine() { return g_engine; }

const std::string& engine_refusal() { return g_refusal; }

// Takes no lock, so the caller must keep first calls from overlapping. A failed attempt leaves
// g_engine null, and the next call starts over with a fresh Engine.
bool engine_init() {
  if (g_engine != nullptr) return true;
  // Cleared before anything can fail, so a refusal from an earlier attempt does not explain this
  // one.
  g_refusal.clear();
  if (!load_global()) return false;
  Api& a = api();
  // A failure leaves what was created in place; the engine is never torn down. Records of
  // failed attempts stay reachable here.
  static std::vector<Engine*> attempts;
  auto* e = new Engine();
  attempts.push_back(e);
  e->import_alignment = 4096;

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "mlx-tarvo";
  // Version 1.1 is needed because vkGetPhysicalDeviceProperties2, which load_instance requires,
  // and the external-memory structures used by import_host are core from 1.1 on.
  app.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  if (a.vkCreateInstance(&ici, nullptr, &e->instance) != VK_SUCCESS) return false;
  if (!load_instance(e->instance)) return false;

  uint32_t count = 0;
  if (a.vkEnumeratePhysicalDevices(e->instance, &count, nullptr) != VK_SUCCESS || count == 0) {
    return false;
  }
  std::vector<VkPhysicalDevice> devices(count);
  // Only negative codes are errors here. VK_INCOMPLETE is positive and means that the list was cut
  // short, which still leaves usable devices.
  if (a.vkEnumeratePhysicalDevices(e->instance, &count, devices.data()) < 0 || count == 0) {
    return false;
  }
  // The second call may report fewer devices than the first, so the unfilled tail is cut off.
  devices.resize(count);

  // Integrated GPUs first, then any other hardware device. A device of the CPU type (a software
  // rasteriser, which runs on the cores the CPU path already uses and is many times slower) is
  // taken only when asked for: by name in QETA_VULKAN_DEVICE (which picks among all devices) or
  // with QETA_VULKAN_SOFTWARE=1.
  const char* wanted = std::getenv("QETA_VULKAN_DEVICE");
  const bool by_name = wanted != nullptr && *wanted != '\0';
  const char* soft = std::getenv("QETA_VULKAN_SOFTWARE");
  const bool software = soft != nullptr && soft[0] == '1';
  std::string skipped;  // CPU-type devices passed over
  bool found = false;
  // Without a name, pass 0 takes integrated GPUs, pass 1 other non-CPU devices, and pass 2 CPU
  // devices if software is set. With a discrete GPU and a software rasteriser, pass 0 takes
  // neither and pass 1 takes the GPU, even with QETA_VULKAN_SOFTWARE=1.
  for (int pass = 0; pass < 3 && !found; ++pass) {
    for (VkPhysicalDevice pd : devices) {
      VkPhysicalDeviceProperties props{};
      a.vkGetPhysicalDeviceProperties(pd, &props);
      const bool cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
      if (by_name) {
        // The name is matched as a case-sensitive substring, and the device type is ignored. One
        // pass is enough, as later passes would test the same names again.
        if (pass > 0 || std::strstr(props.deviceName, wanted) == nullptr) continue;
      } else if (pass == 0) {
        if (props.deviceType != VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) continue;
      } else if (cpu && !(pass == 2 && software)) {
        // Collected in pass 1 only, since pass 2 meets the same devices again; a name already in
        // the list is not added twice.
        if (pass == 1 && skipped.find(props.deviceName) == std::string::npos) {
          skipped += (skipped.empty() ? "" : ", ") + std::string(props.deviceName);
        }
        continue;
      } else if (!cpu && pass == 2) {
        continue;
      }
      uint32_t nfam = 0;
      a.vkGetPhysicalDeviceQueueFamilyProperties(pd, &nfam, nullptr);
      std::vector<VkQueueFamilyProperties> fams(nfam);
      a.vkGetPhysicalDeviceQueueFamilyProperties(pd, &nfam, fams.data());
      // The first family with compute support is taken, whether or not it also does graphics. A
      // device without one is passed over and the search goes on.
      for (uint32_t f = 0; f < nfam; ++f) {
        if ((fams[f].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) {
          e->physical_device = pd;
          e->queue_family = f;
          e->device_name = props.deviceName;
          e->device_type = props.deviceType;
          e->max_storage_range = props.limits.maxStorageBufferRange;
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
  if (!found && by_name) {
    g_refusal = "no Vulkan device named like \"" + std::string(wanted) + "\"";
  } else if (!found && !skipped.empty() && !software) {
    g_refusal = "no hardware Vulkan device found (" + skipped +
                " is a software device on the CPU; QETA_VULKAN_DEVICE=<name> or "
                "QETA_VULKAN_SOFTWARE=1 takes it)";
  }
  if (!found) return false;

  uint32_t next = 0;
  a.vkEnumerateDeviceExtensionProperties(e->physical_device, nullptr, &next, nullptr);
  std::vector<VkExtensionProperties> exts(next);
  a.vkEnumerateDeviceExtensionProperties(e->physical_device, nullptr, &next, exts.data());
  // This flag decides three things that must agree: whether the extension is enabled on the
  // device, whether load_device demands its entry point, and whether import_host tries at all.
  for (uint32_t i = 0; i < next; ++i) {
    if (std::strcmp(exts[i].extensionName, kHostExt) == 0) e->host_import = true;
  }
  if (e->host_import) {
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{};
    host.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &host;
    a.vkGetPhysicalDeviceProperties2(e->physical_device, &p2);
    // A reported zero keeps the default of 4096, because import_host divides by this value.
    if (host.minImportedHostPointerAlignment != 0) {
      e->import_alignment = host.minImportedHostPointerAlignment;
    }
  }
  // Kept in the engine so that host_buffer can choose a memory type without asking the driver each
  // time.
  a.vkGetPhysicalDeviceMemoryProperties(e->physical_device, &e->memory_properties);

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = e->queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  const char* ext_names[] = {kHostExt};
  if (e->host_import) {
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = ext_names;
  }
  if (a.vkCreateDevice(e->physical_device, &dci, nullptr, &e->device) != VK_SUCCESS) return false;
  if (!load_device(e->device, e->host_import)) return false;

  a.vkGetDeviceQueue(e->device, e->queue_family, 0, &e->queue);
  VkCommandPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Needed because record resets the one command buffer by itself instead of resetting the whole
  // pool.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = e->queue_family;
  if (a.vkCreateCommandPool(e->device, &pci, nullptr, &e->command_pool) != VK_SUCCESS) {
    return false;
  }
  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = e->command_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  if (a.vkAllocateCommandBuffers(e->device, &cai, &e->command_buffer) != VK_SUCCESS) {
    return false;
  }
  VkFenceCreateInfo fci{};
  fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (a.vkCreateFence(e->device, &fci, nullptr, &e->fence) != VK_SUCCESS) return false;

  if (!make_pipeline(e)) return false;
  // Published last, so engine() cannot hand out an engine whose device or pipelines are still
  // missing.
  g_engine = e;
  return true;
}

bool make_pipeline(Engine* e) {
  const Module q = qgemm_module();
  const Module g = qgemm_grouped_module();
  // The counts must match what record is given: submit passes 5 buffers and 5 four-byte constants
  // (20 bytes), dispatch 6 buffers and 3 constants (12 bytes). Change both sides and the shader
  // together.
  if (!build(e, q.words, q.bytes, 5, 20, e->qgemm)) return false;
  return build(e, g.words, g.bytes, 6, 12, e->grouped);
}

// Creates, in order of dependence, the shader module, set layout, pipeline layout, pipeline, pool
// and descriptor set. The shader must declare its storage buffers as bindings 0 to bindings - 1 of
// set 0 and its push constants within push_bytes.
bool build(Engine* e, const uint32_t* words, size_t bytes, uint32_t bindings, uint32_t push_bytes,
           Pipe& pipe) {
  Api& a = api();
  VkShaderModuleCreateInfo smi{};
  smi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  smi.codeSize = bytes;
  smi.pCode = words;
  VkShaderModule module = VK_NULL_HANDLE;
  if (a.vkCreateShaderModule(e->device, &smi, nullptr, &module) != VK_SUCCESS) return false;

  std::vector<VkDescriptorSetLayoutBinding> b(bindings);
  for (uint32_t i = 0; i < bindings; ++i) {
    b[i] = {};
    b[i].binding = i;
    b[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    b[i].descriptorCount = 1;
    b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo dli{};
  dli.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  dli.bindingCount = bindings;
  dli.pBindings = b.data();
  a.vkCreateDescriptorSetLayout(e->device, &dli, nullptr, &pipe.set_layout);

  VkPushConstantRange range{};
  range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  range.offset = 0;
  range.size = push_bytes;
  VkPipelineLayoutCreateInfo pli{};
  pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &pipe.set_layout;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &range;
  a.vkCreatePipelineLayout(e->device, &pli, nullptr, &pipe.layout);

  VkComputePipelineCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpi.stage.module = module;
  cpi.stage.pName = "main";
  cpi.layout = pipe.layout;
  const VkResult pr =
      a.vkCreateComputePipelines(e->device, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipe.pipeline);
  // The module is needed only while the pipeline is being created, so it goes at once, whether or
  // not creation worked.
  a.vkDestroyShaderModule(e->device, module, nullptr);

  VkDescriptorPoolSize ps{};
  ps.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  // The pool holds exactly one set of this layout, which record rewrites before each dispatch.
  ps.descriptorCount = bindings;
  VkDescriptorPoolCreateInfo dpi{};
  dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  dpi.maxSets = 1;
  dpi.poolSizeCount = 1;
  dpi.pPoolSizes = &ps;
  a.vkCreateDescriptorPool(e->device, &dpi, nullptr, &pipe.pool);
  VkDescriptorSetAllocateInfo dsa{};
  dsa.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  dsa.descriptorPool = pipe.pool;
  dsa.descriptorSetCount = 1;
  dsa.pSetLayouts = &pipe.set_layout;
  const VkResult sr = a.vkAllocateDescriptorSets(e->device, &dsa, &pipe.set);
  return pr == VK_SUCCESS && sr == VK_SUCCESS;
}

// Growing destroys the old buffer and does not copy its contents, so fill the buffer after this
// call and fetch `mapped` again. No dispatch may still be using it. On failure `buf` is left
// empty.
bool host_buffer(Engine* e, HostBuf& buf, uint64_t bytes) {
  // Vulkan allows neither a buffer of size zero nor a zero descriptor range, so an empty request
  // still gets four bytes.
  if (bytes == 0) bytes = 4;
  if (buf.capacity >= bytes) {
    buf.used = bytes;
    return true;
  }
  Api& a = api();
  if (buf.buffer != VK_NULL_HANDLE) a.vkDestroyBuffer(e->device, buf.buffer, nullptr);
  if (buf.memory != VK_NULL_HANDLE) a.vkFreeMemory(e->device, buf.memory, nullptr);
  buf = HostBuf{};
  // The spare half avoids reallocating for slightly larger requests: asking for 1000 bytes gives
  // 1500, and a later request for 1400 only changes `used`.
  const uint64_t capacity = bytes + bytes / 2;
  VkBufferCreateInfo bci{};
  bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bci.size = capacity;
  bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (a.vkCreateBuffer(e->device, &bci, nullptr, &buf.buffer) != VK_SUCCESS) {
    buf.buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req{};
  a.vkGetBufferMemoryRequirements(e->device, buf.buffer, &req);
  const VkMemoryPropertyFlags coherent =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkMemoryPropertyFlags cached = coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  int type = -1;
  // Cached memory is preferred because the CPU reads results back faster from it; plain coherent
  // memory is the fallback. Both choices are coherent, so no flush or invalidate calls are needed
  // around CPU access.
  for (VkMemoryPropertyFlags want : {cached, coherent}) {
    for (uint32_t i = 0; i < e->memory_properties.memoryTypeCount && type < 0; ++i) {
      if ((req.memoryTypeBits & (1u << i)) != 0 &&
          (e->memory_properties.memoryTypes[i].propertyFlags & want) == want) {
        type = static_cast<int>(i);
      }
    }
    if (type >= 0) break;
  }
  // Undoes a partial build. It relies on `memory` being null unless allocation worked, and freeing
  // the memory also ends any mapping.
  auto fail = [&] {
    a.vkDestroyBuffer(e->device, buf.buffer, nullptr);
    if (buf.memory != VK_NULL_HANDLE) a.vkFreeMemory(e->device, buf.memory, nullptr);
    buf = HostBuf{};
    return false;
  };
  if (type < 0) return fail();
  VkMemoryAllocateInfo mai{};
  mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = static_cast<uint32_t>(type);
  if (a.vkAllocateMemory(e->device, &mai, nullptr, &buf.memory) != VK_SUCCESS) {
    buf.memory = VK_NULL_HANDLE;
    return fail();
  }
  if (a.vkBindBufferMemory(e->device, buf.buffer, buf.memory, 0) != VK_SUCCESS) return fail();
  if (a.vkMapMemory(e->device, buf.memory, 0, capacity, 0, &buf.mapped) != VK_SUCCESS) {
    return fail();
  }
  // This is the buffer's own size, not req.size, which the driver may have rounded up beyond what
  // the buffer can address.
  buf.capacity = capacity;
  buf.used = bytes;
  return true;
}

// Takes no lock, though it shares import_cache with release_imports, so the caller must hold the
// engine's mutex. The range must stay allocated while its import exists.
const VkBuffer* import_host(Engine* e, const void* address, uint64_t bytes, uint64_t* offset) {
  // Checked before the cache, so an active copy scope also refuses ranges that were imported
  // earlier.
  if (!e->host_import || weight_copies_forced()) return nullptr;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(address);
  const uint64_t align = e->import_alignment;
  // Vulkan imports only whole aligned blocks, so the range is widened at both ends. With alignment
  // 4096, address 10000 and 5000 bytes give base 8192, offset 1808 and size 8192.
  const uintptr_t base = addr / align * align;
  *offset = addr - base;
  const uint64_t size = round_up(addr + bytes - base, align);
  // The key is the widened range, so different tensors within the same blocks share one import,
  // while the same base with another size gets its own entry.
  auto it = e->import_cache.find({base, size});
  if (it != e->import_cache.end()) return &it->second.buffer;
  // The whole widened range is measured against the device's limit for one storage buffer, not
  // just the bytes asked for.
  if (size > e->max_storage_range) return nullptr;

  Api& a = api();
  VkMemoryHostPointerPropertiesEXT hp{};
  hp.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
  if (a.vkGetMemoryHostPointerPropertiesEXT(
          e->device, kHostHandle, reinterpret_cast<const void*>(base), &hp) != VK_SUCCESS ||
      hp.memoryTypeBits == 0) {
    return nullptr;
  }
  // A buffer must declare at creation the kind of external memory it will be bound to.
  VkExternalMemoryBufferCreateInfo ext{};
  ext.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
  ext.handleTypes = kHostHandle;
  VkBufferCreateInfo bci{};
  bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bci.pNext = &ext;
  bci.size = size;
  bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  Imported imp;
  imp.base = base;
  imp.size = size;
  if (a.vkCreateBuffer(e->device, &bci, nullptr, &imp.buffer) != VK_SUCCESS) return nullptr;
  VkMemoryRequirements req{};
  a.vkGetBufferMemoryRequirements(e->device, imp.buffer, &req);
  // The lowest memory type that the host pointer allows and the buffer accepts.
  const uint32_t mask = hp.memoryTypeBits & req.memoryTypeBits;
  // The import supplies exactly `size` bytes, so a buffer that needs more cannot be bound to it.
  if (mask == 0 || req.size > size) {
    a.vkDestroyBuffer(e->device, imp.buffer, nullptr);
    return nullptr;
  }
  // The mask is non-zero here, so the search for its lowest set bit ends; a mask of binary 1100
  // gives type 2.
  uint32_t type = 0;
  while ((mask & (1u << type)) == 0) ++type;
  VkImportMemoryHostPointerInfoEXT host{};
  host.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
  host.handleType = kHostHandle;
  host.pHostPointer = reinterpret_cast<void*>(base);
  VkMemoryAllocateInfo mai{};
  mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  mai.pNext = &host;
  mai.allocationSize = size;
  mai.memoryTypeIndex = type;
  if (a.vkAllocateMemory(e->device, &mai, nullptr, &imp.memory) != VK_SUCCESS) {
    a.vkDestroyBuffer(e->device, imp.buffer, nullptr);
    return nullptr;
  }
  if (a.vkBindBufferMemory(e->device, imp.buffer, imp.memory, 0) != VK_SUCCESS) {
    a.vkDestroyBuffer(e->device, imp.buffer, nullptr);
    a.vkFreeMemory(e->device, imp.memory, nullptr);
    return nullptr;
  }
  auto [pos, inserted] = e->import_cache.emplace(std::make_pair(base, size), imp);
  (void)inserted;
  g_imports.fetch_add(1);
  // Map nodes do not move when others are inserted, so this pointer stays valid until
  // release_imports clears the cache.
  return &pos->second.buffer;
}

// Must not be called by a thread that already holds the engine's mutex, which is not recursive.
// Pointers returned by import_host dangle afterwards, and no dispatch may still be using the
// buffers.
void release_imports() {
  Engine* e = engine();
  if (e == nullptr) return;
  std::lock_guard<std::mutex> lock(e->mutex);
  Api& a = api();
  for (auto& [key, imp] : e->import_cache) {
    a.vkDestroyBuffer(e->device, imp.buffer, nullptr);
    a.vkFreeMemory(e->device, imp.memory, nullptr);
  }
  e->import_cache.clear();
}

ScopedWeightCopies::ScopedWeightCopies(bool on) : on_(on) {
  if (on_) g_copy_scopes.fetch_add(1);
}
// Uses the stored flag so that only a scope that raised the count lowers it. When an inner scope
// ends, the count drops from 2 to 1 and copies stay forced.
ScopedWeightCopies::~ScopedWeightCopies() {
  if (on_) g_copy_scopes.fetch_sub(1);
}
bool weight_copies_forced() { return g_copy_scopes.load() > 0; }

uint64_t import_count() { return g_imports.load(); }

namespace {

// `bytes` becomes the descriptor range, so it must be non-zero and no larger than the buffer.
struct Binding {
  VkBuffer buffer;
  uint64_t bytes;
};

// Binds each buffer at offset 0 over the bytes the dispatch touches, records the dispatch and a
// barrier that makes the shader's writes visible to the host, and submits with the fence.
bool record(Engine* e, const Pipe& pipe, const Binding* b, uint32_t count, const void* push,
            uint32_t push_bytes, uint32_t gx, uint32_t gy, uint32_t gz) {
  Api& a = api();
  // Six is the largest binding count in use, that of the grouped pipeline; `count` must not exceed
  // it. The writes point into `info`, which therefore has to outlive the update call.
  VkDescriptorBufferInfo info[6]{};
  VkWriteDescriptorSet writes[6]{};
  for (uint32_t i = 0; i < count; ++i) {
    info[i].buffer = b[i].buffer;
    info[i].offset = 0;
    info[i].range = b[i].bytes;
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = pipe.set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &info[i];
  }
  // Neither a descriptor set nor a command buffer may be changed while the GPU is using it, so the
  // previous dispatch must have completed by now.
  a.vkUpdateDescriptorSets(e->device, count, writes, 0, nullptr);

  VkCommandBuffer cb = e->command_buffer;
  if (a.vkResetCommandBuffer(cb, 0) != VK_SUCCESS) return false;
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (a.vkBeginCommandBuffer(cb, &bi) != VK_SUCCESS) return false;
  a.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.pipeline);
  a.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.layout, 0, 1, &pipe.set, 0,
                            nullptr);
  a.vkCmdPushConstants(cb, pipe.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
  a.vkCmdDispatch(cb, gx, gy, gz);
  VkMemoryBarrier mb{};
  mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  // Needed even though the staging memory is coherent: a fence alone does not make shader writes
  // visible to host reads.
  a.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &mb, 0, nullptr, 0, nullptr);
  if (a.vkEndCommandBuffer(cb) != VK_SUCCESS) return false;
  // Reset only after recording has succeeded, and before the submit, which requires an unsignalled
  // fence. Wait on it only if this function returns true, as nothing else will signal it.
  if (a.vkResetFences(e->device, 1, &e->fence) != VK_SUCCESS) return false;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  return a.vkQueueSubmit(e->queue, 1, &si, e->fence) == VK_SUCCESS;
}

}  // namespace

bool submit(Engine* e, VkBuffer weights, int32_t M, int32_t N, int32_t K, int32_t G,
            uint32_t w_off) {
  // w_off counts 32-bit words and each weight takes half a byte: w_off = 452, N = 128 and K = 64
  // give 1808 + 4096 = 5904 bytes. Widening before the multiplication keeps large N times K from
  // overflowing 32 bits.
  const uint64_t wbytes =
      static_cast<uint64_t>(w_off) * 4 + static_cast<uint64_t>(N) * static_cast<uint64_t>(K) / 2;
  // The array order is the binding number in the shader. Weights are bound from the buffer's start
  // with w_off passed as a constant, so their position need not meet the device's alignment for
  // descriptor offsets.
  const Binding b[5] = {{e->x.buffer, e->x.used},
                        {weights, wbytes},
                        {e->scales.buffer, e->scales.used},
                        {e->biases.buffer, e->biases.used},
                        {e->y.buffer, e->y.used}};
  const uint32_t push[5] = {static_cast<uint32_t>(M), static_cast<uint32_t>(N),
                            static_cast<uint32_t>(K), static_cast<uint32_t>(G), w_off};
  return record(e, e->qgemm, b, 5, push, sizeof(push), static_cast<uint32_t>((N + 63) / 64),
                static_cast<uint32_t>((M + 63) / 64), 1);
}

// The z axis has one layer per run, and each layer is sized for the largest run. N = 130,
// largest_run = 65 and run_count = 3 give 3 x 2 x 3 workgroups. The staging buffers, runs
// included, must have been sized and filled beforehand.
bool dispatch(Engine* e, int32_t N, int32_t K, int32_t G, int32_t largest_run, int32_t run_count) {
  const Binding b[6] = {{e->x.buffer, e->x.used},           {e->weights.buffer, e->weights.used},
                        {e->scales.buffer, e->scales.used}, {e->biases.buffer, e->biases.used},
                        {e->y.buffer, e->y.used},           {e->runs.buffer, e->runs.used}};
  const uint32_t push[3] = {static_cast<uint32_t>(N), static_cast<uint32_t>(K),
                            static_cast<uint32_t>(G)};
  return record(e, e->grouped, b, 6, push, sizeof(push), static_cast<uint32_t>((N + 63) / 64),
                static_cast<uint32_t>((largest_run + 63) / 64), static_cast<uint32_t>(run_count));
}

}  // namespace quon::vk

#if defined(__SANITIZE_ADDRESS__)
// The software Vulkan driver keeps a small block per compute pipeline that no handle reaches;
// the engine lives for the whole process, so sanitized builds ignore what the driver holds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }
#endif
