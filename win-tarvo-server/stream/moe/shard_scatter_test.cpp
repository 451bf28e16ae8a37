// Shards spread over storage roots with real files and symbolic links: the listing rules, round
// robin, a second run, a copy killed midway, and the three failure texts.
#include "win-tarvo-server/stream/moe/shard_scatter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/temp_home.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& body) {
  std::ofstream(p, std::ios::binary) << body;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

class ShardScatter : public ::testing::Test {
 protected:
  testkit::TempDir tmp_{"scatter"};
  fs::path model_ = tmp_.path() / "model";
  fs::path a_ = tmp_.path() / "a";
  fs::path b_ = tmp_.path() / "b";
  void SetUp() override { fs::create_directories(model_); }
  std::vector<std::string> roots() const { return {a_.string(), b_.string()}; }
};

TEST_F(ShardScatter, ListingKeepsRegularSafetensorsFilesOnly) {
  for (const char* name : {"s0.safetensors", "S1.SAFETENSORS", "s2.safetensors.bak", "t.json",
                           "x.Safetensors"}) {
    write(model_ / name, name);
  }
  fs::create_directory(model_ / "d.safetensors");
  write(tmp_.path() / "elsewhere", "linked");
  fs::create_symlink(tmp_.path() / "elsewhere", model_ / "l.safetensors");
  std::vector<std::string> got;
  for (const fs::path& p : list_safetensor_shards(model_.string())) {
    EXPECT_EQ(p.parent_path(), model_);
    got.push_back(p.filename().string());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"l.safetensors", "s0.safetensors"}));
  EXPECT_TRUE(list_safetensor_shards((tmp_.path() / "absent").string()).empty());
}

// The first entry whose type cannot be read, here a dangling link, ends the listing.
TEST_F(ShardScatter, ADanglingLinkEndsTheListing) {
  for (int i = 0; i < 8; ++i) write(model_ / ("s" + std::to_string(i) + ".safetensors"), "x");
  fs::create_symlink(tmp_.path() / "gone", model_ / "dangling.safetensors");
  std::vector<fs::path> before;
  for (const auto& e : fs::directory_iterator(model_)) {
    if (e.path().filename() == "dangling.safetensors") break;
    before.push_back(e.path());
  }
  EXPECT_EQ(list_safetensor_shards(model_.string()), before);
}

TEST_F(ShardScatter, RoundRobinLinksAndASecondRunChangesNothing) {
  for (int i = 0; i < 3; ++i) {
    write(model_ / ("s" + std::to_string(i) + ".safetensors"), std::string(100 + i, 'a' + i));
  }
  write(model_ / "config.json", "{}");
  const std::vector<fs::path> order = list_safetensor_shards(model_.string());
  ASSERT_EQ(order.size(), 3u);
  scatter_layer_shards(model_.string(), roots());
  // Listing positions 0 and 2 land on the first root, 1 on the second.
  const fs::path where[] = {a_, b_, a_};
  for (size_t i = 0; i < 3; ++i) {
    const fs::path dst = where[i] / order[i].filename();
    EXPECT_TRUE(fs::is_symlink(order[i])) << order[i];
    EXPECT_EQ(fs::read_symlink(order[i]), dst);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst)));
    const int n = order[i].filename().string()[1] - '0';
    EXPECT_EQ(slurp(order[i]), std::string(100 + n, 'a' + n));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(a_), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(b_), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(model_ / "config.json"));

  const auto stamp = [&] {
    std::vector<std::string> s;
    for (const fs::path& dir : {model_, a_, b_}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        s.push_back(e.path().string() + " " + std::to_string(e.is_symlink()) + " " +
                    std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) +
                    " " + (e.is_symlink() ? fs::read_symlink(e.path()).string() : ""));
      }
    }
    std::sort(s.begin(), s.end());
    return s;
  };
  const std::vector<std::string> first = stamp();
  scatter_layer_shards(model_.string(), roots());
  EXPECT_EQ(stamp(), first);
  // No roots: nothing is touched.
  scatter_layer_shards(model_.string(), {});
  EXPECT_EQ(stamp(), first);
}

TEST_F(ShardScatter, AShardThatIsALinkIsCopiedAndTheLinkKept) {
  write(tmp_.path() / "real", "weights");
  fs::create_symlink(tmp_.path() / "real", model_ / "s0.safetensors");
  scatter_layer_shards(model_.string(), {a_.string()});
  EXPECT_EQ(fs::read_symlink(model_ / "s0.safetensors"), tmp_.path() / "real");
  EXPECT_EQ(slurp(a_ / "s0.safetensors"), "weights");
}

TEST_F(ShardScatter, FailureTexts) {
  write(model_ / "s0.safetensors", "abc");
  // A root under a regular file cannot be created: the copy fails.
  write(tmp_.path() / "file", "");
  const fs::path bad = tmp_.path() / "file" / "root";
  const std::string copy = failure([&] { scatter_layer_shards(model_.string(), {bad.string()}); });
  EXPECT_EQ(copy.rfind("scatter copy failed: " + (bad / "s0.safetensors").string() + ": ", 0), 0u)
      << copy;
  EXPECT_GT(copy.size(), ("scatter copy failed: " + (bad / "s0.safetensors").string() + ": ").size());
  EXPECT_EQ(slurp(model_ / "s0.safetensors"), "abc");

  // A path that cannot be removed (a directory with something in it).
  fs::create_directories(tmp_.path() / "full" / "x");
  write(a_ / "t", "");
  EXPECT_EQ(failure([&] { replace_with_symlink(tmp_.path() / "full", a_ / "t"); }),
            "scatter unlink failed: " + (tmp_.path() / "full").string());
  // A link where the parent directory is missing.
  const fs::path orphan = tmp_.path() / "none" / "s.safetensors";
  const std::string link = failure([&] { replace_with_symlink(orphan, a_ / "t"); });
  EXPECT_EQ(link.rfind("scatter symlink failed: " + orphan.string() + ": ", 0), 0u) << link;
  // Equal paths are left alone.
  replace_with_symlink(model_ / "s0.safetensors", model_ / "s0.safetensors");
  copy_shard_file(model_ / "s0.safetensors", model_ / "s0.safetensors");
  EXPECT_EQ(slurp(model_ / "s0.safetensors"), "abc");
}

// A destination shorter than its shard is never linked in place of the shard.
TEST_F(ShardScatter, AShortDestinationKeepsTheShard) {
  write(model_ / "s0.safetensors", std::string(4096, 'w'));
  fs::create_directories(a_);
  write(a_ / "s0.safetensors", std::string(100, 'w'));
  const std::string why = failure([&] { scatter_layer_shards(model_.string(), {a_.string()}); });
  EXPECT_EQ(why.rfind("scatter copy failed: " + (a_ / "s0.safetensors").string() + ": ", 0), 0u)
      << why;
  EXPECT_FALSE(fs::is_symlink(model_ / "s0.safetensors"));
  EXPECT_EQ(slurp(model_ / "s0.safetensors"), std::string(4096, 'w'));
}

// A copy killed midway leaves no file under the destination's name; the next run copies whole.
TEST_F(ShardScatter, ACopyKilledMidwayIsRedone) {
  std::string body(64 << 20, '\0');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
  write(model_ / "s0.safetensors", body);
  fs::create_directories(a_);
  const fs::path dst = a_ / "s0.safetensors";
  fs::path part = dst;
  part += ".part";
  bool killed_midway = false;
  for (int attempt = 0; attempt < 5 && !killed_midway; ++attempt) {
    fs::remove(dst);
    fs::remove(part);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        scatter_layer_shards(model_.string(), {a_.string()});
      } catch (...) {
        _exit(2);
      }
      _exit(0);
    }
    std::error_code ec;
    while (!fs::exists(part, ec) && !fs::exists(dst, ec) && waitpid(pid, nullptr, WNOHANG) == 0) {
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    killed_midway = WIFSIGNALED(status) && !fs::exists(dst);
    if (!killed_midway && fs::is_symlink(model_ / "s0.safetensors")) {
      // The copy won the race: undo it and try again.
      fs::remove(model_ / "s0.safetensors");
      fs::rename(dst, model_ / "s0.safetensors");
    }
  }
  ASSERT_TRUE(killed_midway) << "every copy finished before the kill";
  EXPECT_FALSE(fs::is_symlink(model_ / "s0.safetensors"));
  EXPECT_EQ(fs::file_size(model_ / "s0.safetensors"), body.size());
  // A partial temporary file as the kill left it (written out here in case the kill came
  // before any byte was copied).
  write(part, body.substr(0, 1 << 20));
  scatter_layer_shards(model_.string(), {a_.string()});
  EXPECT_TRUE(fs::is_symlink(model_ / "s0.safetensors"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(slurp(model_ / "s0.safetensors"), body);
}

}  // namespace
}  // namespace quon
