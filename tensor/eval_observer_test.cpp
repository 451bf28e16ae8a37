// The profiling hooks: the evaluation observer sees every node that runs, once, by name, with
// the outputs it produced; the section observer sees the pool's sections; neither changes
// results, and removing them restores the plain path.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

class Recorder : public EvalObserver {
 public:
  void node(const char* name, const std::vector<array>& inputs, const std::vector<array>& outputs,
            int64_t kernel_ns) override {
    names.push_back(name);
    inputs_seen += inputs.size();
    for (const array& o : outputs) evaluated_outputs += o.status() == array::Status::evaluated;
    negative += kernel_ns < 0;
  }
  void evaluated(int64_t walk_ns, int64_t total_ns, size_t nodes) override {
    ++evals;
    run_nodes += nodes;
    negative += walk_ns < 0 || total_ns < walk_ns;
  }
  std::vector<std::string> names;
  size_t inputs_seen = 0, evaluated_outputs = 0, run_nodes = 0;
  int evals = 0, negative = 0;
};

struct Uninstall {
  ~Uninstall() {
    set_eval_observer(nullptr);
    set_section_observer(nullptr);
    detail::set_thread_count(0);
  }
};

array chain() {
  array x = arange(0.0, 4096.0, 1.0, float32);
  return sum(multiply(add(x, array(1.0f)), x));
}

TEST(EvalObserverTest, SeesEveryNodeOnceWithItsOutputsAndLeavesResultsAlone) {
  Uninstall guard;
  const float plain = chain().item<float>();
  Recorder rec;
  ASSERT_EQ(set_eval_observer(&rec), nullptr);
  array y = chain();
  eval(y);
  EXPECT_EQ(y.item<float>(), plain);
  EXPECT_EQ(set_eval_observer(nullptr), &rec);
  std::map<std::string, int> count;
  for (const std::string& n : rec.names) ++count[n];
  // arange, the scalar, add, multiply, sum: each ran once; nothing else did.
  EXPECT_EQ(rec.names.size(), rec.run_nodes);
  EXPECT_EQ(rec.evaluated_outputs, rec.names.size());
  EXPECT_EQ(count["Add"], 1);
  EXPECT_EQ(count["Multiply"], 1);
  EXPECT_EQ(count["Reduce"], 1);
  EXPECT_EQ(rec.evals, 1);
  EXPECT_EQ(rec.negative, 0);

  // Removed: a further evaluation reports nothing.
  const size_t before = rec.names.size();
  eval(chain());
  EXPECT_EQ(rec.names.size(), before);
}

TEST(EvalObserverTest, EagerSingleNodeEvaluationIsReportedToo) {
  Uninstall guard;
  array x = arange(0.0, 8.0, 1.0, float32);
  x.eval();
  Recorder rec;
  set_eval_observer(&rec);
  array y = add(x, x);
  y.eval();  // every input ready: the node runs without a graph walk
  set_eval_observer(nullptr);
  ASSERT_EQ(rec.names.size(), 1u);
  EXPECT_EQ(rec.names[0], "Add");
  EXPECT_EQ(rec.evals, 1);
}

std::vector<SectionTimes> g_sections;
void record_section(const SectionTimes& t) { g_sections.push_back(t); }

TEST(SectionObserverTest, ReportsChunksWithinTheSectionsWallTime) {
  Uninstall guard;
  detail::set_thread_count(4);
  g_sections.clear();
  ASSERT_EQ(set_section_observer(&record_section), nullptr);
  std::vector<int> out(1000, 0);
  parallel_for(out.size(), 10, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = static_cast<int>(i);
  });
  parallel_for(3, 10, [&](size_t, size_t) {});  // one chunk: runs inline, not a section
  EXPECT_EQ(set_section_observer(nullptr), &record_section);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<int>(i));
  ASSERT_EQ(g_sections.size(), 1u);
  const SectionTimes& t = g_sections[0];
  EXPECT_EQ(t.chunks, 4);
  EXPECT_GE(t.longest_chunk_ns, 0);
  EXPECT_LE(t.longest_chunk_ns, t.wall_ns);
  EXPECT_LE(t.longest_chunk_ns, t.chunk_ns_sum);
  EXPECT_LE(t.chunk_ns_sum, 4 * t.wall_ns);

  // Removed: later sections report nothing.
  parallel_for(out.size(), 10, [&](size_t, size_t) {});
  EXPECT_EQ(g_sections.size(), 1u);
}

}  // namespace
}  // namespace tensor
