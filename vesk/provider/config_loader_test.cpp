// Which provider definition files the loader keeps.
#include "vesk/provider/config_loader.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::provider {
namespace {

// Runs the loader over a temporary tree of good and bad files. The loader starts from the working
// directory, so the test moves the process there, loads, moves into src for a second load that
// must find nothing, and returns.
TEST(ProviderSpecFiles, OnlyWholeFilesWithLowerCaseExtensions) {
  testkit::TempHome home;
  testkit::TempDir dir;
  const auto configs = dir.path() / "src/provider/configs";
  // Only a and g are kept. An extra key does no harm (a), while an upper-case letter in the
  // extension (b, c), a missing key (d), a repeated key (e), a mapping as value (f) or a second
  // document (h) drops the file.
  const std::pair<const char*, const char*> files[] = {
      {"a.yaml", "id: a\ndisplay_name: A\ntransport: http\nextra: [1, 2]\n"},
      {"b.YAML", "id: b\ndisplay_name: B\ntransport: http\n"},
      {"c.Yml", "id: c\ndisplay_name: C\ntransport: http\n"},
      {"d.yml", "id: d\ndisplay_name: D\n"},
      {"e.yml", "id: e\ndisplay_name: E\ntransport: http\nid: e2\n"},
      {"f.yml", "id: f\ndisplay_name: {x: 1}\ntransport: http\n"},
      {"g.yml", "id: g\ndisplay_name: G\ntransport: sse\n"},
      {"h.yml", "id: h\ndisplay_name: H\ntransport: http\n---\nid: h2\n"},
  };
  for (const auto& [name, text] : files) testkit::write_file(configs / name, text);
  testkit::write_file(configs / "sub/i.yml", "id: i\ndisplay_name: I\ntransport: http\n");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto specs = config_loader::load_provider_specs();
  std::filesystem::current_path(dir.path() / "src");
  const bool none_elsewhere = config_loader::load_provider_specs().empty();
  // The working directory belongs to the whole process, so it is put back before the assertions.
  std::filesystem::current_path(old);
  std::vector<std::string> ids;
  for (const auto& s : specs) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "g"}));
  EXPECT_EQ(specs.back().transport, "sse");
  EXPECT_TRUE(none_elsewhere);
}

}  // namespace
}  // namespace vesk::provider
