// Saving whole configurations: targets by scope, the replacement through a temporary file,
// links and modes, and the cache lifetime setting.
#include "vesk/config/save.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"
#include "vesk/config/machine_fake_test.h"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;

class SaveTest : public ConfigTest {
 protected:
  LoadedConfig loaded_at(const fs::path& workdir) {
    LoadedConfig l;
    l.config.provider = {"p0", "m0"};
    l.workdir = workdir;
    return l;
  }
};

TEST_F(SaveTest, TargetsByScope) {
  testkit::TempDir w;
  const fs::path wd = w.path();
  const fs::path global = home() / ".vesk/config.toml";
  const fs::path project = wd / ".vesk/config.toml";
  LoadedConfig l = loaded_at(wd);

  // No project file yet: ProjectIfPresent writes the global one.
  auto path = persist_default_model(l, std::nullopt, "m1");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, global);
  auto back = read_toml(testkit::read_file(global));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->provider.default_, "p0");
  EXPECT_EQ(back->provider.model, "m1");
  EXPECT_EQ(l.config.provider.model, "m0");  // memory is not changed

  testkit::write_file(wd / ".vesk/config.yaml", "provider: {model: y}\n");
  path = save_defaults(l, "p2", "", SaveScope::ProjectIfPresent);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, project);
  EXPECT_EQ(read_toml(testkit::read_file(project))->provider, (ProviderConfig{"p2", ""}));

  testkit::TempDir bare;
  path = save_defaults(loaded_at(bare.path()), std::nullopt, std::nullopt, SaveScope::Project);
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(bare.path() / ".vesk/config.toml"));

  ::unsetenv("HOME");
  path = save_defaults(l, std::nullopt, std::nullopt, SaveScope::Global);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().display(), "cannot determine home directory for global config");
}

TEST_F(SaveTest, WritesThroughLinksAndKeepsTheMode) {
  testkit::TempDir dots;
  const fs::path real = dots.path() / "vesk-config.toml";
  testkit::write_file(real, "old\n");
  ::chmod(real.c_str(), 0600);
  const fs::path link = home() / ".vesk/config.toml";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);

  AppConfig c;
  c.provider.model = "linked";
  ASSERT_TRUE(write_config(link, c));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_toml(testkit::read_file(real))->provider.model, "linked");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing is left beside either file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dots.path()), fs::directory_iterator()), 1);
}

TEST_F(SaveTest, AFailedSaveLeavesTheOldFile) {
  const fs::path target = home() / ".vesk/config.toml";
  testkit::write_file(target, "[provider]\nmodel = \"before\"\n");
  AppConfig bad;
  bad.identity.name = "\xc3";
  auto r = write_config(target, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Config);
  EXPECT_EQ(testkit::read_file(target), "[provider]\nmodel = \"before\"\n");

  // A disk that fills up part-way through the write (a file-size limit stands in for it): the
  // old content stays whole and no temporary file is left.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 512;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  r = write_config(target, AppConfig{});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: File too large (os error 27)");
  EXPECT_EQ(testkit::read_file(target), "[provider]\nmodel = \"before\"\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);

  testkit::write_file(home() / "plain", "");
  r = write_config(home() / "plain/config.toml", AppConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
}

TEST_F(SaveTest, CacheLifetime) {
  struct Case {
    const char* file;  // nullptr: no file
    std::uint64_t want;
  };
  const Case cases[] = {
      {nullptr, 300},
      {"[defaults]\ncache_ttl_secs = 900\n", 900},
      {"[defaults]\ncache_ttl_secs = 0\n", 0},
      {"[defaults]\ncache_ttl_secs = -5\n", 0},
      {"[defaults]\ncache_ttl_secs = \"900\"\n", 300},
      {"[defaults]\ncache_ttl_secs = 900.0\n", 300},
      {"cache_ttl_secs = 900\n", 300},
      {"[defaults\n", 300},
  };
  const fs::path file = home() / ".vesk/cache.toml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    fs::remove(file);
    if (c.file) testkit::write_file(file, c.file);
    EXPECT_EQ(cache_ttl_secs(), c.want);
  }
}

}  // namespace
}  // namespace vesk::config
