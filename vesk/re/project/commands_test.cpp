// The three project commands through the `re` dispatcher, on executables and bundles built for
// the test, under a private home and in an empty working directory.
#include "vesk/re/project/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <set>
#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/re/project/pipeline.h"
#include "vesk/re/project/test_fixtures.h"
#include "vesk/re/dispatch/dispatch.h"
#include "vesk/re/run.h"

namespace vesk::re::project {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

struct Ran {
  Result<void> result;
  std::string out;
  // The error's text as the program prints it.
  std::string error() const { return result ? std::string() : result.error().display(); }
};

Ran re(const std::string& word, V args) {
  ::testing::internal::CaptureStdout();
  Result<void> r = run::handle(word, args);
  return {std::move(r), ::testing::internal::GetCapturedStdout()};
}

std::set<std::string> tree_of(const fs::path& base) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base))
    out.insert(fs::relative(e.path(), base).string() + (e.is_directory() ? "/" : ""));
  return out;
}

class ReProjectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = test_fixtures::missing_tool()) GTEST_SKIP() << *missing << " is missing";
    bins_ = test_fixtures::build_binaries(src_.path());
    old_cwd_ = fs::current_path();
    fs::current_path(cwd_.path());
  }
  void TearDown() override {
    if (old_cwd_.empty()) return;
    fs::current_path(old_cwd_);
    EXPECT_TRUE(fs::is_empty(cwd_.path())) << "something was created in the working directory";
  }
  // A bundle executable at <home>/work/<bundle>/Contents/MacOS/<name>, copied from `from` with
  // mode 0751, with an Info.plist unless `plist` is empty.
  fs::path bundle(const std::string& bundle, const std::string& name, const fs::path& from,
                  const std::map<std::string, std::string>& plist, bool binary = false) {
    const fs::path top = home_.path() / "work" / bundle;
    const fs::path exe = top / "Contents/MacOS" / name;
    fs::create_directories(exe.parent_path());
    fs::copy_file(from, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms(0751));
    if (!plist.empty()) test_fixtures::write_plist(top / "Contents/Info.plist", plist, binary);
    return exe;
  }
  fs::path foo_au(bool binary = false) {
    return bundle(
        "Foo.component", "Foo", bins_.universal,
        {{"CFBundleIdentifier", "com.acme.audiounit.Foo"}, {"CFBundleShortVersionString", "1.1.0"}},
        binary);
  }
  fs::path projects() const { return home_.path() / ".local/share/.claude/projects-reversing"; }

  testkit::TempHome home_;
  testkit::ScopedEnv xdg_{"XDG_DATA_HOME", nullptr};
  testkit::TempDir src_{"re-src"};
  testkit::TempDir cwd_{"re-cwd"};
  test_fixtures::Binaries bins_;
  fs::path old_cwd_;
};

TEST_F(ReProjectCommands, NewFilesAnAudioUnitBundle) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary plist" : "XML plist");
    fs::remove_all(projects());
    const fs::path bin = foo_au(binary);
    const Ran r = re("new", {bin.string()});
    ASSERT_TRUE(r.result) << r.error();
    const fs::path project = projects() / "audio-plugins/acme/Foo/110/mac/intel/AU";
    EXPECT_EQ(r.out, "created project=" + project.string() +
                         " (empty \u2014 1-original seeded, 2-test empty)\n");
    EXPECT_EQ(tree_of(projects() / "audio-plugins/acme/Foo/110/mac/intel"),
              (std::set<std::string>{"AU/", "AU/1-original/", "AU/1-original/Foo", "AU/2-test/",
                                     "AU/3-final/", "AU/Documentation/", "AU/artifacts/", "diary/",
                                     "diary/MAIN.md", "docs/", "plans/", "sbs/", "scripts/",
                                     "vault/", "xref-kg/"}));
    // Only the first architecture is filed.
    EXPECT_FALSE(fs::exists(projects() / "audio-plugins/acme/Foo/110/mac/arm"));
    const fs::path pristine = project / "1-original/Foo";
    EXPECT_EQ(testkit::read_file(pristine), testkit::read_file(bin));
    struct stat st {};
    ASSERT_EQ(::stat(pristine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    const fs::path main = project.parent_path() / "diary/MAIN.md";
    EXPECT_THAT(testkit::read_file(main),
                ::testing::StartsWith("# Foo v1.1.0 (intel) \u2014 Agreed Facts\n\n"));

    // Again: the same line; the pristine copy and the diary stay as they are.
    testkit::write_file(main, "notes");
    testkit::write_file(pristine, "edited");
    const Ran again = re("new", {bin.string()});
    ASSERT_TRUE(again.result) << again.error();
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(testkit::read_file(main), "notes");
    EXPECT_EQ(testkit::read_file(pristine), "edited");
  }
  // --arch picks the other architecture folder.
  const Ran arm = re("new", {foo_au().string(), "--arch=arm"});
  ASSERT_TRUE(arm.result) << arm.error();
  EXPECT_TRUE(fs::exists(projects() / "audio-plugins/acme/Foo/110/mac/arm/AU/1-original/Foo"));
  EXPECT_THAT(testkit::read_file(projects() / "audio-plugins/acme/Foo/110/mac/arm/diary/MAIN.md"),
              ::testing::StartsWith("# Foo v1.1.0 (arm) "));
}

TEST_F(ReProjectCommands, EnsureProjectsFilesEveryArchitecture) {
  const auto filed = new_pipeline::ensure_projects(foo_au().string(), std::nullopt);
  ASSERT_TRUE(filed) << filed.error();
  const fs::path base = projects() / "audio-plugins/acme/Foo/110/mac";
  EXPECT_EQ(*filed, (V{(base / "intel/AU").string(), (base / "arm/AU").string()}));
  EXPECT_TRUE(fs::exists(base / "arm/AU/1-original/Foo"));
  // Without overrides a binary outside a bundle stops at the first architecture.
  const fs::path loose = home_.path() / "work/loose/tool";
  fs::create_directories(loose.parent_path());
  fs::copy_file(bins_.universal, loose);
  const auto blank = new_pipeline::ensure_projects(loose.string(), std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error(), ::testing::StartsWith("cannot create \u2014 fill blank segment(s)"));
}

TEST_F(ReProjectCommands, NewWithoutPlistNeedsOverrides) {
  const fs::path bin = bundle("Foo.component", "Foo", bins_.x86_64, {});
  const Ran r = re("new", {bin.string()});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.error(),
            "cannot create \u2014 fill blank segment(s) with --vendor=\u2026 --product=\u2026 "
            "--version=\u2026 ");
  EXPECT_EQ(r.out, "");
  // The root was made on the way; nothing else.
  EXPECT_TRUE(fs::is_empty(projects()));

  const Ran ok = re("new", {bin.string(), "--vendor=acme", "--product=Foo", "--version=1.1.0"});
  ASSERT_TRUE(ok.result) << ok.error();
  const fs::path project = projects() / "audio-plugins/acme/Foo/1.1.0/mac/intel/AU";
  EXPECT_THAT(ok.out, HasSubstr("created project=" + project.string() + " "));
  EXPECT_TRUE(fs::exists(project / "1-original/Foo"));
  EXPECT_THAT(testkit::read_file(project.parent_path() / "diary/MAIN.md"),
              ::testing::StartsWith("# (intel) \u2014 Agreed Facts\n"));
}

TEST_F(ReProjectCommands, NewForAnApplicationHasNoFormatLevel) {
  const fs::path bin =
      bundle("Bar.app", "Bar", bins_.arm64,
             {{"CFBundleIdentifier", "com.acme.Bar"}, {"CFBundleShortVersionString", "2.0.1"}});
  const Ran r = re("new", {bin.string()});
  ASSERT_TRUE(r.result) << r.error();
  const fs::path project = projects() / "apps/acme/Bar/2.0.1/mac/arm";
  EXPECT_THAT(r.out, HasSubstr("created project=" + project.string() + " "));
  EXPECT_EQ(tree_of(project),
            (std::set<std::string>{"1-original/", "1-original/Bar", "2-test/", "3-final/",
                                   "Documentation/", "artifacts/", "diary/", "diary/MAIN.md",
                                   "docs/", "plans/", "sbs/", "scripts/", "vault/", "xref-kg/"}));
}

TEST_F(ReProjectCommands, SaveNumbersRevisions) {
  const fs::path bin = foo_au(true);
  const fs::path project = projects() / "audio-plugins/acme/Foo/110/mac/intel/AU";
  for (int n = 1; n <= 3; ++n) {
    const Ran r = re("save", {bin.string()});
    ASSERT_TRUE(r.result) << r.error();
    const fs::path rev = project / "2-test" / std::to_string(n);
    EXPECT_EQ(r.out, "saved revision=" + rev.string() + " from=" + bin.string() + "\n");
    EXPECT_EQ(testkit::read_file(rev / "Foo"), testkit::read_file(bin));
  }
  // Saving scaffolds the project but never writes the diary.
  EXPECT_TRUE(fs::is_directory(project / "1-original"));
  EXPECT_TRUE(fs::is_directory(project.parent_path() / "diary"));
  EXPECT_FALSE(fs::exists(project.parent_path() / "diary/MAIN.md"));

  const Ran final_ = re("save", {bin.string(), "--stage=3-final"});
  ASSERT_TRUE(final_.result) << final_.error();
  EXPECT_THAT(final_.out, HasSubstr("saved revision=" + (project / "3-final/1").string() + " "));
  const Ran odd = re("save", {"--stage=scratch", bin.string()});
  ASSERT_TRUE(odd.result) << odd.error();
  EXPECT_TRUE(fs::exists(project / "scratch/1/Foo"));

  // Two saves started together get two revisions.
  std::barrier start(2);
  std::vector<std::expected<std::string, std::string>> got(2);
  std::vector<std::thread> savers;
  for (std::size_t i = 0; i < 2; ++i)
    savers.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = save_pipeline::save_revision(bin.string(), std::nullopt, {});
    });
  for (auto& t : savers) t.join();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(
      (std::set<std::string>{*got[0], *got[1]}),
      (std::set<std::string>{(project / "2-test/4").string(), (project / "2-test/5").string()}));

  const Ran blank = re("save", {bin.string(), "--category=daw"});
  EXPECT_EQ(blank.error(), "cannot save \u2014 fill blank segment(s) with --subtarget=\u2026 ");
}

TEST_F(ReProjectCommands, LocateReportsEachArchitecture) {
  const fs::path bin = foo_au();
  const std::string root = projects().string();
  const Ran r = re("locate", {bin.string()});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_EQ(r.out, "target root=" + root +
                       " category=audio-plugins path=audio-plugins/acme/Foo/110/mac/intel/AU "
                       "blanks=0\n"
                       "target root=" +
                       root +
                       " category=audio-plugins path=audio-plugins/acme/Foo/110/mac/arm/AU "
                       "blanks=0\n");
  // The root is created, nothing below it.
  EXPECT_TRUE(fs::is_empty(projects()));

  const Ran daw = re("locate", {bin.string(), "--category=daw", "--arch=intel"});
  ASSERT_TRUE(daw.result) << daw.error();
  EXPECT_EQ(daw.out, "target root=" + root +
                         " category=daw path=daw/acme/Foo/1.1.0/mac/\u2039subtarget\u203a "
                         "blanks=1\n");
  const Ran games = re("locate", {bin.string(), "--category=games"});
  EXPECT_EQ(games.error(), "no template for category 'games' (have: apps|audio-plugins|daw)");

  // Overrides reach the identity; --arch does not.
  const fs::path loose = home_.path() / "work/loose/tool";
  fs::create_directories(loose.parent_path());
  fs::copy_file(bins_.arm64, loose);
  const Ran bare = re("locate", {loose.string(), "--arch=intel", "--format=VST3", "--vendor="});
  ASSERT_TRUE(bare.result) << bare.error();
  EXPECT_EQ(bare.out, "target root=" + root +
                          " category=audio-plugins path=audio-plugins/\u2039vendor\u203a/"
                          "\u2039product\u203a/\u2039version\u203a/mac/arm/VST3 blanks=3\n");
}

TEST_F(ReProjectCommands, UserTemplates) {
  const fs::path user = home_.path() / ".vesk/re-project-templates.toml";
  const fs::path bin = foo_au();
  // A broken copy is ignored: the compiled-in layout applies.
  testkit::write_file(user, "[root]\ncandidates = [\"~/mine\"]\n[template.games]\nsegments = 3\n");
  const Ran r = re("new", {bin.string()});
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_TRUE(fs::exists(projects() / "audio-plugins/acme/Foo/110/mac/intel/AU/1-original/Foo"));
  EXPECT_FALSE(fs::exists(home_.path() / "mine"));

  // A valid one replaces it whole.
  testkit::write_file(user,
                      "[root]\ncandidates = [\"~/mine\"]\n"
                      "[stages]\norder = [\"orig\"]\ndefault = \"work\"\npromote = \"x\"\n"
                      "[template.games]\ncategory_dir = \"g\"\n"
                      "segments = [\"product\", \"arch\"]\n");
  const Ran games = re("new", {bin.string(), "--category=games"});
  ASSERT_TRUE(games.result) << games.error();
  EXPECT_EQ(tree_of(home_.path() / "mine"),
            (std::set<std::string>{"g/", "g/Foo/", "g/Foo/intel/", "g/Foo/intel/diary/",
                                   "g/Foo/intel/diary/MAIN.md", "g/Foo/intel/orig/",
                                   "g/Foo/intel/orig/Foo"}));
  const Ran saved = re("save", {bin.string(), "--category=games"});
  ASSERT_TRUE(saved.result) << saved.error();
  EXPECT_TRUE(fs::exists(home_.path() / "mine/g/Foo/intel/work/1/Foo"));
  EXPECT_EQ(re("locate", {bin.string()}).error(),
            "no template for category 'audio-plugins' (have: games)");
  EXPECT_EQ(re("new", {bin.string()}).error(), "no template for category 'audio-plugins'");
}

TEST_F(ReProjectCommands, UsageAndUnreadableBinaries) {
  const V only_options = {"--vendor=x", "--category=apps", "--"};
  const std::vector<std::pair<std::string, std::string>> usage = {
      {"new", "usage: vesk re new <bin> [--category=] [--<segment>=\u2026]"},
      {"save", "usage: vesk re save <bin> [--category=] [--stage=] [--<segment>=\u2026]"},
      {"locate",
       "usage: vesk re locate <bin> [--category=<c>] [--format=<AU|VST3|\u2026>] "
       "[--<segment>=\u2026]"},
  };
  for (const auto& [word, text] : usage) {
    EXPECT_EQ(re(word, {}).error(), text);
    EXPECT_EQ(re(word, only_options).error(), text);
  }
  const std::string missing = (home_.path() / "none").string();
  EXPECT_EQ(re("new", {missing}).error(), "io: No such file or directory (os error 2)");
  EXPECT_EQ(re("save", {missing}).error(), missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(re("locate", {missing}).error(), missing + ": No such file or directory (os error 2)");
  const fs::path notes = home_.path() / "notes.txt";
  testkit::write_file(notes, "just some text\n");
  for (const char* word : {"new", "save", "locate"})
    EXPECT_EQ(re(word, {notes.string()}).error(), notes.string() + ": not a Mach-O") << word;
  testkit::write_file(notes, "1234567");
  EXPECT_EQ(re("new", {notes.string()}).error(), notes.string() + ": file too small");
  // Nothing failed before the root was needed.
  EXPECT_FALSE(fs::exists(projects()));
}

TEST(ReProjectArgs, Parse) {
  auto p = save_args::parse({"--category=daw", "bin", "other", "--vendor", "----vendor=a=b",
                             "--category=apps", "--version=", "-", "--", "--vendor=c=d"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bin, "bin");
  EXPECT_EQ(p->category, "apps");
  EXPECT_EQ(p->overrides, (std::map<std::string, std::string>{{"vendor", "c=d"}, {"version", ""}}));
  EXPECT_EQ(save_args::parse({"-", "--x=1"})->bin, "-");
  EXPECT_FALSE(save_args::parse({}));
  EXPECT_FALSE(save_args::parse({"--a=1", "--"}));
  EXPECT_EQ(pipeline::choose_arch({"intel", "arm"}, {}), "intel");
  EXPECT_EQ(pipeline::choose_arch({"intel"}, {{"arch", ""}}), "");
  EXPECT_EQ(pipeline::choose_arch({}, {}), "");
}

TEST(ReProjectArgs, DiaryTitle) {
  identity::Identity id;
  id.category = "apps";
  EXPECT_EQ(new_exec::diary_title(id, ""), "apps");
  EXPECT_EQ(new_exec::diary_title(id, "arm"), "(arm)");
  id.product = identity::Value::found("Foo");
  id.version = identity::Value::found("1.1.0");
  EXPECT_EQ(new_exec::diary_title(id, "arm"), "Foo v1.1.0 (arm)");
  id.product.detected = false;
  EXPECT_EQ(new_exec::diary_title(id, ""), "v1.1.0");
}

}  // namespace
}  // namespace vesk::re::project
