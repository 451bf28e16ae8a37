// What a reverse-engineering target is: its category, maker, name, version, platform and
// plug-in format, derived from the binary's place in a bundle, the bundle's Info.plist and the
// binary's slices. Whatever cannot be found stays blank.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/re/macho.h"

namespace vesk::re::project {

namespace identity {

// A text and whether detection (or an override) supplied it. Unfilled: empty, not detected.
struct Value {
  std::string text;
  bool detected = false;

  static Value found(std::string text) { return {std::move(text), true}; }
  bool operator==(const Value&) const = default;
};

struct Identity {
  // The name of the template the project is filed under.
  std::string category;
  Value vendor;
  Value product;
  Value version;
  Value platform;
  Value arch;
  Value format;
  Value subtarget;

  // A copy of the value named `name` ("vendor", "product", "version", "platform", "arch",
  // "format", "subtarget"); any other name, "category" included, is unfilled.
  Value field(std::string_view name) const;
  // Sets vendor, product, version, platform, format and subtarget from the entries that name
  // them, detected whatever the text; every other name is ignored.
  void apply_overrides(const std::map<std::string, std::string>& overrides);

  bool operator==(const Identity&) const = default;
};

}  // namespace identity

namespace plist {
// The text of the top-level string `key` of the property list at `path` (XML or binary),
// trimmed; none when the file or key is missing, the value is not a string, or it is blank.
std::optional<std::string> read_key(const std::filesystem::path& path, std::string_view key);
}  // namespace plist

namespace identity_vendor {
// The middle parts of a bundle identifier without the plug-in words, joined with one blank.
std::string from_bundle_parts(const std::vector<std::string>& parts);
}  // namespace identity_vendor

namespace identity_bundle {

struct VendorProduct {
  identity::Value vendor;
  identity::Value product;
};
VendorProduct split_bundle_id(std::string_view bundle_id);

struct BundleFields {
  identity::Value vendor;
  identity::Value product;
  identity::Value version;
};
// From the Info.plist two levels above the binary (…/Name.app/Contents/Info.plist).
BundleFields bundle_fields(const std::filesystem::path& bin);

}  // namespace identity_bundle

namespace identity_format {
// The plug-in format from the nearest ancestor with a known bundle extension.
identity::Value detect_format(const std::filesystem::path& path);
}  // namespace identity_format

namespace identity_arch {
// "intel" and "arm", each at most once, in the order the slices first give them.
std::vector<std::string> arch_folders(const macho_types::MachO& macho);
}  // namespace identity_arch

namespace identity_derive {

// "apps" under an application bundle, "audio-plugins" under a plug-in bundle or anywhere else.
std::string detect_category(const std::filesystem::path& path);

struct Derived {
  identity::Identity identity;
  std::vector<std::string> arch_folders;
};
Derived derive(const std::filesystem::path& bin, const macho_types::MachO& macho,
               const std::optional<std::string>& category);

}  // namespace identity_derive

}  // namespace vesk::re::project
