#include "vesk/re/project/identity.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/re/project/test_fixtures.h"

namespace vesk::re::project {
namespace {
namespace fs = std::filesystem;
using identity::Identity;
using identity::Value;

const Value kBlank{};

TEST(ReIdentity, BundleIdentifierSplit) {
  struct Case {
    std::string id;
    Value vendor, product;
  };
  const std::vector<Case> cases = {
      {"com.acme.audiounit.Foo", Value::found("acme"), Value::found("Foo")},
      {"com.Acme.VST3.Foo", Value::found("Acme"), Value::found("Foo")},
      {"com.acme.plugins.Foo", Value::found("acme plugins"), Value::found("Foo")},
      {"acme.Foo", kBlank, kBlank},
      {"Foo", kBlank, kBlank},
      {"", kBlank, kBlank},
      {"com.vst.Foo", kBlank, Value::found("Foo")},
      {"com..acme.Foo", Value::found("acme"), Value::found("Foo")},
      {"com.acme.Foo.", Value::found("acme"), Value::found("Foo")},
      {"..acme.Foo", kBlank, kBlank},
      {"com.AU.Component.aax.vst2.acme.Foo", Value::found("acme"), Value::found("Foo")},
  };
  for (const Case& c : cases) {
    const auto vp = identity_bundle::split_bundle_id(c.id);
    EXPECT_EQ(vp.vendor, c.vendor) << c.id;
    EXPECT_EQ(vp.product, c.product) << c.id;
  }
  EXPECT_EQ(identity_vendor::from_bundle_parts({"acme", "AudioUnit", "labs"}), "acme labs");
  EXPECT_EQ(identity_vendor::from_bundle_parts({}), "");
}

TEST(ReIdentity, CategoryAndFormatFromTheNearestBundleAncestor) {
  struct Case {
    std::string path;
    std::string category;
    Value format;
  };
  const std::vector<Case> cases = {
      {"/p/Foo.component/Contents/MacOS/Foo", "audio-plugins", Value::found("AU")},
      {"/p/Bar.app/Contents/MacOS/Bar", "apps", Value::found("APP")},
      {"/p/tools/bin/tool", "audio-plugins", kBlank},
      {"rel/X.vst3/Contents/MacOS/X", "audio-plugins", Value::found("VST3")},
      {"/p/X.vst/Contents/MacOS/X", "audio-plugins", Value::found("VST")},
      {"/p/X.aaxplugin/Contents/MacOS/X", "audio-plugins", Value::found("AAX")},
      // "au" is a plug-in for the category but names no format.
      {"/p/X.au/Contents/MacOS/X", "audio-plugins", kBlank},
      // Case counts: the walk goes past Foo.VST3 to the application around it.
      {"/p/Host.app/Contents/PlugIns/Foo.VST3/Contents/MacOS/Foo", "apps", Value::found("APP")},
      // The nearest bundle decides.
      {"/p/Host.app/Contents/PlugIns/Foo.component/Contents/MacOS/Foo", "audio-plugins",
       Value::found("AU")},
      {"/p/Foo.component/Contents/Helpers/H.app/Contents/MacOS/H", "apps", Value::found("APP")},
      // The path itself is not examined; a leading dot is no extension.
      {"/p/bin/Tool.app", "audio-plugins", kBlank},
      {"/p/.app/Tool", "audio-plugins", kBlank},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity_derive::detect_category(c.path), c.category) << c.path;
    EXPECT_EQ(identity_format::detect_format(c.path), c.format) << c.path;
  }
}

TEST(ReIdentity, ArchitectureFoldersInSliceOrder) {
  auto macho = [](std::vector<std::string> archs) {
    macho_types::MachO m;
    for (auto& a : archs) m.slices.push_back(macho_types::Slice{std::move(a), {}, 0, 0});
    return m;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(identity_arch::arch_folders(macho({"x86_64"})), V{"intel"});
  EXPECT_EQ(identity_arch::arch_folders(macho({"x86_64", "arm64"})), (V{"intel", "arm"}));
  EXPECT_EQ(identity_arch::arch_folders(macho({"arm64", "x86_64", "arm64"})), (V{"arm", "intel"}));
  EXPECT_EQ(identity_arch::arch_folders(macho({"i386", "arm64e", "x86_64"})), (V{"intel", "arm"}));
  EXPECT_EQ(identity_arch::arch_folders(macho({"arm", "unknown"})), V{});
  EXPECT_EQ(identity_arch::arch_folders(macho({})), V{});
}

TEST(ReIdentity, FieldLookupAndOverrides) {
  Identity id;
  id.category = "audio-plugins";
  id.vendor = Value::found("acme");
  id.arch = Value::found("arm");
  EXPECT_EQ(id.field("vendor"), Value::found("acme"));
  EXPECT_EQ(id.field("arch"), Value::found("arm"));
  EXPECT_EQ(id.field("category"), kBlank);
  EXPECT_EQ(id.field("Vendor"), kBlank);
  EXPECT_EQ(id.field("stage"), kBlank);

  Identity before = id;
  id.apply_overrides({{"arch", "intel"}, {"category", "apps"}, {"colour", "red"}});
  EXPECT_EQ(id, before);
  id.apply_overrides({{"version", ""},
                      {"vendor", "Other"},
                      {"product", "P"},
                      {"platform", "ios"},
                      {"format", "VST3"},
                      {"subtarget", "u2b"}});
  EXPECT_EQ(id.version, Value::found(""));
  EXPECT_EQ(id.vendor, Value::found("Other"));
  EXPECT_EQ(id.product, Value::found("P"));
  EXPECT_EQ(id.platform, Value::found("ios"));
  EXPECT_EQ(id.format, Value::found("VST3"));
  EXPECT_EQ(id.subtarget, Value::found("u2b"));
  EXPECT_EQ(id.category, "audio-plugins");
}

class ReIdentityPlist : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  }
  testkit::TempDir dir_{"re-plist"};
};

TEST_F(ReIdentityPlist, KeysOfXmlAndBinaryLists) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "xml");
    const fs::path p = dir_.path() / (binary ? "bin.plist" : "xml.plist");
    test_fixtures::write_plist_expr(p,
                                    "{'CFBundleIdentifier': ' com.acme.Foo\\n', "
                                    "'Blank': '  \\t', 'Count': 3, 'List': ['a'], "
                                    "'Nested': {'CFBundleIdentifier': 'x'}, "
                                    "'Caf\\u00e9': 'cr\\u00e8me'}",
                                    binary);
    EXPECT_EQ(plist::read_key(p, "CFBundleIdentifier"), "com.acme.Foo");
    EXPECT_EQ(plist::read_key(p, "Caf\u00e9"), "cr\u00e8me");
    for (const char* absent : {"Blank", "Count", "List", "Nested", "Missing", "cfbundleidentifier"})
      EXPECT_EQ(plist::read_key(p, absent), std::nullopt) << absent;
  }
  // A top-level array, text that is no property list, an empty or missing file.
  test_fixtures::write_plist_expr(dir_.path() / "array.plist", "['CFBundleIdentifier']", true);
  EXPECT_EQ(plist::read_key(dir_.path() / "array.plist", "CFBundleIdentifier"), std::nullopt);
  testkit::write_file(dir_.path() / "junk.plist", "CFBundleIdentifier = com.acme.Foo\n");
  EXPECT_EQ(plist::read_key(dir_.path() / "junk.plist", "CFBundleIdentifier"), std::nullopt);
  testkit::write_file(dir_.path() / "empty.plist", "");
  EXPECT_EQ(plist::read_key(dir_.path() / "empty.plist", "CFBundleIdentifier"), std::nullopt);
  EXPECT_EQ(plist::read_key(dir_.path() / "none.plist", "CFBundleIdentifier"), std::nullopt);
  EXPECT_EQ(plist::read_key(dir_.path(), "CFBundleIdentifier"), std::nullopt);
}

TEST_F(ReIdentityPlist, DeriveFromBundles) {
  macho_types::MachO fat;
  fat.is_fat = true;
  fat.slices = {macho_types::Slice{"x86_64", {}, 0, 0}, macho_types::Slice{"arm64", {}, 0, 0}};

  const fs::path plugin = dir_.path() / "Foo.component/Contents/MacOS/Foo";
  test_fixtures::write_plist(
      dir_.path() / "Foo.component/Contents/Info.plist",
      {{"CFBundleIdentifier", "com.acme.audiounit.Foo"}, {"CFBundleShortVersionString", "1.1.0"}},
      true);
  auto d = identity_derive::derive(plugin, fat, std::nullopt);
  EXPECT_EQ(d.identity.category, "audio-plugins");
  EXPECT_EQ(d.identity.vendor, Value::found("acme"));
  EXPECT_EQ(d.identity.product, Value::found("Foo"));
  EXPECT_EQ(d.identity.version, Value::found("1.1.0"));
  EXPECT_EQ(d.identity.platform, Value::found("mac"));
  EXPECT_EQ(d.identity.format, Value::found("AU"));
  EXPECT_EQ(d.identity.arch, kBlank);
  EXPECT_EQ(d.identity.subtarget, kBlank);
  EXPECT_EQ(d.arch_folders, (std::vector<std::string>{"intel", "arm"}));
  // The category option is taken as given, the empty text included.
  EXPECT_EQ(identity_derive::derive(plugin, fat, "daw").identity.category, "daw");
  EXPECT_EQ(identity_derive::derive(plugin, fat, "").identity.category, "");

  // An application whose version is only blanks and whose identifier has two parts.
  const fs::path app = dir_.path() / "Bar.app/Contents/MacOS/Bar";
  test_fixtures::write_plist(
      dir_.path() / "Bar.app/Contents/Info.plist",
      {{"CFBundleIdentifier", "acme.Bar"}, {"CFBundleShortVersionString", "   "}}, false);
  d = identity_derive::derive(app, fat, std::nullopt);
  EXPECT_EQ(d.identity.category, "apps");
  EXPECT_EQ(d.identity.format, Value::found("APP"));
  EXPECT_EQ(d.identity.vendor, kBlank);
  EXPECT_EQ(d.identity.product, kBlank);
  EXPECT_EQ(d.identity.version, kBlank);

  // Outside any bundle, and a path with fewer than two parents.
  d = identity_derive::derive(dir_.path() / "loose/tool", fat, std::nullopt);
  EXPECT_EQ(d.identity.category, "audio-plugins");
  EXPECT_EQ(d.identity.format, kBlank);
  EXPECT_EQ(d.identity.vendor, kBlank);
  EXPECT_EQ(d.identity.version, kBlank);
  const auto fields = identity_bundle::bundle_fields("tool");
  EXPECT_EQ(fields.vendor, kBlank);
  EXPECT_EQ(fields.product, kBlank);
  EXPECT_EQ(fields.version, kBlank);
}

}  // namespace
}  // namespace vesk::re::project
