// HOPE and REAP statistics: the worked example byte for byte, files that a reader polling the
// path only ever sees whole, the error texts and what each leaves on disk, and what forwards
// record: nothing written by a forward cut short, REAP checked before HOPE, and tables that
// start over when another checkpoint is loaded but keep counting across a reload of the same.
// The paths are read once per process, so the recording cases run as children.
#include "win-tarvo-server/arch/qwen35moe/calib_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "win-tarvo-server/arch/qwen35moe/forward.h"
#include "win-tarvo-server/arch/qwen35moe/testdata/moe_test_util.h"
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen35moe {
namespace {

using namespace test;  // NOLINT: the shared test helpers

bool child() { return std::getenv("QETA_TEST_MOE_CHILD") != nullptr; }

const std::vector<int> kIds = {11, 200, 37, 383, 0};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// REAP lines per layer: the sum of their counts.
std::map<int, unsigned long long> reap_counts(const std::string& text) {
  std::map<int, unsigned long long> out;
  for (const std::string& line : lines_of(text)) {
    int layer = 0, expert = 0;
    unsigned long long count = 0;
    double score = 0;
    if (std::sscanf(line.c_str(), "%d %d %llu %lf", &layer, &expert, &count, &score) == 4) {
      out[layer] += count;
    }
  }
  return out;
}

std::string stats_child(const std::string& test, const std::vector<std::string>& env,
                        const std::string& tag, ChildRun* run = nullptr) {
  const ChildRun r = run_child("Qwen35MoeStatsChild." + test, env, tag);
  if (run != nullptr) *run = r;
  if (r.status != 0) return "child failed: " + r.out + r.err;
  return "";
}

fs::path dir_of(const std::string& tag) { return work_root() / tag; }

class Qwen35MoeStats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_numpy()) GTEST_SKIP() << "/usr/bin/python3 with numpy not found";
  }
};

// One token at layer 5 of 6: slot 0 expert 4 (weight 0.75, norm 2), slot 1 expert 1 (0.25, 4).
TEST_F(Qwen35MoeStats, TheWorkedExampleByteForByte) {
  ASSERT_EQ(stats_child("WorkedExample", {"QETA_HOPE_STATS=hope.txt", "QETA_REAP_STATS=reap.txt"},
                        "worked"),
            "");
  const fs::path d = dir_of("worked");
  EXPECT_EQ(testkit::read_file(d / "hope.txt"),
            "E 5 0 0 0\nE 5 1 4 16\nE 5 2 0 0\nE 5 3 0 0\nE 5 4 2 4\nE 5 5 0 0\nE 5 6 0 0\n"
            "E 5 7 0 0\nP 5 1 1 1 1\nP 5 1 4 1 1.5\nP 5 4 4 1 2.25\n");
  EXPECT_EQ(testkit::read_file(d / "reap.txt"), "5 1 1 1.000000\n5 4 1 1.500000\n");
  EXPECT_FALSE(fs::exists(d / "hope.txt.tmp"));
  EXPECT_FALSE(fs::exists(d / "reap.txt.tmp"));
}

// A child rewrites both files a few hundred times, each larger than the last; every read of
// the paths meanwhile finds a whole file.
TEST_F(Qwen35MoeStats, APollingReaderNeverSeesAPartialFile) {
  const fs::path d = dir_of("polling");
  fs::create_directories(d);
  auto run = std::async(std::launch::async, [] {
    return stats_child("Rewrites", {"QETA_HOPE_STATS=hope.txt", "QETA_REAP_STATS=reap.txt"},
                       "polling");
  });
  int reads = 0;
  std::string bad;
  while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    for (const char* name : {"hope.txt", "reap.txt"}) {
      std::error_code ec;
      if (!fs::exists(d / name, ec)) continue;
      const std::string text = testkit::read_file(d / name);
      if (text.empty()) continue;  // the path was between two versions when opened
      ++reads;
      const std::vector<std::string> lines = lines_of(text);
      const bool whole =
          text.back() == '\n' && (std::string(name) == "reap.txt"
                                      ? lines.size() == 64 && lines.back().rfind("0 63 ", 0) == 0
                                      : lines.size() > 64 && lines[63].rfind("E 0 63 ", 0) == 0 &&
                                            lines.back().rfind("P 0 ", 0) == 0);
      if (!whole && bad.empty()) bad = std::string(name) + ":\n" + text;
    }
  }
  ASSERT_EQ(run.get(), "");
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, "");
}

// The errors of writing and what each leaves: the old file always, the temporary file when it
// was written.
TEST_F(Qwen35MoeStats, WriteErrorsKeepTheOldFile) {
  const fs::path d = dir_of("errors");
  fs::create_directories(d);
  HopeTable hope;
  hope[0].expert_count = 1;
  hope[0].pair_sum = {1};
  hope[0].pair_count = {1};
  hope[0].norm_sum = {1};
  hope[0].norm_sq_sum = {1};
  ReapTable reap;
  reap[{0, 0}] = ReapAcc{1, 1};
  // A temporary name that cannot be opened for writing (a directory there), even for root.
  for (const char* name : {"hope.txt", "reap.txt"}) {
    testkit::write_file(d / name, "old\n");
    fs::create_directories(d / (std::string(name) + ".tmp"));
  }
  EXPECT_EQ(error_of([&] { flush_hope_stats((d / "hope.txt").string(), hope); }),
            "cannot open HOPE calibration output");
  EXPECT_EQ(error_of([&] { flush_reap_stats((d / "reap.txt").string(), reap); }),
            "cannot open REAP calibration output");
  EXPECT_EQ(testkit::read_file(d / "hope.txt"), "old\n");
  EXPECT_EQ(testkit::read_file(d / "reap.txt"), "old\n");
  EXPECT_EQ(error_of([&] { flush_hope_stats((d / "missing/hope.txt").string(), hope); }),
            "cannot open HOPE calibration output");
  EXPECT_EQ(error_of([&] { flush_reap_stats((d / "missing/reap.txt").string(), reap); }),
            "cannot open REAP calibration output");
  // A path that a file cannot replace: the rename fails, the temporary file stays.
  fs::create_directories(d / "busy-hope/inside");
  fs::create_directories(d / "busy-reap/inside");
  EXPECT_EQ(error_of([&] { flush_hope_stats((d / "busy-hope").string(), hope); }),
            "cannot publish HOPE output");
  EXPECT_EQ(error_of([&] { flush_reap_stats((d / "busy-reap").string(), reap); }),
            "cannot publish REAP calibration output");
  EXPECT_EQ(testkit::read_file(d / "busy-hope.tmp"), "E 0 0 1 1\nP 0 0 0 1 1\n");
  EXPECT_EQ(testkit::read_file(d / "busy-reap.tmp"), "0 0 1 1.000000\n");
}

// A forward that stops before the last layer records but writes nothing; the complete forwards
// after it write files that describe the model: every layer with its eight experts, as many
// REAP observations per layer as token slots.
TEST_F(Qwen35MoeStats, OnlyACompleteForwardWritesAndFilesDescribeTheModel) {
  model("moe_f32");
  ChildRun r;
  ASSERT_EQ(stats_child("DraftThenWhole", {"QETA_HOPE_STATS=hope.txt", "QETA_REAP_STATS=reap.txt"},
                        "draft", &r),
            "");
  EXPECT_NE(r.out.find("AFTER-DRAFT none"), std::string::npos) << r.out;
  const fs::path d = dir_of("draft");
  const std::map<int, unsigned long long> counts = reap_counts(testkit::read_file(d / "reap.txt"));
  // Layers 0 and 1 saw the draft's 5 tokens too; then two whole forwards of 5 and 1 tokens.
  EXPECT_EQ(counts, (std::map<int, unsigned long long>{{0, 22}, {1, 22}, {2, 12}, {3, 12}}));
  int expert_lines = 0;
  for (const std::string& line : lines_of(testkit::read_file(d / "hope.txt"))) {
    expert_lines += line.rfind("E ", 0) == 0;
  }
  EXPECT_EQ(expert_lines, kLayers * kExperts);
}

// A NaN router weight: REAP is checked first, HOPE alone gives its own error.
TEST_F(Qwen35MoeStats, ANaNWeightFailsREAPFirst) {
  model("moe_f32");
  ChildRun r;
  ASSERT_EQ(stats_child("NaNRouter", {"QETA_HOPE_STATS=hope.txt", "QETA_REAP_STATS=reap.txt"},
                        "nan-both", &r),
            "");
  EXPECT_NE(r.out.find("ERROR invalid REAP observation"), std::string::npos) << r.out;
  ASSERT_EQ(stats_child("NaNRouter", {"QETA_HOPE_STATS=hope.txt"}, "nan-hope", &r), "");
  EXPECT_NE(r.out.find("ERROR invalid HOPE observation"), std::string::npos) << r.out;
}

// After a load of another checkpoint the files describe it alone; a reload of the same one
// keeps counting.
TEST_F(Qwen35MoeStats, AnotherCheckpointStartsTheTablesOver) {
  model("moe_f32");
  model("moe_nobias");
  ASSERT_EQ(
      stats_child("Reloads", {"QETA_HOPE_STATS=hope.txt", "QETA_REAP_STATS=reap.txt"}, "reloads"),
      "");
  const fs::path d = dir_of("reloads");
  const auto ten = std::map<int, unsigned long long>{{0, 10}, {1, 10}, {2, 10}, {3, 10}};
  const auto twenty = std::map<int, unsigned long long>{{0, 20}, {1, 20}, {2, 20}, {3, 20}};
  EXPECT_EQ(reap_counts(testkit::read_file(d / "reap-first.txt")), ten);
  EXPECT_EQ(reap_counts(testkit::read_file(d / "reap-other.txt")), ten);
  EXPECT_EQ(reap_counts(testkit::read_file(d / "reap.txt")), twenty);
  // The other checkpoint's table equals a process that only ever ran it.
  ASSERT_EQ(stats_child("OnlyNoBias", {"QETA_HOPE_STATS=hope.txt", "QETA_REAP_STATS=reap.txt"},
                        "only-nobias"),
            "");
  EXPECT_EQ(testkit::read_file(d / "reap-other.txt"),
            testkit::read_file(dir_of("only-nobias") / "reap.txt"));
  EXPECT_EQ(testkit::read_file(d / "hope-other.txt"),
            testkit::read_file(dir_of("only-nobias") / "hope.txt"));
}

// The numbers of each line of a statistics file.
std::vector<std::vector<double>> numbers_of(const std::string& text) {
  std::vector<std::vector<double>> out;
  for (const std::string& line : lines_of(text)) {
    std::istringstream in(line[0] == 'E' || line[0] == 'P' ? line.substr(2) : line);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    out.push_back(v);
  }
  return out;
}

std::string close_files(const std::string& a, const std::string& b) {
  const auto x = numbers_of(a), y = numbers_of(b);
  if (x.size() != y.size()) return "line counts differ:\n" + a + "---\n" + b;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].size() != y[i].size()) return "line " + std::to_string(i);
    for (size_t j = 0; j < x[i].size(); ++j) {
      if (std::fabs(x[i][j] - y[i][j]) > 1e-4 * std::max(1.0, std::fabs(y[i][j]))) {
        return "line " + std::to_string(i) + ":\n" + a + "---\n" + b;
      }
    }
  }
  return "";
}

// A 32-token prefill runs its 64 (token, slot) pairs sorted by expert, yet the statistics get
// them in (token, slot) order: the files equal, up to rounding, those of the same tokens run
// one a call, which never sorts.
TEST_F(Qwen35MoeStats, SortedPairsReachTheStatisticsInTokenOrder) {
  model("moe_f32");
  const std::vector<std::string> env = {"QETA_HOPE_STATS=hope.txt", "QETA_REAP_STATS=reap.txt"};
  ASSERT_EQ(stats_child("Prefill32", env, "sorted"), "");
  ASSERT_EQ(stats_child("Prefill32", {env[0], env[1], "QETA_TEST_ONE_A_CALL=1"}, "one-a-call"), "");
  for (const char* name : {"hope.txt", "reap.txt"}) {
    EXPECT_EQ(close_files(testkit::read_file(dir_of("sorted") / name),
                          testkit::read_file(dir_of("one-a-call") / name)),
              "")
        << name;
  }
}

// --- child-only tests -------------------------------------------------------------------

class Qwen35MoeStatsChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!child()) GTEST_SKIP() << "run as a child of the statistics tests";
    arch_active_seq() = 0;
    arch_draft_exit_layer() = -1;
  }
};

mx::array run_cold(const Model& m, const std::vector<int>& ids) {
  arch_reset_flag() = true;
  mx::array out = forward(tokens(ids), m.weights, m.config);
  out.eval();
  return out;
}

TEST_F(Qwen35MoeStatsChild, WorkedExample) {
  const mx::array ids = mx::array(std::vector<uint32_t>{4, 1}, {1, 2}, mx::uint32);
  const mx::array w = mx::array(std::vector<float>{0.75f, 0.25f}, {1, 2}, mx::float32);
  const mx::array y = mx::array(std::vector<float>{2, 4}, {1, 2, 1}, mx::float32);
  reap_record(5, 6, ids, w, y);
  hope_record(5, 6, 8, ids, w, y);
}

TEST_F(Qwen35MoeStatsChild, Rewrites) {
  constexpr int E = 64, k = 8, N = 4;
  uint32_t seed = 1;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint32_t> ids;
    std::vector<float> w, y;
    for (int t = 0; t < N; ++t) {
      for (int j = 0; j < k; ++j) {
        seed = seed * 1664525u + 1013904223u;
        ids.push_back((seed >> 8) % E);
        w.push_back(0.125f);
        y.push_back(1.0f + static_cast<float>(j));
      }
    }
    // Every expert shows up in the first round, so that each REAP file has all 64 lines.
    if (round == 0) {
      for (int i = 0; i < N * k; ++i) ids[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
    }
    const mx::array I(ids.data(), {N, k}, mx::uint32);
    const mx::array W(w.data(), {N, k}, mx::float32);
    const mx::array Y(y.data(), {N, k, 1}, mx::float32);
    if (round == 0) {
      const std::vector<uint32_t> rest = [] {
        std::vector<uint32_t> v;
        for (uint32_t i = 32; i < 64; ++i) v.push_back(i);
        return v;
      }();
      const mx::array I2(rest.data(), {N, k}, mx::uint32);
      reap_record(0, 2, I2, W, Y);  // not the last layer: recorded, not written
      hope_record(0, 2, E, I2, W, Y);
    }
    reap_record(0, 1, I, W, Y);
    hope_record(0, 1, E, I, W, Y);
  }
}

TEST_F(Qwen35MoeStatsChild, DraftThenWhole) {
  const Model& m = model("moe_f32");
  set_loaded_model_dir(m.dir.string());
  arch_reset_flag() = true;
  arch_draft_exit_layer() = 2;
  forward(tokens(kIds), m.weights, m.config).eval();
  std::printf("AFTER-DRAFT %s\n",
              fs::exists("hope.txt") || fs::exists("reap.txt") ? "written" : "none");
  run_cold(m, kIds);
  forward(tokens({7}), m.weights, m.config).eval();
}

TEST_F(Qwen35MoeStatsChild, NaNRouter) {
  const Model& m = model("moe_f32");
  set_loaded_model_dir(m.dir.string());
  WeightMap w = m.weights;
  const std::string gate = "language_model.model.layers.0.mlp.gate.weight";
  w.insert_or_assign(gate, mx::full(w.at(gate).shape(), NAN, mx::float32));
  arch_reset_flag() = true;
  std::printf("ERROR %s\n", error_of([&] { forward(tokens(kIds), w, m.config).eval(); }).c_str());
}

TEST_F(Qwen35MoeStatsChild, Reloads) {
  const Model& first = model("moe_f32");
  const Model& other = model("moe_nobias");
  set_loaded_model_dir(first.dir.string());
  calib_stats_model_loaded();
  run_cold(first, kIds);
  fs::copy_file("reap.txt", "reap-first.txt");
  set_loaded_model_dir(other.dir.string());
  calib_stats_model_loaded();
  run_cold(other, kIds);
  fs::copy_file("reap.txt", "reap-other.txt");
  fs::copy_file("hope.txt", "hope-other.txt");
  calib_stats_model_loaded();  // the same checkpoint again
  run_cold(other, kIds);
}

TEST_F(Qwen35MoeStatsChild, Prefill32) {
  const Model& m = model("moe_f32");
  set_loaded_model_dir(m.dir.string());
  std::vector<int> ids;
  for (int i = 0; i < 32; ++i) ids.push_back((i * 37 + 11) % kVocab);
  arch_reset_flag() = true;
  if (std::getenv("QETA_TEST_ONE_A_CALL") == nullptr) {
    forward(tokens(ids), m.weights, m.config).eval();
    return;
  }
  for (int id : ids) forward(tokens({id}), m.weights, m.config).eval();
}

TEST_F(Qwen35MoeStatsChild, OnlyNoBias) {
  const Model& m = model("moe_nobias");
  set_loaded_model_dir(m.dir.string());
  run_cold(m, kIds);
}

}  // namespace
}  // namespace quon::qwen35moe
