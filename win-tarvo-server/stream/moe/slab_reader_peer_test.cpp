// Slab reads of a generated mixture-of-experts shard: every expert's rows of every stacked tensor
// equal the array framework's slice of the loaded tensor and an independent numpy reader byte for
// byte, and the direct flag leaves none of the shard's pages in the page cache (fincore).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/stream/moe/slab_reader.h"
#include "win-tarvo-server/stream/st_header.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<uint8_t> bytes_of(mx::array a) {
  a.eval();
  const auto* p = static_cast<const uint8_t*>(a.raw_data());
  return {p, p + a.nbytes()};
}

// A synthetic one-layer checkpoint of 16 experts; the shard of its stacks (3.5 MB).
class ExpertShard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
      why_ = "/usr/bin/python3 with numpy is needed for the generator";
      return;
    }
    dir_ = new testkit::TempDir("slab-shard");
    const fs::path gen =
        testkit::source_dir() / "win-tarvo-server/arch/testdata/make_moe_checkpoint.py";
    const std::string cmd = "/usr/bin/python3 '" + gen.string() + "' --synthetic '" +
                            dir_->path().string() + "' 1 16 256 512";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "the generator failed: " + cmd;
      return;
    }
    shard_ = dir_->path() / "model-00002-of-00002.safetensors";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (shard_.empty()) GTEST_SKIP() << why_;
    for (const StTensorEntry& e : read_st_header(shard_.string())) names_.push_back(e.name);
    ASSERT_EQ(names_.size(), 9u);
  }

  // Every expert of every tensor of the shard at `path`, in name order, through a reader.
  std::vector<uint8_t> read_all(const fs::path& path, bool direct) {
    // Shapes and dtypes only: the loaded file's mapping would hold its first page in the cache.
    std::map<std::string, mx::array> likes;
    for (const auto& [name, a] : mx::load_safetensors(path.string()).first) {
      likes.emplace(name, mx::zeros(a.shape(), a.dtype()));
    }
    SlabReader reader(path.string(), direct, 268435456);
    const std::vector<ExpertTensorSpec> specs = expert_tensor_specs(path.string(), names_);
    EXPECT_EQ(specs.size(), names_.size());
    std::vector<uint8_t> all;
    for (const ExpertTensorSpec& s : specs) {
      const mx::array& like = likes.at(s.name);
      EXPECT_EQ(s.nbytes, like.nbytes()) << s.name;
      for (int e = 0; e < like.shape(0); ++e) {
        const std::vector<uint8_t> b = bytes_of(pread_rows(reader, s.offset, like, e, 1));
        all.insert(all.end(), b.begin(), b.end());
      }
    }
    return all;
  }

  static testkit::TempDir* dir_;
  static fs::path shard_;
  static std::string why_;
  std::vector<std::string> names_;
};

testkit::TempDir* ExpertShard::dir_ = nullptr;
fs::path ExpertShard::shard_;
std::string ExpertShard::why_;

TEST_F(ExpertShard, EveryExpertEqualsTheFrameworksSliceAndTheNumpyReader) {
  const mx::SafetensorsLoad loaded = mx::load_safetensors(shard_.string());
  const std::vector<ExpertTensorSpec> specs = expert_tensor_specs(shard_.string(), names_);
  ASSERT_EQ(specs.size(), names_.size());
  SlabReader reader(shard_.string(), false, 268435456);
  std::vector<uint8_t> ours;
  for (const ExpertTensorSpec& s : specs) {
    const mx::array& stack = loaded.first.at(s.name);
    ASSERT_EQ(stack.shape(0), 16) << s.name;
    for (int e = 0; e < 16; ++e) {
      const mx::array rows = pread_rows(reader, s.offset, stack, e, 1);
      mx::Shape want_shape = stack.shape();
      want_shape[0] = 1;
      EXPECT_EQ(rows.shape(), want_shape);
      EXPECT_EQ(rows.dtype(), stack.dtype());
      const std::vector<uint8_t> got = bytes_of(rows);
      EXPECT_EQ(got, bytes_of(mx::leading_slice(stack, e))) << s.name << " expert " << e;
      ours.insert(ours.end(), got.begin(), got.end());
    }
  }
  const fs::path out = dir_->path() / "numpy-rows.bin";
  std::string cmd = "/usr/bin/python3 '" +
                    (testkit::source_dir() / "win-tarvo-server/stream/moe/testdata/expert_rows.py")
                        .string() +
                    "' '" + shard_.string() + "' '" + out.string() + "'";
  for (const std::string& n : names_) cmd += " '" + n + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  const std::vector<uint8_t> numpy((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
  ASSERT_EQ(numpy.size(), ours.size());
  EXPECT_TRUE(numpy == ours) << "the rows differ from the numpy reader's";
}

// Pages of `path` in the page cache as fincore counts them; -1 when fincore gives no number.
long cached_pages(const fs::path& path) {
  const std::string out = run("fincore -n -r -o PAGES '" + path.string() + "' 2>/dev/null");
  char* end = nullptr;
  const long n = std::strtol(out.c_str(), &end, 10);
  return end == out.c_str() ? -1 : n;
}

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A copy of the shard on a file system where fincore sees pages come and go, or empty.
fs::path copy_where_residency_shows(const fs::path& shard, std::vector<fs::path>& made) {
  std::vector<fs::path> roots = {shard.parent_path(), "/var/tmp"};
  if (const char* b = std::getenv("QETA_BINARY_DIR")) roots.emplace_back(b);
  for (const fs::path& root : roots) {
    std::error_code ec;
    const fs::path copy = root / ("slab-residency-" + std::to_string(::getpid()));
    fs::copy_file(shard, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) continue;
    made.push_back(copy);
    sync_file(copy);
    run("cat '" + copy.string() + "' >/dev/null");
    const long loaded = cached_pages(copy);
    const int fd = os::open_read(copy);
    os::set_uncached(fd);
    os::close_fd(fd);
    if (loaded > 0 && cached_pages(copy) == 0) return copy;
  }
  return {};
}

TEST_F(ExpertShard, TheDirectFlagLeavesNoPagesCachedWithoutItTheyStay) {
  if (std::system("fincore --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "fincore not found";
  std::vector<fs::path> made;
  const fs::path copy = copy_where_residency_shows(shard_, made);
  struct Cleanup {
    std::vector<fs::path>& paths;
    ~Cleanup() {
      std::error_code ec;
      for (const fs::path& p : paths) fs::remove(p, ec);
    }
  } cleanup{made};
  if (copy.empty()) {
    GTEST_SKIP() << "fincore cannot tell page-cache residency on the file systems tried (the "
                    "test's temporary directory, /var/tmp, the build tree)";
  }
  const long pages = static_cast<long>((fs::file_size(copy) + 4095) / 4096);
  std::string header;
  uint64_t payload = 0;
  ASSERT_TRUE(slab_read_header(copy.string(), header, payload));
  const long payload_pages = static_cast<long>((fs::file_size(copy) - payload) / 4096);

  // Plain reads leave the expert bytes cached.
  const std::vector<uint8_t> plain = read_all(copy, false);
  const long after_plain = cached_pages(copy);
  EXPECT_GE(after_plain, payload_pages) << "of " << pages << " pages";

  // A direct reader drops the file's pages when it opens and each span's after reading it.
  const std::vector<uint8_t> direct = read_all(copy, true);
  EXPECT_EQ(cached_pages(copy), 0) << "of " << pages << " pages";
  EXPECT_TRUE(direct == plain);
  std::printf("[ fincore ] %s: %ld pages, %ld cached after plain reads, 0 after direct reads\n",
              copy.parent_path().c_str(), pages, after_plain);
}

}  // namespace
}  // namespace quon
