// A small tmpfs for the tests of a full file system: mounted at a fresh folder for the object's
// lifetime. Mounting needs root; where it fails, `ok()` is false and the test skips.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "testkit/temp_home.h"

namespace testkit {

class SmallFs {
 public:
  // `size` as mount(8) takes it ("64k", "2m").
  explicit SmallFs(const std::string& size) : dir_("qeta-smallfs") {
    mount_ = dir_.path() / "fs";
    std::filesystem::create_directories(mount_);
    ok_ = ::mount("tmpfs", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~SmallFs() {
    if (ok_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return mount_; }

  // The names of everything left under the mount, for "nothing was left behind".
  std::string listing() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(mount_, ec)) {
      if (!e.is_directory()) out += e.path().lexically_relative(mount_).string() + "\n";
    }
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path mount_;
  bool ok_ = false;
};

}  // namespace testkit
