// Reverse-mode differentiation over the traced graph, stop_gradient and checkpoint.
#include "tensor/detail/autodiff.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tensor/detail/graph.h"
#include "tensor/elementwise.h"
#include "tensor/ops.h"
#include "tensor/primitive.h"
#include "tensor/reduce.h"
#include "tensor/transforms.h"

namespace tensor {

namespace detail {

thread_local bool trace_paused = false;
// Null unless a checkpoint's forward pass is running on this thread. The array constructors test
// it before they call `note_capture()`, which dereferences it unchecked.
thread_local CaptureSink* capture_sink = nullptr;

struct CaptureSink {
  std::vector<array> arrays;
  std::unordered_set<std::uintptr_t> ids;
};

// A tracer read several times is recorded once, in the order of first reading, and that order
// becomes the order of the checkpoint's captured inputs. Storing the array also keeps its
// descriptor alive, so its address cannot be reused as the id of another array while the sink
// exists.
void note_capture(const array& a) {
  if (capture_sink->ids.insert(a.id()).second) capture_sink->arrays.push_back(a);
}

namespace {

// How many traced functions are running on this thread (a checkpoint outside all of them is
// the function itself).
thread_local int trace_depth = 0;

// Installs a sink for the duration of a checkpoint's forward pass.
class CaptureScope {
 public:
  // The previous sink is restored rather than reset to null because scopes can nest: a gradient
  // taken inside a checkpointed function resumes tracing, and a checkpoint within it installs a
  // sink of its own. The destructor restores it on an exception as well.
  explicit CaptureScope(CaptureSink* sink) : saved_(capture_sink) { capture_sink = sink; }
  ~CaptureScope() { capture_sink = saved_; }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  CaptureSink* saved_;
};

// Tracers act while the traced function runs, and not while it is differentiated or while a
// checkpoint's forward pass runs.
template <bool Paused>
struct TraceMode {
  // The old mode is saved because the modes nest. A checkpoint's `vjp` runs under the pause of
  // `backward()`, calls `trace()`, which resumes tracing for the recomputation, and must then fall
  // back to paused.
  TraceMode() : saved(trace_paused) { trace_paused = Paused; }
  ~TraceMode() { trace_paused = saved; }
  TraceMode(const TraceMode&) = delete;
  TraceMode& operator=(const TraceMode&) = delete;
  bool saved;
};
using TraceScope = TraceMode<false>;
using PauseTrace = TraceMode<true>;

// Integer and boolean arrays take no part in differentiation: `backward()` leaves them out of the
// argument numbers and drops cotangents aimed at them.
bool carries_cotangent(Dtype d) { return issubdtype(d, inexact); }

// Shares its input's buffer. The trace's inputs are such nodes marked as tracers.
class Identity : public UnaryPrimitive {
 public:
  using UnaryPrimitive::UnaryPrimitive;
  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    out.copy_shared_buffer(inputs[0]);
  }
  const char* name() const override { return "Identity"; }
  std::vector<array> vjp(const std::vector<array>&, const std::vector<array>& cotangents,
                         const std::vector<int>&, const std::vector<array>&) override {
    return {cotangents[0]};
  }
};

class StopGradient : public UnaryPrimitive {
 public:
  using UnaryPrimitive::UnaryPrimitive;
  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    out.copy_shared_buffer(inputs[0]);
  }
  const char* name() const override { return "StopGradient"; }
  // The cotangents are ignored, but one zero per requested argument is still returned, because
  // `backward()` checks the number of results.
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>&,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    return zero_cotangents(primals, argnums);
  }
};

// outputs[i] shares inputs[i]; the remaining inputs only order the evaluation.
class Depends : public Primitive {
 public:
  Depends(Stream s, size_t n) : Primitive(s), n_(n) {}
  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    for (size_t i = 0; i < n_; ++i) outputs[i].copy_shared_buffer(inputs[i]);
  }
  const char* name() const override { return "Depends"; }
  // The extra inputs affect only when the outputs are ready, not their values, so their cotangents
  // are zero. With `n_` = 2 and `argnums` {1, 2}, the result is `cotangents[1]` followed by zeros
  // shaped like `primals[2]`.
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    std::vector<array> out;
    for (int a : argnums) {
      out.push_back(static_cast<size_t>(a) < n_ ? cotangents[a] : zeros_like(primals[a]));
    }
    return out;
  }

 private:
  size_t n_;
};

std::vector<array> vjp_with_captures(const ArraysFn& fun, const std::vector<array>& primals,
                                     const std::vector<array>& cotangents,
                                     const std::vector<int>& argnums,
                                     const std::vector<array>& captured);

// A checkpointed function: inputs are its n arguments, then the m tracers its forward pass read
// from outside its arguments, then the outputs computed untraced; the outputs share the
// latter's buffers.
class Checkpointed : public Primitive {
 public:
  Checkpointed(Stream s, ArraysFn fun, size_t n, size_t m)
      : Primitive(s), fun_(std::move(fun)), n_(n), m_(m) {}
  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    for (size_t i = 0; i < outputs.size(); ++i) {
      // The untraced outputs sit after the arguments and captures: with `n_` = 2 and `m_` = 1,
      // output 0 shares input 3 and output 1 shares input 4.
      outputs[i].copy_shared_buffer(inputs[n_ + m_ + i]);
    }
  }
  const char* name() const override { return "Checkpoint"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    std::vector<array> args(primals.begin(), primals.begin() + static_cast<std::ptrdiff_t>(n_));
    // The recomputation starts once the cotangents exist, so that only one checkpointed
    // function's intermediates are alive at a time in the backward pass.
    args = depends(args, cotangents);
    std::vector<int> inner;
    std::vector<array> captured;
    // Argument numbers below `n_` keep their meaning for `fun_`, while captures are passed as
    // arrays because `fun_` reads them from outside its parameters. The untraced outputs at the
    // end go to neither list.
    for (int a : argnums) {
      const size_t i = static_cast<size_t>(a);
      if (i < n_) inner.push_back(a);
      if (i >= n_ && i < n_ + m_) captured.push_back(primals[i]);
    }
    std::vector<array> g = vjp_with_captures(fun_, args, cotangents, inner, captured);
    // Each cotangent is ready only with all the others: the walk towards earlier layers then
    // finishes this function's parameter branches first, and its recomputed activations go
    // before the next function recomputes its own, instead of all staying alive until the
    // parameters' gradients are evaluated at the end.
    if (g.size() > 1) g = depends(g, g);
    std::vector<array> out;
    size_t j = 0;
    // Gradients are taken from `g` in sequence, which works because `backward()` builds `argnums`
    // in ascending order: arguments come before captures here just as they do in `g`. With `n_` =
    // 2, `m_` = 1 and `argnums` {1, 2}, `g[0]` belongs to argument 1 and `g[1]` to the captured
    // tracer.
    for (int a : argnums) {
      out.push_back(static_cast<size_t>(a) < n_ + m_ ? g[j++] : zeros_like(primals[a]));
    }
    return out;
  }

 private:
  ArraysFn fun_;
  size_t n_;
  size_t m_;
};

// The nodes between the traced inputs and the outputs, inputs before consumers, and whether
// each array (by id) depends on a traced input.
struct Tape {
  std::vector<std::shared_ptr<Node>> nodes;
  std::unordered_set<std::uintptr_t> depends;
};

// A depth-first walk from the outputs with an explicit stack, so a long graph does not use up the
// call stack. The tracers are entered as visited and dependent beforehand, which makes the walk
// stop at them instead of going on into the graph that produced them.
Tape build_tape(const std::vector<array>& outputs, const std::vector<array>& tracers) {
  Tape tape;
  std::unordered_set<std::uintptr_t> visited;
  std::unordered_set<const Node*> seen_nodes;
  for (auto& t : tracers) {
    tape.depends.insert(t.id());
    visited.insert(t.id());
  }
  std::vector<std::pair<array, size_t>> stack;
  auto push = [&](const array& a) {
    if (!visited.insert(a.id()).second) return;
    ArrayDesc& d = EvalAccess::desc(a);
    // The raw flag is read here, since `is_tracer()` would say false during the pause that
    // `backward()` holds. An array without the flag or without a node cannot lead back to a traced
    // input.
    if (!d.tracer || !d.node) return;
    stack.emplace_back(a, 0);
  };
  for (auto& out : outputs) {
    push(out);
    while (!stack.empty()) {
      auto& top = stack.back();
      const std::shared_ptr<Node> node = EvalAccess::desc(top.first).node;
      if (top.second < node->inputs.size()) {
        // The input is copied and the counter advanced before `push`, because growing the stack
        // can move its elements and leave `top` dangling.
        array in = node->inputs[top.second++];
        push(in);
        continue;
      }
      bool dep = false;
      // By now the walk has finished with the inputs, so their entries in `depends` are final. A
      // node that none of the tracers reaches is left off the tape, and one that is kept marks all
      // its living outputs, so a sibling does not start a second visit.
      for (auto& in : node->inputs) dep = dep || tape.depends.count(in.id()) != 0;
      if (dep) {
        for (auto& w : node->outputs) {
          if (auto o = w.lock()) {
            tape.depends.insert(reinterpret_cast<std::uintptr_t>(o.get()));
            visited.insert(reinterpret_cast<std::uintptr_t>(o.get()));
          }
        }
        if (seen_nodes.insert(node.get()).second) tape.nodes.push_back(node);
      }
      stack.pop_back();
    }
  }
  return tape;
}

// Cotangents of `tracers` given those of `outputs` (absent entries: no cotangent). The first
// `owned` tracers belong to this trace and stop acting as tracers at its end; the others
// belong to an enclosing one that is still being differentiated.
std::vector<array> backward(const std::vector<array>& tracers, const std::vector<array>& outputs,
                            const std::vector<std::optional<array>>& cotangents,
                            size_t owned = static_cast<size_t>(-1)) {
  PauseTrace pause;
  Tape tape = build_tape(outputs, tracers);
  std::unordered_map<std::uintptr_t, array> cot;
  // Contributions to the same array are summed, as a value used more than once needs: for y = x +
  // x, two cotangents of 1 arrive at x and become 2. A differing dtype is cast to that of the
  // target, but a differing shape is an error in the primitive's `vjp`.
  auto accumulate = [&](const array& target, array g) {
    if (!carries_cotangent(target.dtype())) return;
    if (g.shape() != target.shape()) {
      throw std::logic_error("[vjp] A cotangent of shape does not match its primal.");
    }
    if (g.dtype() != target.dtype()) g = astype(g, target.dtype());
    auto it = cot.find(target.id());
    if (it == cot.end()) {
      cot.emplace(target.id(), std::move(g));
    } else {
      it->second = add(it->second, g);
    }
  };
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (cotangents[i] && tape.depends.count(outputs[i].id()))
      accumulate(outputs[i], *cotangents[i]);
  }
  // The tape lists inputs before consumers, so walking it backwards reaches a node only after its
  // consumers have added their share to its cotangents.
  for (auto it = tape.nodes.rbegin(); it != tape.nodes.rend(); ++it) {
    Node& node = **it;
    std::vector<array> outs, cots;
    bool any = false;
    for (size_t i = 0; i < node.outputs.size(); ++i) {
      std::shared_ptr<ArrayDesc> d = node.outputs[i].lock();
      // A dropped output is replaced by zeros, both as value and as cotangent, so that the
      // positions in `outs` and `cots` still match the node's output order.
      if (!d) {
        Shape shape = i < node.shapes.size() ? node.shapes[i] : Shape{};
        Dtype dtype = i < node.dtypes.size() ? node.dtypes[i] : float32;
        outs.push_back(zeros(shape, dtype));
        cots.push_back(outs.back());
        continue;
      }
      array o = EvalAccess::wrap(std::move(d));
      auto c = cot.find(o.id());
      if (c != cot.end()) {
        any = true;
        cots.push_back(c->second);
        // The sum is complete at this point, so the map gives up its reference and the cotangent
        // need not outlive this node's turn.
        cot.erase(c);
      } else {
        cots.push_back(zeros_like(o));
      }
      outs.push_back(std::move(o));
    }
    // No cotangent reached any output, so the node cannot contribute and its `vjp` is not called.
    if (!any) continue;
    std::vector<int> argnums;
    for (size_t i = 0; i < node.inputs.size(); ++i) {
      const array& in = node.inputs[i];
      if (tape.depends.count(in.id()) && carries_cotangent(in.dtype())) {
        argnums.push_back(static_cast<int>(i));
      }
    }
    if (argnums.empty()) continue;
    std::vector<array> g = node.primitive->vjp(node.inputs, cots, argnums, outs);
    if (g.size() != argnums.size()) {
      throw std::logic_error(std::string("[vjp] ") + node.primitive->name() +
                             " returned the wrong number of cotangents.");
    }
    for (size_t j = 0; j < argnums.size(); ++j) accumulate(node.inputs[argnums[j]], g[j]);
  }
  std::vector<array> result;
  for (auto& t : tracers) {
    auto c = cot.find(t.id());
    // A tracer that received nothing, because the outputs do not use it or its dtype carries no
    // gradient, gets zeros. The result therefore lines up with `tracers` one to one.
    result.push_back(c != cot.end() ? c->second : zeros_like(t));
  }
  // The trace is over: what is already computed no longer needs its graph, and the arrays
  // stop acting as tracers.
  for (auto& n : tape.nodes) {
    for (auto& w : n->outputs) {
      if (auto d = w.lock()) d->tracer = false;
    }
  }
  for (auto& n : tape.nodes) {
    for (auto& w : n->outputs) {
      auto d = w.lock();
      // Arrays that are not evaluated yet keep their node, since it is still needed to compute
      // them. With the tracer flag cleared above, a later evaluation no longer has to preserve
      // their graph.
      if (d && d->status == array::Status::evaluated) d->node.reset();
    }
  }
  // The default for `owned` is the largest `size_t`, so without an explicit count every tracer is
  // cleared. Captured ones lie past the count and keep their flag for the enclosing trace.
  for (size_t i = 0; i < tracers.size() && i < owned; ++i) {
    EvalAccess::desc(tracers[i]).tracer = false;
  }
  return result;
}

// The flag goes on a new node over `p`, not on `p` itself, so other uses of the caller's array are
// not traced. If `p` is a tracer of an enclosing trace, the new node still links back to it.
array make_tracer(const array& p) {
  array t(p.shape(), p.dtype(), std::make_shared<Identity>(to_stream({})), {p});
  t.set_tracer(true);
  return t;
}

// Runs fun on tracers of primals; returns {tracers, outputs}.
std::pair<std::vector<array>, std::vector<array>> trace(const ArraysFn& fun,
                                                        const std::vector<array>& primals) {
  std::vector<array> tracers;
  tracers.reserve(primals.size());
  for (auto& p : primals) tracers.push_back(make_tracer(p));
  std::vector<array> outputs;
  {
    TraceScope scope;
    // `checkpoint()` reads the depth to tell whether it runs inside a trace even when its
    // arguments are not tracers. It has to drop again on both exits, or a function that throws
    // would leave this thread looking as if it were still tracing.
    ++trace_depth;
    try {
      outputs = fun(tracers);
    } catch (...) {
      --trace_depth;
      throw;
    }
    --trace_depth;
  }
  return {std::move(tracers), std::move(outputs)};
}

// Cotangents of primals[argnums] and then of `captured` (tracers of an enclosing trace that
// fun reads without taking them as arguments) through fun.
std::vector<array> vjp_with_captures(const ArraysFn& fun, const std::vector<array>& primals,
                                     const std::vector<array>& cotangents,
                                     const std::vector<int>& argnums,
                                     const std::vector<array>& captured) {
  auto [tracers, outputs] = trace(fun, primals);
  if (outputs.size() != cotangents.size()) {
    throw std::logic_error("[checkpoint] The function gives a different number of outputs.");
  }
  std::vector<std::optional<array>> cots(cotangents.begin(), cotangents.end());
  std::vector<array> picked;
  for (int a : argnums) picked.push_back(tracers[a]);
  const size_t owned = picked.size();
  // Argument tracers come first and captures after them, as `owned` requires. The gradients come
  // back in the same order.
  picked.insert(picked.end(), captured.begin(), captured.end());
  std::vector<array> g = backward(picked, outputs, cots, owned);
  // Only the picked tracers were cleared in `backward()`; those of arguments without a requested
  // gradient would otherwise stay marked.
  for (auto& t : tracers) EvalAccess::desc(t).tracer = false;
  return g;
}

}  // namespace

// Undoes broadcasting by summing over the axes it added or stretched. For `g` of shape {5, 4, 3}
// and target {4, 1}, `extra` is 1, axes 0 and 2 are summed to {1, 4, 1}, and the reshape drops the
// leading 1.
array unbroadcast(const array& g, const Shape& shape) {
  if (g.shape() == shape) return g;
  const int extra = g.ndim() - static_cast<int>(shape.size());
  std::vector<int> axes;
  for (int i = 0; i < g.ndim(); ++i) {
    if (i < extra || (shape[i - extra] == 1 && g.shape(i) != 1)) axes.push_back(i);
  }
  array r = axes.empty() ? g : sum(g, axes, true);
  return reshape(r, shape);
}

// Gives a primitive its gradient by tracing an equivalent function built from other operations and
// differentiating that. The composed form must return its outputs in the order of the cotangents;
// only their number is checked here.
std::vector<array> vjp_composed(const ArraysFn& composed, const std::vector<array>& primals,
                                const std::vector<array>& cotangents,
                                const std::vector<int>& argnums) {
  auto [tracers, outputs] = trace(composed, primals);
  if (outputs.size() != cotangents.size()) {
    throw std::logic_error("[vjp] The composed form gives a different number of outputs.");
  }
  std::vector<std::optional<array>> cots(cotangents.begin(), cotangents.end());
  std::vector<array> picked;
  for (int a : argnums) picked.push_back(tracers[a]);
  return backward(picked, outputs, cots);
}

std::vector<array> zero_cotangents(const std::vector<array>& primals,
                                   const std::vector<int>& argnums) {
  std::vector<array> out;
  for (int a : argnums) out.push_back(zeros_like(primals[a]));
  return out;
}

// Result i has the value of `arrays[i]`, but all results belong to one node, so none is ready
// before every array and every dependency has been computed. An empty list returns early because
// `make_arrays()` rejects a node without outputs.
std::vector<array> depends(const std::vector<array>& arrays, const std::vector<array>& deps) {
  std::vector<Shape> shapes;
  std::vector<Dtype> dtypes;
  for (auto& a : arrays) {
    shapes.push_back(a.shape());
    dtypes.push_back(a.dtype());
  }
  if (arrays.empty()) return {};
  std::vector<array> inputs = arrays;
  inputs.insert(inputs.end(), deps.begin(), deps.end());
  return array::make_arrays(std::move(shapes), dtypes,
                            std::make_shared<Depends>(to_stream({}), arrays.size()), inputs);
}

}  // namespace detail

namespace {

// Valid numbers run from 0 to n - 1, and a negative one does not count from the end: for two
// arguments, both 2 and -1 throw.
void check_argnums(const char* op, const std::vector<int>& argnums, size_t n) {
  if (argnums.empty()) {
    throw std::invalid_argument(std::string("[") + op + "] Needs at least one argument number.");
  }
  std::unordered_set<int> seen;
  for (int a : argnums) {
    if (a < 0 || static_cast<size_t>(a) >= n) {
      throw std::invalid_argument(std::string("[") + op + "] Argument number " + std::to_string(a) +
                                  " is out of range for a function of " + std::to_string(n) +
                                  " arguments.");
    }
    if (!seen.insert(a).second) {
      throw std::invalid_argument(std::string("[") + op + "] Argument number " + std::to_string(a) +
                                  " is given twice.");
    }
  }
}

}  // namespace

std::pair<std::vector<array>, std::vector<array>> vjp(const ArraysFn& fun,
                                                      const std::vector<array>& primals,
                                                      const std::vector<array>& cotangents) {
  auto [tracers, outputs] = detail::trace(fun, primals);
  if (outputs.size() != cotangents.size()) {
    throw std::invalid_argument("[vjp] Needs one cotangent per output of the function.");
  }
  std::vector<std::optional<array>> cots;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].shape() != cotangents[i].shape()) {
      throw std::invalid_argument("[vjp] A cotangent's shape differs from its output's.");
    }
    // Only the shape was compared; a cotangent of another dtype is accepted and cast later in
    // `backward()`.
    cots.emplace_back(cotangents[i]);
  }
  std::vector<array> grads = detail::backward(tracers, outputs, cots);
  return {std::move(outputs), std::move(grads)};
}

std::pair<array, array> vjp(const std::function<array(const array&)>& fun, const array& primal,
                            const array& cotangent) {
  auto [out, g] = vjp([&](const std::vector<array>& a) { return std::vector<array>{fun(a[0])}; },
                      {primal}, {cotangent});
  return {out[0], g[0]};
}

ValueAndGradFn value_and_grad(const ArraysFn& fun, const std::vector<int>& argnums) {
  return [fun, argnums](const std::vector<array>& primals) {
    // The check runs on each call because the number of arguments is not known when the wrapper is
    // made.
    check_argnums("value_and_grad", argnums, primals.size());
    for (int a : argnums) {
      if (!detail::carries_cotangent(primals[a].dtype())) {
        throw std::invalid_argument("[value_and_grad] Argument " + std::to_string(a) + " is of " +
                                    dtype_name(primals[a].dtype()) +
                                    ", which has no gradient; only floating arrays do.");
      }
    }
    auto [tracers, outputs] = detail::trace(fun, primals);
    if (outputs.empty() || outputs[0].size() != 1) {
      throw std::invalid_argument("[value_and_grad] The function's first output must be a scalar.");
    }
    // Only the first output starts with a cotangent, a one of its own shape, which may be {} or
    // {1}. The remaining outputs are returned as values but contribute nothing to the gradients.
    std::vector<std::optional<array>> cots(outputs.size());
    cots[0] = ones_like(outputs[0]);
    std::vector<array> picked;
    for (int a : argnums) picked.push_back(tracers[a]);
    std::vector<array> grads = detail::backward(picked, outputs, cots);
    for (auto& t : tracers) detail::EvalAccess::desc(t).tracer = false;
    return std::make_pair(std::move(outputs), std::move(grads));
  };
}

ValueAndGradFn value_and_grad(const ArraysFn& fun, int argnum) {
  return value_and_grad(fun, std::vector<int>{argnum});
}

std::function<std::pair<array, array>(const array&)> value_and_grad(
    const std::function<array(const array&)>& fun) {
  ValueAndGradFn vg = value_and_grad(
      [fun](const std::vector<array>& a) { return std::vector<array>{fun(a[0])}; }, 0);
  return [vg](const array& x) {
    auto [v, g] = vg({x});
    return std::make_pair(v[0], g[0]);
  };
}

ArraysFn grad(const ArraysFn& fun, const std::vector<int>& argnums) {
  ValueAndGradFn vg = value_and_grad(fun, argnums);
  return [vg](const std::vector<array>& primals) { return vg(primals).second; };
}

ArraysFn grad(const ArraysFn& fun, int argnum) { return grad(fun, std::vector<int>{argnum}); }

std::function<array(const array&)> grad(const std::function<array(const array&)>& fun) {
  auto vg = value_and_grad(fun);
  return [vg](const array& x) { return vg(x).second; };
}

array stop_gradient(const array& a, StreamOrDevice s) {
  return array(a.shape(), a.dtype(), std::make_shared<detail::StopGradient>(to_stream(s)), {a});
}

ArraysFn checkpoint(ArraysFn fun) {
  return [fun](const std::vector<array>& args) -> std::vector<array> {
    const bool traced =
        std::any_of(args.begin(), args.end(), [](const array& a) { return a.is_tracer(); });
    // Outside every trace, or inside another checkpoint's untraced pass (whose sink sees what
    // this one reads), there is nothing to record.
    if (detail::tracing_paused() || (!traced && detail::trace_depth == 0)) return fun(args);
    std::vector<array> outputs;
    detail::CaptureSink sink;
    {
      detail::PauseTrace pause;
      detail::CaptureScope scope(&sink);
      std::vector<array> plain;
      plain.reserve(args.size());
      for (auto& a : args) {
        plain.push_back(
            array(a.shape(), a.dtype(), std::make_shared<detail::Identity>(to_stream({})), {a}));
      }
      // Arrays made while tracing is paused are not marked as tracers, so evaluation may release
      // the intermediates of this pass. The backward pass gets them again by running `fun` a
      // second time, so `fun` has to give the same results for the same arguments.
      outputs = fun(plain);
    }
    // A function of untraced arguments that reads no tracer is a constant of the trace.
    if (outputs.empty() || (!traced && sink.arrays.empty())) return outputs;
    std::vector<Shape> shapes;
    std::vector<Dtype> dtypes;
    for (auto& o : outputs) {
      shapes.push_back(o.shape());
      dtypes.push_back(o.dtype());
    }
    // This order is what `Checkpointed` indexes by: with one argument, two captures and one
    // output, input 0 is the argument, 1 and 2 are the captures and 3 is the computed output. The
    // node is built after the pause has ended, so its outputs can become tracers.
    std::vector<array> inputs = args;
    inputs.insert(inputs.end(), sink.arrays.begin(), sink.arrays.end());
    inputs.insert(inputs.end(), outputs.begin(), outputs.end());
    return array::make_arrays(
        std::move(shapes), dtypes,
        std::make_shared<detail::Checkpointed>(to_stream({}), fun, args.size(), sink.arrays.size()),
        inputs);
  };
}

}  // namespace tensor
