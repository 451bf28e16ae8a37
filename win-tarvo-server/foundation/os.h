// The server's one door to the operating system: memory figures, mapped and positional file
// reads, temporary files, program location, shared libraries, the interrupt signal and the
// environment. No function raises; failures come back as sentinel results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quon::os {

// Installed physical memory, lowered to the cgroup v2 memory limit when one applies; 0 on failure.
uint64_t total_ram_bytes();
// Memory available now (MemAvailable), lowered to the room left under a cgroup v2 limit; 0 on
// failure.
uint64_t available_ram_bytes();
// Makes total_ram_bytes and available_ram_bytes report these figures until cleared (for tests
// of the memory arithmetic).
void set_memory_figures_for_test(uint64_t total, uint64_t available);
void clear_memory_figures_for_test();
// Resident set size of this process; 0 on failure.
uint64_t process_rss_bytes();

// Best-effort read-ahead of a mapped range.
void advise_willneed(const void* addr, size_t length);
// Calls `observer` with every range handed to advise_willneed, as given, from whichever thread
// asks (tests of what is read ahead); null stops it.
using AdviseObserver = void (*)(const void* addr, size_t length);
void set_advise_observer_for_test(AdviseObserver observer);
// Raises the locked-memory limit by `length` where allowed, then locks the range; true on success.
bool lock_pages(const void* addr, size_t length);
// Maps a whole file read-only for the rest of the process. Null (and size 0) for a missing or
// empty file or any failure.
const void* map_file_readonly(const std::filesystem::path& path, uint64_t* out_size);

// Opens an existing file for reading; -1 on failure.
int open_read(const std::filesystem::path& path);
// Reads up to `length` bytes at `offset` without moving the descriptor's position, in calls of at
// most 1 GiB, retrying interrupted calls. Returns the bytes read (short only at end of file or
// after a failure once something was read), or -1 when a read failed before any byte arrived.
int64_t pread(int fd, void* buffer, uint64_t length, uint64_t offset);
// Closes a descriptor; a negative one is ignored.
void close_fd(int fd);
// Asks the system not to keep the file's pages in its cache: the cached pages of the byte range
// (`length` 0: from `offset` to the end of the file) are dropped now, widened to whole 2 MiB blocks, and
// for the whole file (both 0) reads through this descriptor stop reading ahead. The reads
// themselves stay ordinary (bypassing the cache would force aligned buffers on every caller), so
// a reader calls this again for each span it has read. Pages still waiting to be written stay.
// False when the descriptor is not valid or the system refuses.
bool set_uncached(int fd, uint64_t offset = 0, uint64_t length = 0);
// Creates a new empty file with a unique name in the temporary directory; empty path on failure.
std::filesystem::path make_temp_file(const std::string& prefix);
// True when both existing paths lie on the same file system (device); false when either cannot
// be queried.
bool same_device(const std::filesystem::path& a, const std::filesystem::path& b);

// Directory of the running program; empty when it cannot be found.
std::filesystem::path exe_dir();
// An absolute path unchanged; otherwise the path joined to exe_dir() and lexically normalised
// (unchanged when exe_dir() is empty).
std::filesystem::path beside_exe(const std::filesystem::path& path);

// Loads a shared library; on failure returns null and sets `error` to the loader's reason.
void* dl_open(const std::string& name, std::string* error);
void* dl_sym(void* handle, const char* symbol);
// Looks the symbol up in every module of the process (the program first), including libraries
// loaded privately.
void* dl_sym_any(const char* symbol);

using InterruptHandler = void (*)(int);
// Installs `handler` for SIGINT and keeps the previous disposition; false (and nothing kept) on
// failure. Install and restore are called in pairs by one thread.
bool install_interrupt(InterruptHandler handler);
// Puts back the disposition kept by the last successful install (the default before any).
void restore_interrupt();

// Sets an environment variable; with `overwrite` false an existing variable is left alone.
void set_env(const std::string& name, const std::string& value, bool overwrite);
bool stdin_is_tty();

}  // namespace quon::os
