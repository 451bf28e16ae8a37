// The scripted device lists of the stand-in runtimes, read from the environment on every call so
// that a test can change them between two probes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace standin {

// `text` split at `sep`; an empty text gives no parts.
inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "name=bytes;name=bytes": one device each. A name starting with '!' marks a device whose
// handle cannot be had.
struct Device {
  std::string name;
  std::uint64_t bytes = 0;
  bool broken = false;
};

inline std::vector<Device> devices(const char* var) {
  std::vector<Device> out;
  for (const std::string& item : split(env(var), ';')) {
    Device d;
    const std::size_t eq = item.find('=');
    d.name = item.substr(0, eq);
    if (eq != std::string::npos) d.bytes = std::strtoull(item.c_str() + eq + 1, nullptr, 10);
    if (!d.name.empty() && d.name[0] == '!') {
      d.broken = true;
      d.name.erase(0, 1);
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace standin
