// The watcher against real file-system changes: which edits reach the registry, and that
// restarts leave no notifier behind.
#include "vesk/skills/watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/skills/skills.h"

namespace vesk::skills {
namespace {
namespace fs = std::filesystem;
using K = ChangeEvent::Kind;
using namespace std::chrono_literals;

// Checks the event filter on hand-built changes, then runs real watchers over the skill root of a
// temporary home. The fixture's shell helper edits files, and its other helpers either drain the
// channel directly or poll a registry until a description appears, so a test waits for a result
// and not for a fixed time. The channel test depends on order: edits to be ignored come before a
// marker edit whose event must arrive first. The restart test counts the process's inotify
// descriptors to show that replaced watchers are gone.
TEST(WatchFilter, KindsAndNames) {
  struct Case {
    ChangeEvent ev;
    bool counts;
    std::optional<std::string> name;
  };
  // Kind and name are judged apart: a metadata change to SKILL.md still yields "a" but does not
  // count. The name is the file's direct parent, so /r/a/x/SKILL.md gives "x", and a bare SKILL.md
  // counts although it has no parent to name.
  const Case cases[] = {
      {{K::Create, {"/r/a/SKILL.md"}}, true, "a"},
      {{K::Remove, {"/r/a/plugin.toml"}}, true, "a"},
      {{K::ModifyData, {"/r/a/x/SKILL.md"}}, true, "x"},
      {{K::ModifyName, {"/r/a/tmp123", "/r/a/SKILL.md"}}, true, "a"},
      {{K::ModifyMetadata, {"/r/a/SKILL.md"}}, false, "a"},
      {{K::Access, {"/r/a/SKILL.md"}}, false, "a"},
      {{K::Other, {"/r/a/SKILL.md"}}, false, "a"},
      {{K::ModifyData, {"/r/a/command.toml"}}, false, std::nullopt},
      {{K::Remove, {"/r/a"}}, false, std::nullopt},
      {{K::ModifyData, {"/r/a/skill.md"}}, false, std::nullopt},
      {{K::Create, {"SKILL.md"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watch_filter::event_needs_invalidation(c.ev), c.counts) << c.ev.paths.back();
    EXPECT_EQ(watch_filter::skill_name_from_event(c.ev), c.name) << c.ev.paths.back();
  }
  // The trailing slash makes the path's final component empty, so it matches neither file name.
  EXPECT_FALSE(watch_filter::is_skill_watch_path("/r/a/"));
}

// Finds the notifiers by resolving the links in /proc/self/fd. A link that cannot be read resolves
// to an empty path and is not counted.
int inotify_descriptors() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

class Watching : public ::testing::Test {
 protected:
  fs::path root() const { return home_.path() / ".vesk/skills"; }
  // The command goes to the shell unquoted, so redirections and "&&" work in it. root() must exist
  // or the cd fails, and a failed assertion here leaves sh but not the calling test.
  void sh(const std::string& cmd) {
    int status = 0;
    const std::string out =
        testkit::run_shell("cd " + testkit::shell_quote(root().string()) + " && " + cmd, &status);
    ASSERT_EQ(status, 0) << cmd << ": " << out;
  }
  // Waits for an event naming `name`, passing over others.
  bool named(rt::Receiver<SkillWatchEvent>& rx, const std::string& name) {
    for (;;) {
      // The 20 seconds start anew for each event, so they bound the silence between events and not
      // the whole wait.
      auto e = rx.recv_for(20s);
      if (!e) return false;
      if (e->skill == name) return true;
    }
  }
  std::vector<SkillWatchEvent> events(rt::Receiver<SkillWatchEvent>& rx, std::size_t n) {
    std::vector<SkillWatchEvent> out;
    while (out.size() < n) {
      auto e = rx.recv_for(20s);
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
  std::string desc(const SkillRegistry& r, const std::string& name) {
    const auto* e = r.find(name);
    return e ? e->description : "(absent)";
  }
  // Polls the registry the way the input loop does until `name` has `want`.
  bool shows(SkillRegistry& r, const std::string& name, const std::string& want) {
    return testkit::eventually([&] {
      // Draining comes before the look-up, since the registry learns of a change by draining the
      // watcher's messages.
      r.poll_watcher();
      return desc(r, name) == want;
    });
  }

  testkit::TempHome home_;
};

TEST_F(Watching, ReportsSkillFilesAndIgnoresTheRest) {
  testkit::write_file(root() / "a/SKILL.md", "one\n");
  testkit::write_file(root() / "a/command.toml", "run = \"x\"\n");
  auto [tx, rx] = rt::unbounded_channel<SkillWatchEvent>();
  auto w = spawn_skill_watcher({{root(), std::nullopt}}, std::move(tx));
  ASSERT_TRUE(w);
  // Nothing of these may arrive before the marker that follows them.
  sh("chmod 600 a/SKILL.md && touch a/SKILL.md && echo x >> a/command.toml && mkdir b");
  sh("mkdir -p b/deep && echo marker > b/deep/SKILL.md");
  auto got = events(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].skill, "deep");
  // In place, then a temporary file renamed over it.
  sh("echo two >> a/SKILL.md");
  EXPECT_TRUE(named(rx, "a"));
  sh("sed -i s/one/three/ a/SKILL.md");
  EXPECT_TRUE(named(rx, "a"));
}

TEST_F(Watching, RegistrySeesEditsNewSkillsAndRestartsCleanly) {
  fs::create_directories(root());
  testkit::write_file(root() / "a/SKILL.md", "---\ndescription: first\n---\n");
  // Taken before load starts the watcher, so that the counts below can be read as this baseline
  // plus one.
  const int before = inotify_descriptors();
  SkillRegistry r = SkillRegistry::load(std::nullopt);
  ASSERT_TRUE(r.watching());
  EXPECT_EQ(desc(r, "a"), "first");
  // The edit may land within the second of the cached time: the event drops the entry.
  sh("printf -- '---\\ndescription: second\\n---\\n' > a/SKILL.md");
  EXPECT_TRUE(shows(r, "a", "second"));
  sh("printf -- '---\\ndescription: third\\n---\\n' > t && mv t a/SKILL.md");
  EXPECT_TRUE(shows(r, "a", "third"));
  sh("mkdir n");
  sh("echo 'New one' > n/SKILL.md");
  EXPECT_TRUE(shows(r, "n", "New one"));
  // Many batches, each restarting the watcher: one notifier is left.
  for (int i = 0; i < 300; ++i) {
    // A new text in each round keeps the previous round's description from satisfying the wait.
    const std::string want = "v" + std::to_string(i);
    sh("echo " + want + " > n/SKILL.md");
    ASSERT_TRUE(shows(r, "n", want)) << i;
  }
  EXPECT_EQ(inotify_descriptors(), before + 1);
  // Assigning an empty registry destroys the old watcher, which brings the count back to the
  // baseline.
  r = SkillRegistry{};
  EXPECT_EQ(inotify_descriptors(), before);
}

TEST_F(Watching, NoRootsNoWatcher) {
  SkillRegistry r = SkillRegistry::load(std::nullopt);
  EXPECT_FALSE(r.watching());
  r.poll_watcher();
  EXPECT_TRUE(r.skills().empty());
}

}  // namespace
}  // namespace vesk::skills
