// `raziduvo update <org/repo>`: the model files of a Hub repository into the test lane, one
// after another, each through a ".part" file, with a progress line on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::raziduvo::ops::update {

// The whole command: destination `<test lane>/<last part of repo>`, the listing, then every
// file. Hub file names and a last part that would leave the destination are refused before
// any file is fetched.
Result<void> run_update(const std::string& repo);

// The destination directory's name: the part of `repo` after its last '/'.
std::string destination_name(std::string_view repo);

namespace progress {

using Clock = std::chrono::steady_clock;

// The progress line of one file.
class FileProgress {
 public:
  FileProgress(std::string name, std::uint64_t index, std::uint64_t count);
  // Redraws when at least 100 ms passed since the last draw.
  void tick(std::uint64_t done, std::uint64_t total);
  // "\r  [i/n] name  bar  pct%  done/total MB  rate MB/s   " on standard error.
  void paint(std::uint64_t done, std::uint64_t total);
  // The last draw (total raised to at least `done`) and a line feed.
  void finish(std::uint64_t done, std::uint64_t total);

  // The text of one draw, at `elapsed` seconds since the start.
  std::string frame(std::uint64_t done, std::uint64_t total, double elapsed) const;

 private:
  std::string name_;
  Clock::time_point started_;
  Clock::time_point last_paint_;
  std::uint64_t index_;
  std::uint64_t count_;
};

}  // namespace progress

namespace download {
namespace stream_to {
// GET /{repo}/resolve/main/{file} into `part` through one 64 KiB buffer, synced at the end.
Result<void> stream_to(const std::string& repo, const std::string& file,
                       const std::filesystem::path& part, progress::FileProgress& progress);
}  // namespace stream_to
namespace fetch {
// `target` + ".part", renamed over `target` when complete; a failed download's part goes to
// the trash.
Result<void> fetch(const std::string& repo, const std::string& file,
                   const std::filesystem::path& target, progress::FileProgress& progress);
}  // namespace fetch
}  // namespace download

namespace notify {
namespace begin {
void begin(const std::string& repo, std::size_t count, const std::filesystem::path& dest);
}
namespace done {
void done(const std::string& repo, std::size_t count, const std::filesystem::path& dest);
}
}  // namespace notify

}  // namespace vesk::raziduvo::ops::update
