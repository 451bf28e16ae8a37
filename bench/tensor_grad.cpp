// Training-step costs of the array framework, printed as lines of text:
//  1. a stack of 16 Qwen 3-shaped decoder blocks (hidden 1,024, 1,024 positions) differentiated
//     for its input, for rank-16 factors on all seven projections, and for every projection
//     weight: the gradients with every layer checkpointed and without (compared bit for bit),
//     and the peak memory of each value-and-gradient evaluation;
//  2. forward plus backward of one 4-bit decoder block (hidden 2048, 512 positions, rank-16
//     factors on all seven projections) per step, alternating with torch's autograd over the
//     same dequantised weights and inputs in a child process with the same thread count:
//     milliseconds per step, the ratio and each side's peak memory.
//
// usage: tensor_grad [--quick] [--no-torch] [--stack | --block]   (QETA_ARRAY_THREADS sets the
//        threads; --stack runs part 1 only, --block part 2 only)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace {

using namespace tensor;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

array randn(const Shape& shape, float scale) {
  return multiply(random::normal(shape), array(scale));
}

// The length of `q` selects the path: three arrays mean a quantised product, one means a dense
// matmul with the weight transposed.
struct Proj {
  std::vector<array> q;    // packed, scales, biases (4-bit) or {dense weight [out, in]}
  array a{0.0f}, b{0.0f};  // factors [in, r], [r, out]
};

// Computes the base product plus s * (x a) b. Multiplying x by `a` first keeps the extra work
// small: at rank 16 and 1024 x 1024 it takes 32,768 multiplications a position, against 1,048,576
// for forming a b and applying it.
array project(const array& x, const Proj& p, const array& a, const array& b, float s) {
  array y = p.q.size() == 3 ? quantized_matmul(x, p.q[0], p.q[1], p.q[2], true, 64, 4)
                            : matmul(x, transpose(p.q[0]));
  return add(y, multiply(matmul(matmul(x, a), b), array(s)));
}

// heads * head_dim need not equal `hidden`: the full-size stack has 16 x 128 = 2048 against 1024.
// The q and o projections carry the difference.
struct BlockShape {
  int hidden, heads, kv, head_dim, inter;
};

// A Qwen 3 decoder block: pre-norms, q/k norms, rotary embedding, causal grouped attention and
// the gated MLP; args hold the factors (a, b per projection, in `names` order).
const char* kNames[] = {"q", "k", "v", "o", "gate", "up", "down"};

// Projection i takes its factors from f[f0 + 2i] and f[f0 + 2i + 1]; with f0 = 1, "gate" (i = 4)
// reads f[9] and f[10]. Projections from `nproj` on use the base weight alone, so nproj = 0 never
// touches the factors in `f`. `norm` has `hidden` entries and serves both pre-norms, `hnorm` has
// `head_dim`, and the batch size is fixed at 1.
array block(const array& h, const BlockShape& s, const std::map<std::string, Proj>& w,
            const array& norm, const array& hnorm, const std::vector<array>& f, size_t f0,
            int nproj, float scale) {
  const int L = h.shape(1);
  auto P = [&](const array& x, int i) {
    const Proj& p = w.at(kNames[i]);
    if (i < nproj) return project(x, p, f[f0 + 2 * i], f[f0 + 2 * i + 1], scale);
    return p.q.size() == 3 ? quantized_matmul(x, p.q[0], p.q[1], p.q[2], true, 64, 4)
                           : matmul(x, transpose(p.q[0]));
  };
  array x = fast::rms_norm(h, norm, 1e-6f);
  // Splits [1, L, n * head_dim] into [1, n, L, head_dim], the layout the attention call takes.
  auto heads = [&](const array& t, int n) {
    return swapaxes(reshape(t, {1, L, n, s.head_dim}), 1, 2);
  };
  array q = fast::rope(fast::rms_norm(heads(P(x, 0), s.heads), hnorm, 1e-6f), s.head_dim, false,
                       1e6f, 1.0f, 0);
  array k = fast::rope(fast::rms_norm(heads(P(x, 1), s.kv), hnorm, 1e-6f), s.head_dim, false, 1e6f,
                       1.0f, 0);
  array v = heads(P(x, 2), s.kv);
  array o =
      fast::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(float(s.head_dim)), "causal");
  // Undoes the head split before the output projection, which returns the width to `hidden` for
  // the residual sum.
  array r = add(h, P(reshape(swapaxes(o, 1, 2), {1, L, s.heads * s.head_dim}), 3));
  array m = fast::rms_norm(r, norm, 1e-6f);
  return add(r, P(silu_gate(P(m, 4), P(m, 5)), 6));
}

// `outs` and `ins` follow the order of kNames, and the three must change together. Dense weights
// have deviation 1 / sqrt(inputs), which keeps a product near its input's magnitude.
std::map<std::string, Proj> make_weights(const BlockShape& s, bool quantised, int rank) {
  std::map<std::string, Proj> w;
  const int qd = s.heads * s.head_dim, kd = s.kv * s.head_dim;
  const int outs[] = {qd, kd, kd, s.hidden, s.inter, s.inter, s.hidden};
  const int ins[] = {s.hidden, s.hidden, s.hidden, qd, s.hidden, s.hidden, s.inter};
  for (int i = 0; i < 7; ++i) {
    array dense = randn({outs[i], ins[i]}, 1.0f / std::sqrt(float(ins[i])));
    Proj p;
    p.q = quantised ? quantize(dense, 64, 4) : std::vector<array>{dense};
    p.a = randn({ins[i], rank}, 1.0f / std::sqrt(float(ins[i])));
    // Small but not zero: the gradient of `a` passes through `b`, so a zero `b` would make every
    // gradient of `a` zero.
    p.b = randn({rank, outs[i]}, 0.01f);
    // Evaluated now so that no weight generation is left to run inside a timed step.
    eval(p.q);
    eval(p.a, p.b);
    w.emplace(kNames[i], std::move(p));
  }
  return w;
}

// What the stack's loss is differentiated for: its input only; rank-16 factors on all seven
// projections of every layer (an adapter run); every projection weight, which each layer reads
// from a map rather than taking as an input (a full fine-tuning run).
enum class Wrt { kInput, kFactors, kWeights };

// Runs the same loss twice, plain and then checkpointed, and compares the gradients. args[0] is
// the stack input; after it come 14 factors a layer for kFactors, 7 weights a layer for kWeights,
// or nothing for kInput.
void checkpoint_stack(bool quick, Wrt wrt) {
  const BlockShape s = quick ? BlockShape{512, 8, 4, 64, 1536} : BlockShape{1024, 16, 8, 128, 3072};
  const int layers = quick ? 4 : 16, L = quick ? 256 : 1024, rank = 16;
  const int nproj = wrt == Wrt::kFactors ? 7 : 0;
  random::seed(1);
  std::vector<std::map<std::string, Proj>> ws;
  std::vector<array> args{randn({1, L, s.hidden}, 1.0f)};
  for (int i = 0; i < layers; ++i) {
    ws.push_back(make_weights(s, false, rank));
    for (const char* n : kNames) {
      if (wrt == Wrt::kFactors) {
        args.push_back(ws.back().at(n).a);
        args.push_back(ws.back().at(n).b);
      } else if (wrt == Wrt::kWeights) {
        args.push_back(ws.back().at(n).q[0]);
      }
    }
  }
  const array norm = ones({s.hidden}), hnorm = ones({s.head_dim});
  eval(args);
  std::vector<int> argnums;
  // kInput selects argument 0 alone; the other modes skip it and take the rest, 1..224 for the
  // factors of 16 layers or 1..112 for their weights.
  for (size_t i = wrt == Wrt::kInput ? 0 : 1; i < args.size(); ++i) {
    argnums.push_back(static_cast<int>(i));
    if (wrt == Wrt::kInput) break;
  }
  std::vector<std::vector<double>> grads(2);
  size_t peak[2];
  double ms[2];
  for (int ck = 0; ck < 2; ++ck) {
    // The loss overwrites weights in this map under kWeights, so each pass gets its own copy and
    // the second doesn't start from arrays the first put there.
    std::vector<std::map<std::string, Proj>> live = ws;
    auto loss = [&](const std::vector<array>& p) {
      if (wrt == Wrt::kWeights) {
        for (int i = 0; i < layers; ++i) {
          // Puts the arguments being differentiated where the layers look up their weights: layer
          // 2's "up" (j = 5) is p[20].
          for (int j = 0; j < 7; ++j) live[i].at(kNames[j]).q = {p[1 + 7 * i + j]};
        }
      }
      array h = p[0];
      for (int i = 0; i < layers; ++i) {
        const auto* w = &live[i];
        const size_t f0 = 1 + 14 * static_cast<size_t>(i);
        // Checkpointing runs the layer again during the backward pass, after this loop iteration
        // has ended, so the loop-local `w` is captured by value. It points into `live`, which must
        // not be resized while the gradients are pending.
        ArraysFn layer = [w, &s, &norm, &hnorm, nproj](const std::vector<array>& in) {
          return std::vector<array>{block(in[0], s, *w, norm, hnorm, in, 1, nproj, 2.0f)};
        };
        std::vector<array> in{h};
        // Passes the layer its own 14 factors behind h, which is why block is called with f0 = 1.
        // Layer 2 takes p[29] to p[42].
        if (wrt == Wrt::kFactors) in.insert(in.end(), p.begin() + f0, p.begin() + f0 + 14);
        h = ck ? checkpoint(layer)(in)[0] : layer(in)[0];
      }
      return std::vector<array>{mean(square(h))};
    };
    clear_cache();
    // Weights and arguments are already allocated here, so subtracting this level leaves what the
    // evaluation itself adds.
    const size_t before = get_active_memory();
    reset_peak_memory();
    auto t0 = Clock::now();
    {
      auto [v, g] = value_and_grad(loss, argnums)(args);
      eval(v);
      eval(g);
      // Time and peak are read before the gradients are widened to float64 below, which would add
      // to both.
      ms[ck] = ms_since(t0);
      peak[ck] = get_peak_memory() - before;
      for (auto& x : g) {
        array c = astype(contiguous(x), float64);
        c.eval();
        grads[ck].insert(grads[ck].end(), c.data<double>(), c.data<double>() + c.size());
      }
    }
  }
  const char* what[] = {"the stack input", "rank-16 factors on seven projections",
                        "every projection weight"};
  std::printf("checkpoint: %d blocks, hidden %d, %d positions, gradients of %s\n", layers, s.hidden,
              L, what[static_cast<int>(wrt)]);
  std::printf("  plain        %8.1f ms  backward peak %8.1f MB\n", ms[0], peak[0] / 1048576.0);
  std::printf("  checkpointed %8.1f ms  backward peak %8.1f MB\n", ms[1], peak[1] / 1048576.0);
  std::printf("  gradients bitwise equal: %s\n", grads[0] == grads[1] ? "yes" : "no");
}

// Writes bare row-major values with no header, so the reader has to know the shape. contiguous()
// comes first because a view's elements need not lie in order in memory.
void write_f32(const std::string& path, array a) {
  a = astype(contiguous(a), float32);
  a.eval();
  std::ofstream(path, std::ios::binary)
      .write(static_cast<const char*>(a.raw_data()), static_cast<std::streamsize>(a.nbytes()));
}

// A null `to` means that no child is running; block_step tests it before each exchange.
struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

Child spawn(const std::string& cmd) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child drops its copies of the parent's ends. If it kept the write end of its own input,
    // it would never see end of file when the parent closes `to`.
    close(in[1]);
    close(out[0]);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    // Reached only if the exec fails. _exit skips the stdio flush and the exit handlers the child
    // inherited from the parent.
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy of the write end closed, a read from a child that has died ends at end
  // of file and doesn't block.
  close(out[1]);
  c.to = fdopen(in[1], "w");
  c.from = fdopen(out[0], "r");
  return c;
}

// Alternates one step here with one in the torch child. The extra first step warms both sides up
// and is left out of the times, though it still counts towards the peaks.
void block_step(bool quick, bool with_torch) {
  const BlockShape s = quick ? BlockShape{512, 8, 4, 64, 1536} : BlockShape{2048, 16, 8, 128, 6144};
  const int L = quick ? 128 : 512, steps = quick ? 2 : 5, rank = 16;
  random::seed(2);
  auto w = make_weights(s, true, rank);
  const array norm = ones({s.hidden}), hnorm = ones({s.head_dim});
  std::vector<array> args{randn({1, L, s.hidden}, 1.0f)};
  for (const char* n : kNames) {
    args.push_back(w.at(n).a);
    args.push_back(w.at(n).b);
  }
  eval(args);
  std::vector<int> argnums;
  // Starts at 1: the factors are differentiated, the block's input is not.
  for (size_t i = 1; i < args.size(); ++i) argnums.push_back(static_cast<int>(i));
  auto loss = [&](const std::vector<array>& p) {
    return std::vector<array>{mean(square(block(p[0], s, w, norm, hnorm, p, 1, 7, 2.0f)))};
  };
  auto vg = value_and_grad(loss, argnums);

  Child torch;
  char dir[] = "/tmp/tensor_grad_XXXXXX";
  // mkdtemp fills in the X's of `dir` in place. If it fails, `torch.to` stays null and the run
  // goes on without the comparison.
  if (with_torch && mkdtemp(dir) != nullptr) {
    const std::string d = dir;
    write_f32(d + "/x.bin", args[0]);
    for (const char* n : kNames) {
      const Proj& p = w.at(n);
      // The quantised weights are expanded again, so torch multiplies by the values the 4-bit
      // codes stand for and not by the dense originals.
      write_f32(d + "/" + n + ".w.bin", dequantize(p.q[0], p.q[1], p.q[2], 64, 4));
      write_f32(d + "/" + n + ".a.bin", p.a);
      write_f32(d + "/" + n + ".b.bin", p.b);
    }
    const std::string script = std::string(QETA_SOURCE_DIR) + "/bench/tensor_grad_torch.py";
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "/usr/bin/python3 '%s' '%s' %d %d %d %d %d %d %d %d",
                  script.c_str(), d.c_str(), s.hidden, s.heads, s.kv, s.head_dim, s.inter, L, rank,
                  thread_count());
    torch = spawn(cmd);
  }
  double ours = 0, theirs = 0;
  size_t our_peak = 0;
  double their_peak = 0;
  for (int i = 0; i < steps + 1; ++i) {
    clear_cache();
    const size_t before = get_active_memory();
    reset_peak_memory();
    auto t0 = Clock::now();
    {
      auto [v, g] = vg(args);
      eval(v);
      eval(g);
    }
    const double t = ms_since(t0);
    if (i > 0) ours += t;
    our_peak = std::max(our_peak, get_peak_memory() - before);
    if (torch.to) {
      std::fputs("step\n", torch.to);
      // Without the flush "step" would sit in the buffer, and the read below would wait for a
      // reply to a request the child never got.
      std::fflush(torch.to);
      double tm = 0, pk = 0;
      // Blocks until the child reports its milliseconds and peak, so the next step here starts
      // only after torch has finished its own.
      if (std::fscanf(torch.from, "%lf %lf", &tm, &pk) == 2 && i > 0) theirs += tm;
      their_peak = std::max(their_peak, pk);
    }
  }
  std::printf("4-bit block, hidden %d, %d positions, rank %d, %d threads\n", s.hidden, L, rank,
              thread_count());
  std::printf("  ours   %8.1f ms/step  peak %8.1f MB\n", ours / steps, our_peak / 1048576.0);
  if (torch.to) {
    // Closing its input gives the child end of file; the wait then reaps it before the directory
    // holding its inputs is removed.
    std::fclose(torch.to);
    std::fclose(torch.from);
    waitpid(torch.pid, nullptr, 0);
    std::printf("  torch  %8.1f ms/step  peak %8.1f MB (resident growth)\n", theirs / steps,
                their_peak);
    // Skipped when no timed reply was parsed, which would leave a zero divisor.
    if (theirs > 0) std::printf("  ratio (ours / torch) %.2f\n", ours / theirs);
    std::system((std::string("rm -rf '") + dir + "'").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result appear as soon as it is printed, even when stdout is a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = false, with_torch = true, stack = true, block = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--no-torch") == 0) with_torch = false;
    // Each of these flags switches off the other part, so giving both runs neither.
    if (std::strcmp(argv[i], "--stack") == 0) block = false;
    if (std::strcmp(argv[i], "--block") == 0) stack = false;
  }
  if (stack) {
    for (Wrt wrt : {Wrt::kInput, Wrt::kFactors, Wrt::kWeights}) checkpoint_stack(quick, wrt);
  }
  if (block) block_step(quick, with_torch);
  return 0;
}
