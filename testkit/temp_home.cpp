// Temporary HOME and directories for tests.
#include "testkit/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testkit {
namespace fs = std::filesystem;

namespace {
fs::path make_temp_dir(const std::string& prefix) {
  // mkdtemp fills in the six X in place, so the template must be a writable string. Afterwards it
  // holds the real name, which is what gets returned.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
  return fs::path(tmpl);
}
}  // namespace

TempHome::TempHome() : path_(make_temp_dir("qeta-home")) {
  if (const char* h = std::getenv("HOME")) {
    // Copied before the setenv below, which may invalidate the pointer from getenv. The flag tells
    // an unset HOME from an empty one, so the destructor can put back either.
    old_home_ = h;
    had_home_ = true;
  }
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) setenv("HOME", old_home_.c_str(), 1);
  else unsetenv("HOME");
  // The error_code overload reports file system errors without throwing; an exception leaving a
  // destructor would end the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path outside_temp_root(const fs::path& preferred) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(preferred, ec);
  // Links are resolved first where possible. The added slash lets "/tmp" itself match "/tmp/"
  // while "/tmpfoo" does not.
  const std::string text = (ec ? preferred : p).string() + "/";
  for (const char* temp : {"/tmp/", "/var/tmp/"}) {
    if (text.starts_with(temp)) return "/dev/shm";
  }
  return preferred;
}

fs::path source_dir() {
  // The environment variable wins over the compiled-in path; the current directory serves only
  // when neither is set.
  if (const char* s = std::getenv("QETA_SOURCE_DIR")) return fs::path(s);
#ifdef QETA_SOURCE_DIR
  return fs::path(QETA_SOURCE_DIR);
#else
  return fs::current_path();
#endif
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testkit
