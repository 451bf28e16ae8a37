// Devices and streams. Only the CPU exists in this build; defaults are per thread.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <variant>

namespace tensor {

struct Device {
  enum class DeviceType { cpu, gpu };
  static constexpr DeviceType cpu = DeviceType::cpu;
  static constexpr DeviceType gpu = DeviceType::gpu;

  constexpr Device(DeviceType t, int i = 0) : type(t), index(i) {}
  friend bool operator==(const Device&, const Device&) = default;

  DeviceType type;
  int index;
};

const Device& default_device();
// Throws std::invalid_argument for a device that does not exist here.
void set_default_device(const Device& d);
bool is_available(const Device& d);
// Facts about a device; the values are text or byte counts.
std::unordered_map<std::string, std::variant<std::string, size_t>> device_info(
    const Device& d = default_device());

struct Stream {
  int index;
  Device device;
  Stream(int i, Device d) : index(i), device(d) {}
  friend bool operator==(const Stream&, const Stream&) = default;
};

Stream default_stream(Device d);
void set_default_stream(Stream s);
Stream new_stream(Device d);

using StreamOrDevice = std::variant<std::monostate, Stream, Device>;
Stream to_stream(StreamOrDevice s);

}  // namespace tensor
