// Where the time of a forward step goes, by kind of op: the framework's evaluation observer
// times every node's kernel and the pool reports each parallel section, and the step's wall
// time gives what lies outside the kernels (graph building, ordering, per-node bookkeeping).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tensor/transforms.h"

namespace bench {

class OpProfile : public tensor::EvalObserver {
 public:
  // Installs the observers and clears the totals; uninstall() removes them.
  void install();
  void uninstall();
  ~OpProfile() override;

  // Nodes evaluated while sampling are counted as sampling, whatever their kind.
  void set_sampling(bool on) { sampling_ = on; }
  // Wall time of the forward steps (building and evaluating) and of the sampling steps.
  void add_forward_wall(int64_t ns) { forward_wall_ns_ += ns; }
  void add_sampling_wall(int64_t ns) { sampling_wall_ns_ += ns; }

  // A table of milliseconds per step and shares of the steps' wall time.
  void print(std::FILE* out, const std::string& title, int steps) const;

  void node(const char* name, const std::vector<tensor::array>& inputs,
            const std::vector<tensor::array>& outputs, int64_t kernel_ns) override;
  void evaluated(int64_t walk_ns, int64_t total_ns, size_t nodes) override;

 private:
  struct Row {
    int64_t ns = 0;
    int64_t calls = 0;
  };
  std::map<std::string, Row> kinds_;
  std::map<std::string, Row> names_;
  bool sampling_ = false;
  bool installed_ = false;
  int64_t forward_wall_ns_ = 0, sampling_wall_ns_ = 0;
  int64_t eval_ns_ = 0, walk_ns_ = 0, kernel_ns_ = 0, nodes_ = 0;
  int64_t sampling_eval_ns_ = 0;
};

}  // namespace bench
