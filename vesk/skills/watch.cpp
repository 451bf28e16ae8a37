/*
 * Turns inotify events below the skill roots into messages for the registry. spawn_skill_watcher
 * sets the watches on the caller's thread, then hands the Notifier to a background thread that
 * sleeps on two descriptors, one for changes and one for the stop signal. From then on that thread
 * alone uses the watch table and the sender, so they need no lock. Destroying the SkillWatcher
 * signals the stop and waits for the thread.
 */
#include "vesk/skills/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "vesk/util/utf8.h"

namespace vesk::skills {
namespace fs = std::filesystem;

namespace watch_filter {

bool is_skill_watch_path(const fs::path& path) {
  const fs::path name = path.filename();
  return name == "SKILL.md" || name == "plugin.toml";
}

// Editors and tools touch many other files, so an event passes only if its kind can alter a
// description or manifest and one of its paths is a skill file.
bool event_needs_invalidation(const ChangeEvent& event) {
  using K = ChangeEvent::Kind;
  if (event.kind != K::Create && event.kind != K::Remove && event.kind != K::ModifyData &&
      event.kind != K::ModifyName)
    return false;
  for (const auto& p : event.paths)
    if (is_skill_watch_path(p)) return true;
  return false;
}

// The skill is named by the directory holding the file: "/s/review/SKILL.md" gives "review". None
// tells the receiver that the skill is unknown.
std::optional<std::string> skill_name_from_event(const ChangeEvent& event) {
  for (const auto& p : event.paths) {
    if (!is_skill_watch_path(p)) continue;
    const fs::path parent = p.parent_path();
    if (parent.has_filename()) return util::to_utf8_lossy(parent.filename().native());
  }
  return std::nullopt;
}

}  // namespace watch_filter

namespace {

// IN_ATTRIB is not asked for, so a change of mode or time alone sends nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO;

ChangeEvent::Kind kind_of(std::uint32_t mask) {
  using K = ChangeEvent::Kind;
  if (mask & IN_CREATE) return K::Create;
  if (mask & IN_DELETE) return K::Remove;
  if (mask & IN_MODIFY) return K::ModifyData;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) return K::ModifyName;
  if (mask & IN_ATTRIB) return K::ModifyMetadata;
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE)) return K::Access;
  return K::Other;
}

struct Notifier {
  int fd = -1;
  // Events carry only a descriptor and a bare file name; this table supplies the directory needed
  // for the full path.
  std::unordered_map<int, fs::path> dirs;  // watch descriptor -> watched directory
  rt::Sender<SkillWatchEvent> tx;

  void handle(const ChangeEvent& ev) {
    if (!watch_filter::event_needs_invalidation(ev)) return;
    (void)tx.send(SkillWatchEvent{watch_filter::skill_name_from_event(ev)});
  }

  // Watches `dir` and every directory below it. Directories that appear later get their
  // watch when their creation is reported; files already inside them by then count as
  // created, since their own creation went unseen.
  void add_tree(const fs::path& dir, bool report_existing) {
    // The watch comes before the listing, so a file created in between shows up in at least one of
    // them. Being reported twice only costs a repeated invalidation.
    add_one(dir);
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      // Symlinked directories get no watch of their own, which also keeps link cycles out of the
      // walk.
      if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
        add_one(it->path());
      } else if (report_existing) {
        handle({ChangeEvent::Kind::Create, {it->path()}});
      }
    }
  }

  void add_one(const fs::path& dir) {
    // A directory that cannot be watched, perhaps because it is already gone, is left out and the
    // walk goes on.
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kMask | IN_ONLYDIR);
    if (wd >= 0) dirs[wd] = dir;
  }

  void drain() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // The descriptor is non-blocking, so an empty queue makes read fail and ends the loop
      // instead of hanging the thread.
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in length: `len` covers the name with its padding, so the next one starts
        // that far behind the fixed part.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // The kernel has dropped this watch, for instance because its directory was deleted, so
        // the number must no longer lead to the old path.
        if (e->mask & IN_IGNORED) {
          dirs.erase(e->wd);
          continue;
        }
        const auto dir = dirs.find(e->wd);
        if (dir == dirs.end() || e->len == 0) continue;
        const fs::path path = dir->second / e->name;
        if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO))) add_tree(path, true);
        handle({kind_of(e->mask), {path}});
      }
    }
  }
};

void watch_loop(Notifier& n, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{n.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop is checked first, so changes still queued at that point are not delivered.
    if (fds[1].revents) break;
    if (fds[0].revents) n.drain();
  }
  ::close(n.fd);
}

}  // namespace

SkillWatcher::~SkillWatcher() {
  const std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
  // The stop descriptor is closed only after the join, since the thread polls it until it ends.
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::unique_ptr<SkillWatcher> spawn_skill_watcher(std::vector<SkillRoot> roots,
                                                  rt::Sender<SkillWatchEvent> tx) {
  if (roots.empty()) return nullptr;
  // The watches are in place before this returns, so no change after a restart goes unseen.
  auto n = std::make_unique<Notifier>(
      Notifier{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), {}, std::move(tx)});
  if (n->fd < 0) return nullptr;
  // Files present at the start are not reported, as no creation went unseen.
  for (const auto& r : roots) n->add_tree(r.path, false);
  std::unique_ptr<SkillWatcher> w(new SkillWatcher);
  w->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (w->stop_fd_ < 0) {
    ::close(n->fd);
    return nullptr;
  }
  try {
    w->thread_ =
        std::thread([n = std::move(n), stop = w->stop_fd_]() mutable { watch_loop(*n, stop); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
  return w;
}

}  // namespace vesk::skills
