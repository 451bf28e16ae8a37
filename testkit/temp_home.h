// A private HOME (and TMPDIR) for a test process, so no test reads or writes the user's files.
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

// Creates a fresh directory under the system temp dir, points HOME at it for its lifetime and
// removes it afterwards. The previous HOME is restored on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string old_home_;
  bool had_home_ = false;
};

// A fresh empty directory removed on destruction (no HOME change).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qeta-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where to make a tree that must lie outside the system's temporary directories (the permission
// checks treat anything under them as scratch space): `preferred` (such as the build tree), or
// /dev/shm when `preferred` itself lies under /tmp or /var/tmp, as a clone there does.
std::filesystem::path outside_temp_root(const std::filesystem::path& preferred);

// Root of the source tree (for committed fixtures), from QETA_SOURCE_DIR.
std::filesystem::path source_dir();

// Writes `content` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace testkit
