// Derivation of a target's identity from its bundle and its slices.
#include "vesk/re/project/identity.h"

#include <algorithm>
#include <array>

#include "vesk/util/utf8.h"

namespace vesk::re::project {
namespace fs = std::filesystem;
using identity::Value;

namespace identity {

Value Identity::field(std::string_view name) const {
  if (name == "vendor") return vendor;
  if (name == "product") return product;
  if (name == "version") return version;
  if (name == "platform") return platform;
  if (name == "arch") return arch;
  if (name == "format") return format;
  if (name == "subtarget") return subtarget;
  return {};
}

void Identity::apply_overrides(const std::map<std::string, std::string>& overrides) {
  for (const auto& [name, text] : overrides) {
    Value* slot = nullptr;
    if (name == "vendor")
      slot = &vendor;
    else if (name == "product")
      slot = &product;
    else if (name == "version")
      slot = &version;
    else if (name == "platform")
      slot = &platform;
    else if (name == "format")
      slot = &format;
    else if (name == "subtarget")
      slot = &subtarget;
    if (slot != nullptr) *slot = Value::found(text);
  }
}

}  // namespace identity

namespace identity_vendor {
namespace {
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

std::string from_bundle_parts(const std::vector<std::string>& parts) {
  static constexpr std::array<std::string_view, 7> kPluginWords = {
      "au", "vst", "aax", "vst2", "vst3", "audiounit", "component"};
  std::string out;
  for (const std::string& part : parts) {
    const std::string low = ascii_lower(part);
    if (std::find(kPluginWords.begin(), kPluginWords.end(), low) != kPluginWords.end()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace identity_vendor

namespace identity_bundle {

VendorProduct split_bundle_id(std::string_view bundle_id) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= bundle_id.size()) {
    std::size_t dot = bundle_id.find('.', start);
    if (dot == std::string_view::npos) dot = bundle_id.size();
    if (dot > start) parts.emplace_back(bundle_id.substr(start, dot - start));
    start = dot + 1;
  }
  VendorProduct out;
  if (parts.size() <= 2) return out;
  out.product = Value::found(parts.back());
  const std::vector<std::string> middle(parts.begin() + 1, parts.end() - 1);
  std::string vendor = identity_vendor::from_bundle_parts(middle);
  if (!vendor.empty()) out.vendor = Value::found(std::move(vendor));
  return out;
}

BundleFields bundle_fields(const fs::path& bin) {
  BundleFields out;
  const fs::path up1 = bin.parent_path();
  if (up1.empty() || up1 == bin) return out;
  const fs::path up2 = up1.parent_path();
  if (up2.empty() || up2 == up1) return out;
  const fs::path info = up2 / "Info.plist";
  std::error_code ec;
  if (!fs::exists(info, ec)) return out;
  if (auto id = plist::read_key(info, "CFBundleIdentifier")) {
    VendorProduct vp = split_bundle_id(*id);
    out.vendor = std::move(vp.vendor);
    out.product = std::move(vp.product);
  }
  if (auto version = plist::read_key(info, "CFBundleShortVersionString"))
    out.version = Value::found(std::move(*version));
  return out;
}

}  // namespace identity_bundle

namespace {

// The extension of each ancestor's last component, nearest first, until `pick` gives a value.
template <class Pick>
auto first_ancestor_match(const fs::path& path, Pick pick) -> decltype(pick(std::string_view{})) {
  fs::path cur = path;
  while (true) {
    fs::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) break;
    cur = std::move(parent);
    const std::string name = cur.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (!util::is_valid_utf8(ext)) continue;
    if (auto hit = pick(ext)) return hit;
  }
  return {};
}

}  // namespace

namespace identity_format {

Value detect_format(const fs::path& path) {
  auto hit = first_ancestor_match(path, [](std::string_view ext) -> std::optional<std::string> {
    if (ext == "component") return "AU";
    if (ext == "vst") return "VST";
    if (ext == "vst3") return "VST3";
    if (ext == "aaxplugin") return "AAX";
    if (ext == "app") return "APP";
    return std::nullopt;
  });
  return hit ? Value::found(std::move(*hit)) : Value{};
}

}  // namespace identity_format

namespace identity_arch {

std::vector<std::string> arch_folders(const macho_types::MachO& macho) {
  std::vector<std::string> out;
  for (const macho_types::Slice& slice : macho.slices) {
    std::string folder;
    if (slice.arch == "x86_64" || slice.arch == "i386")
      folder = "intel";
    else if (slice.arch == "arm64" || slice.arch == "arm64e")
      folder = "arm";
    else
      continue;
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

}  // namespace identity_arch

namespace identity_derive {

std::string detect_category(const fs::path& path) {
  auto hit = first_ancestor_match(path, [](std::string_view ext) -> std::optional<std::string> {
    if (ext == "app") return "apps";
    if (ext == "au" || ext == "vst" || ext == "vst3" || ext == "component" || ext == "aaxplugin")
      return "audio-plugins";
    return std::nullopt;
  });
  return hit ? std::move(*hit) : std::string("audio-plugins");
}

Derived derive(const fs::path& bin, const macho_types::MachO& macho,
               const std::optional<std::string>& category) {
  Derived out;
  identity::Identity& id = out.identity;
  identity_bundle::BundleFields bundle = identity_bundle::bundle_fields(bin);
  id.vendor = std::move(bundle.vendor);
  id.product = std::move(bundle.product);
  id.version = std::move(bundle.version);
  id.category = category ? *category : detect_category(bin);
  id.platform = Value::found("mac");
  id.format = identity_format::detect_format(bin);
  out.arch_folders = identity_arch::arch_folders(macho);
  return out;
}

}  // namespace identity_derive

}  // namespace vesk::re::project
