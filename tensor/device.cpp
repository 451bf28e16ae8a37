// CPU-only device and stream bookkeeping.
#include "tensor/device.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tensor {
namespace {

// Keeps a default device and a default stream index for each thread, and numbers new streams from
// one counter shared by all threads. The functions that take a device or set a default check it
// through is_available first, so only cpu index 0 gets past them. to_stream turns a stream, a
// device or nothing into a concrete stream, falling back on the calling thread's defaults.
thread_local Device t_default_device{Device::cpu, 0};
thread_local int t_default_stream = 0;
// Starts at 1 because index 0 is every thread's initial default stream.
std::atomic<int> g_next_stream{1};

void check_device(const Device& d, const char* op) {
  if (!is_available(d)) {
    throw std::invalid_argument(std::string("[") + op + "] Device is not available.");
  }
}

}  // namespace

const Device& default_device() { return t_default_device; }

void set_default_device(const Device& d) {
  check_device(d, "set_default_device");
  t_default_device = d;
}

bool is_available(const Device& d) { return d.type == Device::cpu && d.index == 0; }

std::unordered_map<std::string, std::variant<std::string, size_t>> device_info(const Device& d) {
  check_device(d, "device_info");
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which would become a huge size_t, so 0 is reported instead.
  size_t memory = pages > 0 && page > 0 ? static_cast<size_t>(pages) * page : 0;
  return {
      {"device_name", std::string("cpu")},
      {"architecture", std::string("x86_64")},
      {"memory_size", memory},
      {"num_threads", static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()))},
  };
}

Stream default_stream(Device d) {
  check_device(d, "default_stream");
  return Stream(t_default_stream, d);
}

void set_default_stream(Stream s) {
  check_device(s.device, "set_default_stream");
  t_default_device = s.device;
  t_default_stream = s.index;
}

Stream new_stream(Device d) {
  check_device(d, "new_stream");
  return Stream(g_next_stream.fetch_add(1), d);
}

Stream to_stream(StreamOrDevice s) {
  // An explicit stream is returned as it is, without a device check.
  if (auto* st = std::get_if<Stream>(&s)) return *st;
  if (auto* dv = std::get_if<Device>(&s)) return default_stream(*dv);
  return default_stream(default_device());
}

}  // namespace tensor
