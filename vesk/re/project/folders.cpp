// Projects root, project folders, diary and revisions.
#include "vesk/re/project/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "vesk/util/error.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::re::project {
namespace fs = std::filesystem;

std::string os_text(std::error_code ec) { return Error::io(ec).message(); }

namespace root {
namespace {

constexpr std::string_view kAppDataPrefix = "$DRIVE/AppData/Data";

std::optional<fs::path> app_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x != '\0') {
    fs::path p(x);
    if (p.is_absolute()) return p;
  }
  if (auto home = platform::home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::expected<fs::path, std::string> create(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return std::unexpected(os_text(ec));
  if (!is_folder(p))
    return std::unexpected(os_text(std::make_error_code(std::errc::not_a_directory)));
  return p;
}

}  // namespace

fs::path expand_tilde(std::string_view text) {
  if (text.starts_with("~/")) {
    if (auto home = platform::home_dir()) return *home / text.substr(2);
  }
  return fs::path(text);
}

std::optional<fs::path> expand_candidate(std::string_view text) {
  if (text.starts_with(kAppDataPrefix)) {
    std::string_view rest = text.substr(kAppDataPrefix.size());
    if (rest.empty() || rest.front() == '/') {
      auto base = app_data_dir();
      if (!base) return std::nullopt;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return rest.empty() ? *base : *base / rest;
    }
  }
  return expand_tilde(text);
}

std::optional<fs::path> discover(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    auto p = expand_candidate(c);
    if (p && is_folder(*p)) return p;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> ensure(const std::vector<std::string>& candidates) {
  if (auto found = discover(candidates)) return *found;
  if (candidates.empty()) {
    fs::path p = expand_tilde("~/.claude/projects-reversing");
    if (!p.is_absolute()) return std::unexpected(std::string("home directory not found"));
    return create(p);
  }
  for (const std::string& c : candidates) {
    auto p = expand_candidate(c);
    if (p && p->is_absolute()) return create(*p);
  }
  return std::unexpected(std::string("no root candidate names an absolute folder"));
}

}  // namespace root

namespace tree {

std::pair<fs::path, fs::path> roots(const fs::path& project, bool has_format) {
  if (has_format) {
    fs::path parent = project.parent_path();
    return {parent.empty() ? project : parent, project};
  }
  return {project, project};
}

std::expected<void, std::error_code> scaffold(const fs::path& arch_level,
                                              const fs::path& format_level,
                                              const std::vector<std::string>& order,
                                              const templates::Areas& areas) {
  std::error_code ec;
  auto make = [&ec](const fs::path& p) {
    fs::create_directories(p, ec);
    return !ec;
  };
  if (!make(arch_level) || !make(format_level)) return std::unexpected(ec);
  for (const std::string& stage : order)
    if (!make(format_level / stage)) return std::unexpected(ec);
  if (!areas.arch_names.empty()) {
    for (const std::string& a : areas.arch_names)
      if (!make(arch_level / a)) return std::unexpected(ec);
    for (const std::string& a : areas.format_names)
      if (!make(format_level / a)) return std::unexpected(ec);
  } else {
    const auto& list = areas.format_names.empty() ? areas.names : areas.format_names;
    for (const std::string& a : list)
      if (!make(format_level / a)) return std::unexpected(ec);
  }
  return {};
}

}  // namespace tree

namespace diary_scaffold {

std::expected<void, std::error_code> ensure_main(const fs::path& diary, std::string_view title) {
  std::error_code ec;
  fs::create_directories(diary, ec);
  if (ec) return std::unexpected(ec);
  const fs::path main = diary / "MAIN.md";
  if (fs::exists(fs::symlink_status(main, ec))) return {};
  const std::string text = "# " + std::string(title) +
                           " \u2014 Agreed Facts\n"
                           "\n"
                           "> Confirmed facts only. Speculation belongs in a diaryN.md entry, not "
                           "here.\n"
                           "\n"
                           "## Target\n"
                           "\n"
                           "_(fill in)_\n"
                           "\n"
                           "## Current State\n"
                           "\n"
                           "_(fill in)_\n";
  const int fd = ::open(main.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};  // written by a concurrent run
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code werr(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(werr);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace diary_scaffold

namespace revision {
namespace {

std::optional<std::uint32_t> read_number(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint32_t highest_revision(const fs::path& stage) {
  std::error_code ec;
  fs::directory_iterator it(stage, ec);
  if (ec) return 0;
  std::uint32_t best = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!fs::is_directory(it->path(), kind_ec)) continue;
    if (auto n = read_number(util::to_utf8_lossy(it->path().filename().string())))
      best = std::max(best, *n);
  }
  return best;
}

std::expected<fs::path, std::error_code> next_revision(const fs::path& stage) {
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return std::unexpected(ec);
  for (std::uint64_t n = std::uint64_t{highest_revision(stage)} + 1;; ++n) {
    fs::path p = stage / std::to_string(n);
    if (::mkdir(p.c_str(), 0777) == 0) return p;
    const int err = errno;
    std::error_code kind_ec;
    if (err == EEXIST && fs::is_directory(p, kind_ec)) continue;  // taken by another save
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
}

}  // namespace revision

}  // namespace vesk::re::project
