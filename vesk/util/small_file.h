// Reading a small configuration file that the user controls, without ever blocking on it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vesk::util {

enum class SmallFileState { Read, Missing, Unreadable };

struct SmallFile {
  SmallFileState state = SmallFileState::Missing;
  std::string text;
  std::string problem;  // why it is Unreadable
};

// The whole file at `path`. Missing means nothing is there (a dangling link is Unreadable: the
// user put something there). A FIFO, device, socket or directory is refused without being
// waited on, and so is a file of more than `max_bytes` (`too_large` is then the problem).
SmallFile read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                          const std::string& too_large);

}  // namespace vesk::util
