// The record of a running interactive session under ~/.vesk/instances, one file per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vesk::app::session_instance {

// The record's text for this process at `started_at` (seconds since the Unix epoch).
std::string record_text(long pid, const std::string& provider, const std::string& model,
                        const std::string& backend, std::uint16_t port, const std::string& workdir,
                        std::uint64_t started_at);

// ~/.vesk/instances; "./.vesk/instances" without a home directory.
std::filesystem::path instances_dir();
// The record of the calling process: "<pid>.yaml" in instances_dir().
std::filesystem::path own_path();

// Whether the process with this id runs (the rule pruning applies).
bool pid_alive(std::int32_t pid);

// Creates the directory, removes the records of processes that are gone and writes this
// process's record. Failures are ignored.
void register_(const std::string& provider, const std::string& model, const std::string& backend,
               std::uint16_t port, const std::string& workdir);
// Removes this process's record; failures are ignored.
void deregister();
// Removes every ".yaml" record whose name is not a process id or names one that has ended.
// Other files are left alone; failures are ignored.
void prune_dead();

}  // namespace vesk::app::session_instance
