// `vesk re new`, `vesk re save` and `vesk re locate` as the built program runs them: a private
// home, an empty working directory, an Audio Unit bundle around a universal executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/re/project/test_fixtures.h"
#include "vesk/util/rt/process.h"

namespace vesk::re::project {
namespace {
namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ReProjectProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = test_fixtures::missing_tool()) GTEST_SKIP() << *missing << " is missing";
    const auto bins = test_fixtures::build_binaries(src_.path());
    bin_ = home_.path() / "work/Foo.component/Contents/MacOS/Foo";
    fs::create_directories(bin_.parent_path());
    fs::copy_file(bins.universal, bin_);
    test_fixtures::write_plist(
        home_.path() / "work/Foo.component/Contents/Info.plist",
        {{"CFBundleIdentifier", "com.acme.audiounit.Foo"}, {"CFBundleShortVersionString", "1.1.0"}},
        true);
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(cwd_.path())) << "something was created in the working directory";
  }
  Outcome vesk(std::vector<std::string> args) const {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(), "re"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = cwd_.path();
    cmd.env = {{"HOME", home_.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
    cmd.timeout = std::chrono::seconds(60);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }
  fs::path project() const {
    return home_.path() /
           ".local/share/.claude/projects-reversing/audio-plugins/acme/Foo/110/mac/intel/AU";
  }

  testkit::TempDir home_{"re-home"};
  testkit::TempDir src_{"re-src"};
  testkit::TempDir cwd_{"re-cwd"};
  fs::path bin_;
};

TEST_F(ReProjectProgram, NewSaveLocate) {
  const Outcome made = vesk({"new", bin_.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "created project=" + project().string() +
                          " (empty \u2014 1-original seeded, 2-test empty)\n");
  EXPECT_EQ(testkit::read_file(project() / "1-original/Foo"), testkit::read_file(bin_));
  EXPECT_TRUE(fs::exists(project().parent_path() / "diary/MAIN.md"));

  // Two saves started together get two revisions.
  Outcome saves[2];
  {
    std::jthread a([&] { saves[0] = vesk({"save", bin_.string()}); });
    std::jthread b([&] { saves[1] = vesk({"save", bin_.string()}); });
  }
  std::set<std::string> lines;
  for (const Outcome& s : saves) {
    EXPECT_EQ(s.status, 0) << s.err;
    lines.insert(s.out);
  }
  const auto saved = [&](int n) {
    return "saved revision=" + (project() / "2-test" / std::to_string(n)).string() +
           " from=" + bin_.string() + "\n";
  };
  EXPECT_EQ(lines, (std::set<std::string>{saved(1), saved(2)}));
  EXPECT_EQ(vesk({"save", bin_.string()}).out, saved(3));

  const Outcome located = vesk({"locate", bin_.string()});
  ASSERT_EQ(located.status, 0) << located.err;
  const std::string root = (home_.path() / ".local/share/.claude/projects-reversing").string();
  EXPECT_EQ(located.out,
            "target root=" + root +
                " category=audio-plugins path=audio-plugins/acme/Foo/110/mac/intel/AU blanks=0\n"
                "target root=" +
                root +
                " category=audio-plugins path=audio-plugins/acme/Foo/110/mac/arm/AU blanks=0\n");

  const Outcome usage = vesk({"new", "--vendor=x"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "error: usage: vesk re new <bin> [--category=] [--<segment>=\u2026]\n");
}

}  // namespace
}  // namespace vesk::re::project
