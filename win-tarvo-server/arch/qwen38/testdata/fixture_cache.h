// Generated test directories kept in the build tree between the processes of a test binary (the
// test runner starts one process per test): a fixture is made once into a scratch directory and
// renamed into place under a name that carries a hash of what it is made from, so a change of a
// generator makes it again and every other process only reads it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "testkit/temp_home.h"

namespace quon::fixture_cache {

namespace fs = std::filesystem;

// The generators' texts, so that the key follows them.
inline std::string sources_key(const std::vector<std::string>& testdata_files) {
  std::string key;
  const fs::path dir = testkit::source_dir() / "win-tarvo-server/arch/testdata";
  for (const std::string& f : testdata_files) key += f + "\n" + testkit::read_file(dir / f);
  return key;
}

// `make(scratch, final)` fills `scratch`, which then becomes `final`. When another process put
// the same fixture in place first, its copy is kept and this one dropped.
inline fs::path cached(const std::string& name, const std::string& key,
                       const std::function<void(const fs::path&, const fs::path&)>& make) {
  const fs::path root = fs::path(QETA_BINARY_DIR) / "test-fixtures";
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(key));
  const fs::path dir = root / (name + "-" + hash);
  if (fs::exists(dir / ".complete")) return dir;
  fs::create_directories(root);
  const fs::path scratch = root / (name + ".scratch-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  make(scratch, dir);
  testkit::write_file(scratch / ".complete", "");
  std::error_code ec;
  if (fs::exists(dir) && !fs::exists(dir / ".complete")) fs::remove_all(dir, ec);  // left half-made
  fs::rename(scratch, dir, ec);
  if (ec) fs::remove_all(scratch);
  return dir;
}

}  // namespace quon::fixture_cache
