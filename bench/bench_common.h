// Pieces the layer and forward benchmarks share: a timer, the machine's read bandwidth, a
// reproducible stream of random words and packed random weights, random token ids and the
// reading of command-line flags.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <initializer_list>
#include <thread>
#include <variant>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline int64_t ns_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

// Median and range of a run's figures.
struct Spread {
  double mid = 0, lo = 0, hi = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// Whether the logits are all finite: random weights of the wrong scale would overflow, and a
// benchmark over NaNs measures nothing useful.
inline bool finite_logits(const mx::array& logits) {
  mx::array f = mx::contiguous(mx::astype(mx::reshape(logits, {-1}), mx::float32));
  f.eval();
  const float* p = f.data<float>();
  for (size_t i = 0; i < f.size(); ++i) {
    if (!std::isfinite(p[i])) return false;
  }
  return true;
}

// The CPU's model, its hardware threads and the vector features the kernels care about.
inline std::string cpu_summary() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model, flags;
  while (std::getline(in, line)) {
    if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    if (flags.empty() && line.rfind("flags", 0) == 0) flags = line.substr(line.find(':') + 2);
  }
  std::string picked;
  std::stringstream fs(flags);
  std::string f;
  while (fs >> f) {
    if (f == "avx2" || f == "fma" || f == "f16c" || f.rfind("avx512", 0) == 0 || f == "avx_vnni" ||
        f == "amx_int8") {
      picked += " " + f;
    }
  }
  if (picked.find("avx512") == std::string::npos) picked += " (no AVX-512)";
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " hardware threads;" +
         picked;
}

// The machine's run queue over the last minute: the shared machine's other work shows here.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// Best of a few passes of all hardware threads summing disjoint slices of a buffer of `bytes`.
// The loop runs at the vector width the including file is compiled for.
inline double read_bandwidth_gbs(size_t bytes) {
  const size_t n = bytes / sizeof(uint64_t);
  std::vector<uint64_t> buf(n);
  for (size_t i = 0; i < n; ++i) buf[i] = i;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<uint64_t> sums(threads);
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const size_t lo = n * t / threads, hi = n * (t + 1) / threads;
        uint64_t a = 0, b = 0, c = 0, d = 0;
        for (size_t i = lo; i + 4 <= hi; i += 4) {
          a += buf[i];
          b += buf[i + 1];
          c += buf[i + 2];
          d += buf[i + 3];
        }
        sums[t] = a + b + c + d;
      });
    }
    for (auto& th : pool) th.join();
    best = std::max(best, static_cast<double>(n * sizeof(uint64_t)) / seconds_since(t0) / 1e9);
  }
  uint64_t total = 0;
  for (uint64_t s : sums) total += s;
  if (total == 42) std::printf(" ");  // keeps the sums alive
  return best;
}

// xorshift64: the same words on every run.
inline uint32_t next_word() {
  static uint64_t state = 0x9E3779B97F4A7C15ULL;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint32_t>(state);
}

// Packed random codes of `bits` (group 64) with centred bf16 scales and biases, shaped
// [lead..., rows, k]; evaluated, and the bytes stored returned.
inline uint64_t put_packed(quon::WeightMap& w, const std::string& stem, mx::Shape lead, int rows,
                           int k, int bits) {
  const int group = 64;
  mx::Shape ws = lead, ss = lead;
  ws.insert(ws.end(), {rows, k * bits / 32});
  ss.insert(ss.end(), {rows, k / group});
  size_t nw = 1, ns = 1;
  for (int d : ws) nw *= static_cast<size_t>(d);
  for (int d : ss) ns *= static_cast<size_t>(d);
  std::vector<uint32_t> words(nw);
  for (auto& v : words) v = next_word();
  const float scale = 1.0f / (4.6f * std::sqrt(static_cast<float>(k)));
  const float levels = static_cast<float>((1 << bits) - 1);
  std::vector<float> s(ns, scale * 15.0f / levels), b(ns, -scale * 7.5f);
  w.insert_or_assign(stem + ".weight", mx::array(words, ws, mx::uint32));
  mx::array sc = mx::astype(mx::array(s, ss), mx::bfloat16);
  mx::array bi = mx::astype(mx::array(b, ss), mx::bfloat16);
  w.insert_or_assign(stem + ".scales", sc);
  w.insert_or_assign(stem + ".biases", bi);
  mx::eval({w.at(stem + ".weight"), sc, bi});
  return nw * 4 + ns * 4;
}

// `n` token ids below `vocab` from a linear congruential stream: the same on every run.
inline std::vector<int32_t> random_tokens(int n, int vocab, uint32_t seed) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int32_t& id : ids) {
    seed = seed * 1664525u + 1013904223u;
    id = static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(vocab));
  }
  return ids;
}

// The non-empty items of a comma-separated list.
inline std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// A comma-separated list of whole numbers.
inline std::vector<int> int_list(const std::string& s) {
  std::vector<int> out;
  for (const std::string& t : split_list(s)) out.push_back(std::atoi(t.c_str()));
  return out;
}

// One command-line flag: "--name N" read into a whole number, "--name TEXT" into a string,
// "--name A,B" into a list of whole numbers or of strings, or "--name" alone setting a switch to
// `turns`.
struct Flag {
  const char* name;
  std::variant<int*, std::string*, bool*, std::vector<int>*, std::vector<std::string>*> into;
  bool turns = true;
};

// Reads argv[1..] into `flags`; false at a flag not among them or one missing its value.
inline bool parse_flags(int argc, char** argv, std::initializer_list<Flag> flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const Flag* f = nullptr;
    for (const Flag& c : flags) {
      if (a == c.name) f = &c;
    }
    if (f == nullptr) return false;
    if (bool* const* b = std::get_if<bool*>(&f->into)) {
      **b = f->turns;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (int* const* n = std::get_if<int*>(&f->into)) {
      **n = std::atoi(v);
    } else if (std::string* const* t = std::get_if<std::string*>(&f->into)) {
      **t = v;
    } else if (std::vector<int>* const* ns = std::get_if<std::vector<int>*>(&f->into)) {
      **ns = int_list(v);
    } else {
      *std::get<std::vector<std::string>*>(f->into) = split_list(v);
    }
  }
  return true;
}

// A benchmark's main: standard output line-buffered, so that each table reaches a log as it is
// printed and what was measured survives a crash; the options read by `parse`, then `run`, an
// exception from which is reported as "<name>: <what>" with status 1.
template <typename Options>
int run_main(int argc, char** argv, const char* name, Options (*parse)(int, char**),
             int (*run)(const Options&)) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options opt = parse(argc, argv);
  try {
    return run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

// `threads` at most the machine's hardware threads: more only measures the scheduler.
inline int clamp_threads(int threads) {
  return std::min(threads, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// Every count of the list at most the machine's hardware threads, each once; false when one is
// below 1.
inline bool clamp_thread_list(std::vector<int>& threads) {
  std::vector<int> out;
  for (int t : threads) {
    if (t < 1) return false;
    t = clamp_threads(t);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  threads = out;
  return true;
}

}  // namespace bench
