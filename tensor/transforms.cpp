// Topological evaluation of the graph.
#include "tensor/transforms.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "tensor/detail/graph.h"
#include "tensor/primitive.h"

namespace tensor {

namespace {

using detail::ArrayDesc;
using detail::EvalAccess;
using detail::Node;

// Recursive, so that code running inside an evaluation, such as a kernel or an observer, can
// evaluate again on the same thread without deadlocking.
std::recursive_mutex& eval_mutex() {
  static std::recursive_mutex m;
  return m;
}

uint64_t g_epoch = 0;  // guarded by eval_mutex
std::atomic<EvalObserver*> g_observer{nullptr};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::atomic<bool> g_compile_enabled{true};

// An array without a node has nothing to run, so the graph walk stops there just as it does at an
// evaluated one.
bool pending(const array& a) {
  const ArrayDesc& d = EvalAccess::desc(a);
  return d.status != array::Status::evaluated && d.node != nullptr;
}

// Post-order walk from the outputs; each pending node appears once, after its inputs.
std::vector<std::shared_ptr<Node>> build_tape(const std::vector<array>& outputs) {
  // A fresh epoch makes the marks of all earlier walks stale at once, so no pass is needed to
  // clear them.
  uint64_t mark = ++g_epoch;
  std::vector<std::shared_ptr<Node>> tape;
  // Each entry pairs a node with the index of its next input to visit. An explicit stack keeps a
  // long chain of operations from exhausting the call stack.
  std::vector<std::pair<std::shared_ptr<Node>, size_t>> stack;
  auto visit = [&](const array& a) {
    if (!pending(a)) return;
    const std::shared_ptr<Node>& n = EvalAccess::desc(a).node;
    if (n->mark == mark) return;
    // Marked when pushed, not when finished, so a node reached by two paths is queued once. If a
    // and b both use x and c uses a and b, the tape is x, a, b, c.
    n->mark = mark;
    stack.emplace_back(n, 0);
  };
  for (auto& out : outputs) {
    visit(out);
    while (!stack.empty()) {
      auto& [n, i] = stack.back();
      if (i < n->inputs.size()) {
        visit(n->inputs[i++]);  // may grow the stack: the references above are not used after
        continue;
      }
      tape.push_back(std::move(n));
      stack.pop_back();
    }
  }
  return tape;
}

// Takes the tape's own pointer by reference, so that the reset at the end drops the tape's hold on
// the node as soon as it has run.
void run_node(std::shared_ptr<Node>& node, EvalObserver* observer) {
  std::vector<array> outs;
  outs.reserve(node->outputs.size());
  for (size_t i = 0; i < node->outputs.size(); ++i) {
    // The node refers to its outputs weakly, so an output the caller has dropped can be gone by
    // now.
    auto d = node->outputs[i].lock();
    if (!d) {
      // Nobody holds this output of a node with several any more; it still needs somewhere
      // to go. (A node's only output is what holds the node.)
      if (i >= node->shapes.size()) throw std::logic_error("[eval] A node lost its only output.");
      d = std::make_shared<ArrayDesc>(node->shapes[i], node->dtypes[i]);
    }
    // The wrapped array shares the descriptor, so what the kernel stores in outs is what the
    // holders of the output see.
    outs.push_back(EvalAccess::wrap(std::move(d)));
  }
  auto& prim = *node->primitive;
  if (observer != nullptr) {
    const int64_t t0 = now_ns();
    prim.eval_cpu(node->inputs, outs);
    observer->node(prim.name(), node->inputs, outs, now_ns() - t0);
  } else {
    prim.eval_cpu(node->inputs, outs);
  }
  // Done after the kernel has returned and before the next node runs, so temporaries do not pile
  // up along the tape.
  cpu::get_command_encoder(prim.stream()).clear_temporaries();
  bool keep = false;
  for (auto& o : outs) {
    ArrayDesc& d = EvalAccess::desc(o);
    if (d.status != array::Status::evaluated) {
      throw std::logic_error(std::string("[eval] ") + prim.name() +
                             " did not produce all of its outputs.");
    }
    // One traced output is enough to keep the node and its inputs for a later backward pass; a
    // pause in tracing overrides this.
    if (d.tracer) keep = true;
  }
  if (keep && detail::tracing_paused()) keep = false;
  if (!keep) {
    // Cutting both links turns the outputs into plain evaluated arrays and releases the inputs, so
    // memory nobody else holds can be freed while the rest of the tape runs. The caller's pointer
    // keeps the node alive through the loop.
    for (auto& o : outs) EvalAccess::desc(o).node.reset();
    node->inputs.clear();
  }
  node.reset();
}

}  // namespace

void eval(std::vector<array> outputs) {
  std::lock_guard lk(eval_mutex());
  EvalObserver* observer = g_observer.load(std::memory_order_relaxed);
  if (observer == nullptr) {
    auto tape = build_tape(outputs);
    for (auto& node : tape) {
      if (node) run_node(node, nullptr);
    }
    return;
  }
  // Read after the lock is taken, so time spent waiting for another thread's evaluation is not
  // reported.
  const int64_t t0 = now_ns();
  auto tape = build_tape(outputs);
  const int64_t walked = now_ns();
  for (auto& node : tape) {
    if (node) run_node(node, observer);
  }
  observer->evaluated(walked - t0, now_ns() - t0, tape.size());
}

EvalObserver* set_eval_observer(EvalObserver* observer) {
  // Taking the evaluation lock makes a swap wait until an evaluation on another thread has
  // finished with the old observer.
  std::lock_guard lk(eval_mutex());
  return g_observer.exchange(observer);
}

void async_eval(std::vector<array> outputs) { eval(std::move(outputs)); }
void synchronize() {}
void synchronize(Stream) {}

void disable_compile() { g_compile_enabled = false; }
void enable_compile() { g_compile_enabled = true; }
bool compile_enabled() { return g_compile_enabled; }

void array::eval() {
  if (status() == Status::evaluated) return;
  {
    std::lock_guard lk(eval_mutex());
    // A node whose inputs are all evaluated (how eager callers build) runs at once, without
    // walking the graph.
    const std::shared_ptr<Node>& n = EvalAccess::desc(*this).node;
    // If the node is already gone, this falls through to the full path, which finds nothing
    // pending.
    if (n && std::none_of(n->inputs.begin(), n->inputs.end(), pending)) {
      // A copy is needed because n refers to the pointer inside this array's descriptor, which
      // run_node may reset; the copy keeps the node alive until it is done.
      std::shared_ptr<Node> node = n;
      EvalObserver* observer = g_observer.load(std::memory_order_relaxed);
      if (observer == nullptr) {
        run_node(node, nullptr);
        return;
      }
      const int64_t t0 = now_ns();
      run_node(node, observer);
      // No graph was walked, so the walk time is 0 and the node count is 1.
      observer->evaluated(0, now_ns() - t0, 1);
      return;
    }
  }
  tensor::eval(std::vector<array>{*this});
}

// --- Primitive defaults and the CPU encoder ---------------------------------------------------

void Primitive::eval_gpu(const std::vector<array>&, std::vector<array>&) {
  throw std::runtime_error(std::string("[") + name() + "] There is no GPU in this build.");
}

std::vector<Shape> Primitive::output_shapes(const std::vector<array>&) {
  throw std::invalid_argument(std::string("[") + name() +
                              "] Cannot infer output shapes for new inputs.");
}

// This default throws only when a gradient is asked for; a primitive without a vjp can still be
// evaluated.
std::vector<array> Primitive::vjp(const std::vector<array>&, const std::vector<array>&,
                                  const std::vector<int>&, const std::vector<array>&) {
  throw std::invalid_argument(std::string("[") + name() + "] vjp is not implemented.");
}

std::vector<array> Primitive::jvp(const std::vector<array>&, const std::vector<array>&,
                                  const std::vector<int>&) {
  throw std::invalid_argument(std::string("[") + name() + "] jvp is not implemented.");
}

namespace cpu {
CommandEncoder& get_command_encoder(const Stream&) {
  // One encoder per thread, whatever the stream, so run_node clears only the temporaries of its
  // own thread.
  thread_local CommandEncoder encoder;
  return encoder;
}
}  // namespace cpu

}  // namespace tensor
