// Output files that are never seen half written: each is written under a temporary name in its
// own folder and renamed to its name once complete, and a run can take back every file it put in
// place when it fails later on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// One file being written. Errors throw std::runtime_error naming the file and the system's reason
// ("<path>: No space left on device"); creation failures read "<what>: cannot create <path>:
// <reason>". The temporary is removed when the object goes without `commit`.
class OutputFile {
 public:
  OutputFile(std::string path, std::string what);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* data, size_t n);
  // Flushes, closes and renames the file into place, then records it with the innermost
  // OutputFiles scope of this thread, if there is one.
  void commit();

 private:
  void fail(const std::string& reason);
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
};

// `text` as the whole of `path`.
void write_output_file(const std::string& path, std::string_view text, const std::string& what);
// A copy of `from` as `to`; a read error names `from`, a write error `to`. `to` naming the
// same file as `from` is an error.
void copy_output_file(const std::string& from, const std::string& to, const std::string& what);

// While alive, records the files committed on this thread; unless `keep` is called, its
// destruction (an error unwinding the run) removes them again.
class OutputFiles {
 public:
  OutputFiles();
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  void keep() { kept_ = true; }
  static void note(const std::string& path);

 private:
  std::vector<std::string> paths_;
  OutputFiles* outer_;
  bool kept_ = false;
};

}  // namespace quon
