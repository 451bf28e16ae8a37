// The staging cache: reuse of an intact entry, the completeness and sampling rules, the
// verification of a copy, and reclaiming on a small volume of its own.
#include "vesk/raziduvo/ssd_stage.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/raziduvo/config.h"
#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ssd_stage {
namespace {

namespace fs = std::filesystem;

// Writes the smallest directory that staging accepts: config.json at the top and one weights file,
// both non-empty. The two files are the "2 expected" of the link case below, and `weights` lets
// the reclaim case give its cache entries a real size.
void model(const fs::path& dir, std::size_t weights = 16) {
  testkit::write_file(dir / "config.json", "{\"model_type\":\"x\"}");
  testkit::write_file(dir / "model.safetensors", std::string(weights, 'w'));
}

class SsdStageTest : public ::testing::Test {
 protected:
  // Both variables are set before the invalidation, so that a configuration loaded afterwards is
  // read under the temporary roots and not kept from an earlier test.
  void SetUp() override {
    ::setenv("VESK_SSD_CACHE_ROOT", cache_.c_str(), 1);
    ::setenv("VESK_RAZIDUVO_ROOT", (home_.path() / "stage").c_str(), 1);
    config::invalidate::invalidate();
  }
  // Invalidates once more after the variables are gone, so the next test cannot see a
  // configuration that points into this test's directory.
  void TearDown() override {
    ::unsetenv("VESK_SSD_CACHE_ROOT");
    ::unsetenv("VESK_RAZIDUVO_ROOT");
    config::invalidate::invalidate();
  }
  testkit::TempHome home_;
  // Built from home_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path cache_ = home_.path() / "cache";
};

TEST_F(SsdStageTest, StagingTwiceReusesTheEntry) {
  const fs::path src = home_.path() / "lane" / "v3";
  model(src);
  auto first = stage::stage::stage(src);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->parent_path(), cache_);
  EXPECT_EQ(first->filename().string(), paths::entry_name::entry_name(src));
  EXPECT_EQ(first->filename().string().rfind("v3-", 0), 0u);
  EXPECT_EQ(first->filename().string().size(), 3u + 8u);
  // The write time stands in for "not copied again": it is compared after the second call.
  const auto before = fs::last_write_time(*first / "config.json");
  testkit::write_file(*first / "marker.txt", "");  // an intact entry is reused, never recopied
  // The extra file goes before the second call, so the entry again holds exactly the two files of
  // the source.
  fs::remove(*first / "marker.txt");
  auto second = stage::stage::stage(src);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::last_write_time(*first / "config.json"), before);
  EXPECT_TRUE(fs::is_empty(cache_ / ".staging"));

  // Same last component elsewhere: same prefix, other digits.
  const fs::path other = home_.path() / "elsewhere" / "v3";
  // `other` is never created, so the name has to be computable for a path that does not exist.
  EXPECT_NE(paths::entry_name::entry_name(other), paths::entry_name::entry_name(src));
  ::setenv("VESK_SSD_CACHE_ROOT", "", 1);
  EXPECT_EQ(paths::cache_root::cache_root(), home_.path() / ".vesk" / "active-cache");
}

TEST_F(SsdStageTest, CompletenessAndVerification) {
  // Each refused row breaks one rule only and satisfies the others: a config.json below the top
  // does not count, .bin is no weights file, and an empty tokenizer.json is refused. The last row
  // shows that an empty README.md does no harm.
  struct Case {
    std::vector<std::pair<const char*, std::size_t>> files;
    const char* error;  // nullptr: staged
  } cases[] = {
      {{{"sub/config.json", 2}, {"w.safetensors", 2}}, "model incomplete: missing config.json"},
      {{{"config.json", 2}, {"w.bin", 2}}, "model incomplete: no .safetensors/.npz weights"},
      {{{"config.json", 2}, {"w.npz", 2}, {"tokenizer.json", 0}},
       "model incomplete: zero-length tokenizer.json"},
      {{{"config.json", 2}, {"w.safetensors", 2}, {"README.md", 0}}, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Read before the increment in the next statement, so the trace number is also the number in
    // the directory name: a failure under 2 concerns "m2". A directory for each case keeps the
    // files of one row out of the next.
    SCOPED_TRACE(i);
    const fs::path src = home_.path() / ("m" + std::to_string(i++));
    // The content is plain filler, even for config.json, yet the last row is staged: the rules
    // look at names and sizes, not at valid JSON.
    for (const auto& [name, size] : c.files) testkit::write_file(src / name, std::string(size, 'x'));
    auto got = stage::stage::stage(src);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      EXPECT_TRUE(got) << got.error().message();
    }
  }
  // A link to a file is skipped by the manifest but copied as a file.
  const fs::path linked = home_.path() / "linked";
  model(linked);
  fs::create_symlink(linked / "config.json", linked / "extra.json");
  auto refused = stage::stage::stage(linked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "staging verify failed: 3 files staged, 2 expected");
  // A copy that fails verification must not stay behind in the staging area either.
  EXPECT_TRUE(fs::is_empty(cache_ / ".staging"));
  EXPECT_EQ(stage::stage::stage(home_.path() / "gone").error().message(),
            "external source missing: " + (home_.path() / "gone").string());

  const fs::path a = home_.path() / "va";
  model(a);
  // The manifest is taken before the file is changed, so it describes the old content: 16 bytes of
  // 'w'.
  auto expected = manifest::build::build(a);
  // Same length, other bytes: the size comparison passes and only the digest can tell the
  // difference.
  testkit::write_file(a / "model.safetensors", std::string(16, 'v'));
  EXPECT_EQ(verify::verify(a, *expected).error().message(),
            "staging verify failed: model.safetensors content mismatch");
  // Now size and digest both differ, and the message must name the size.
  testkit::write_file(a / "model.safetensors", std::string(17, 'w'));
  EXPECT_EQ(verify::verify(a, *expected).error().message(),
            "staging verify failed: model.safetensors is 17 bytes, expected 16");
}

TEST_F(SsdStageTest, SampledDigestEdges) {
  // At 131072 bytes (128 KiB) the whole file is hashed, so the middle byte counts. One byte more
  // and only the ends are read: offsets 0 to 65535 and 65537 to 131072. Offset 65536 is then the
  // single unread byte, and its two neighbours prove that both windows reach right up to it.
  struct Case {
    std::size_t size;
    std::size_t changed;  // offset of the changed byte
    bool noticed;
  } cases[] = {{131072, 65536, true},   {131073, 65536, false}, {131073, 0, true},
               {131073, 131072, true},  {131073, 65537, true},  {131073, 65535, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.changed));
    std::string bytes(c.size, 'a');
    const fs::path p = home_.path() / "f";
    testkit::write_file(p, bytes);
    auto before = manifest::entry::sample_digest(p, c.size);
    bytes[c.changed] = 'b';
    testkit::write_file(p, bytes);
    // The path and size are the same as before, so a different digest can come only from the
    // changed byte.
    auto after = manifest::entry::sample_digest(p, c.size);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->size(), 64u);
    EXPECT_EQ(*before != *after, c.noticed);
  }
  testkit::write_file(home_.path() / "e", "");
  // SHA-256 of eight zero bytes: the length of an empty file.
  EXPECT_EQ(*manifest::entry::sample_digest(home_.path() / "e", 0),
            "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
  // Two things are needed for a result: a command line that names a model server, and a value
  // after the flag. The next two lines each lack one of them.
  EXPECT_EQ(server::model_arg_of::model_arg_of("python -m mlx_lm.server --model /m/x --port 1"),
            "/m/x");
  EXPECT_EQ(server::model_arg_of::model_arg_of("other --model /m"), std::nullopt);
  EXPECT_EQ(server::model_arg_of::model_arg_of("mlx-tarvo-server --model"), std::nullopt);
}

// Runs `body` in a child with a private tmpfs of `size` mounted on the cache root.
void on_small_volume(const fs::path& at, const char* size) {
  // A mount namespace of its own, so the mounts made here disappear with the child process.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Without this a shared root mount would pass the tmpfs on to the parent's namespace, in spite
  // of the unshare.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  fs::create_directories(at);
  ASSERT_EQ(::mount("none", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()), 0);
}

// Runs in the child of a death test, which compares only the exit code and the text on stderr; the
// outcome is therefore printed, and the case must end in exit.
[[noreturn]] void refusal_case(const fs::path& home, const fs::path& cache) {
  on_small_volume(cache, "1g");
  const fs::path big = home / "big";
  model(big);
  { std::ofstream(big / "w2.safetensors"); }
  // Growing the file allocates no blocks, so 3 GiB cost no disk space. The literal is unsigned
  // long long because 3 << 30 does not fit a 32-bit int.
  fs::resize_file(big / "w2.safetensors", 3ull << 30);
  auto got = stage::stage::stage(big);
  std::cerr << (got ? std::string("staged") : got.error().message());
  std::exit(0);
}

[[noreturn]] void reclaim_case(const fs::path& home, const fs::path& cache) {
  on_small_volume(cache, "2064m");
  const std::string names[] = {"served-1", "inuse-2", "old-3", "new-4"};
  // Counts down by one for each name: served-1 is 4 hours old, inuse-2 is 3, old-3 is 2 and new-4
  // is 1.
  int age = 4;
  for (const auto& n : names) {
    model(cache / n, 4 << 20);
    // Both files are dated back, because an entry's age is that of its newest file; one left at
    // the present time would make the whole entry look new.
    for (const char* f : {"config.json", "model.safetensors"}) {
      fs::last_write_time(cache / n / f, fs::file_time_type::clock::now() - std::chrono::hours(age));
    }
    --age;
  }
  const fs::path stage_root = home / "stage";
  testkit::write_file(stage_root / "raziduvo.toml", "enabled = true\n");
  fs::create_directories(stage_root / "3_final" / "_auto");
  // This active link in the final lane is what marks served-1 as the served model.
  fs::create_directory_symlink(cache / "served-1", stage_root / "3_final" / "_auto" / "active");
  rt::Command sleeper;
  // The words after the script become $0, $1 and $2 of the shell. The script ignores them, but
  // they make the shell's command line read like that of a model server using inuse-2.
  sleeper.argv = {"sh", "-c", "sleep 30", "mlx-tarvo-server", "--model", (cache / "inuse-2").string()};
  auto child = rt::Child::spawn(sleeper);
  // Any code but 0 fails the expectation, so a missing server process cannot pass for a result.
  if (!child) std::exit(2);
  const fs::path src = home / "small";
  model(src, 1 << 20);
  auto got = stage::stage::stage(src);
  std::cerr << (got ? "staged" : got.error().message()) << "|";
  for (const auto& n : names) std::cerr << n << "=" << fs::exists(cache / n) << " ";
  std::exit(0);
}

TEST_F(SsdStageTest, ReclaimOnASmallVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // This style runs the test binary afresh for the child, instead of going on in a bare fork. In
  // the first case 3072 MB are wanted and 1024 MB are free, so the 4096 MB of the message include
  // a margin of 2048 MB.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 1 GiB free, a 3 GiB model (sparse) and nothing to reclaim.
  EXPECT_EXIT(refusal_case(home_.path(), cache_), ::testing::ExitedWithCode(0),
              "^insufficient space on internal SSD: need 4096 MB more after reclaiming 0 entries "
              "\\(0 MB freed\\)\\. Activation aborted; current model still serving\\.$");
  // Four 4 MiB entries on 2 GiB + 16 MiB: the served one and the one a running server uses are
  // the oldest, yet only the oldest of the others goes, and the newest stays.
  EXPECT_EXIT(reclaim_case(home_.path(), cache_), ::testing::ExitedWithCode(0),
              "^staged\\|served-1=1 inuse-2=1 old-3=0 new-4=1 $");
}

}  // namespace
}  // namespace vesk::raziduvo::ssd_stage
