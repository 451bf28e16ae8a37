// Greedy decoding with a Qwen 3.5 checkpoint's multi-token-prediction head beside plain greedy
// decoding, through the server's own loading (load_model_state: weights, sidecar, tokenizer) and
// generation (generate) in this process.
//
// The checkpoint is the synthetic 4-bit hybrid writer's smaller shape (hidden 1024, 12 layers,
// the Qwen 3 vocabulary and tokenizer, tied head: a decode step reads about 0.25 GB of weights,
// so it is bound by them), its output projections damped so that the model repeats the latest
// token (after the first one, which the prompt may still move). Two heads sit beside it as
// sidecars: one that predicts the token it is given, and so agrees with the model by construction,
// and one of random weights. Every round runs, in an order that flips every round, plain decoding
// (QETA_MTP unset) and QETA_MTP=1 with QETA_MTP_K 1 to 4 with either head, n-gram drafting off
// throughout and the draft governor off (so that the random head keeps drafting instead of
// switching itself off), then the K=1 and K=4 runs again as served: the governor on and re-armed
// for each run, so that a head that never agrees stops drafting for its request. Each run's decode line gives the tokens a second, the accepted of the
// proposed drafts and the target forwards; every run's text must be piece for piece that of plain
// decoding.
//
// usage: quon_qwen35_mtp_decode [--threads 8] [--rounds 3] [--gen 128] [--dir ROOT]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/synthetic_qwen35.h"
#include "bench/synthetic_weights.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/draft_governor.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/model/mtp_sidecar.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/runtime/model_load.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  int threads = 8;
  int rounds = 3;
  int gen = 128;
  std::string dir;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quon_qwen35_mtp_decode [--threads 8] [--rounds N] [--gen N] [--dir ROOT]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (!bench::parse_flags(argc, argv,
                          {{"--threads", &o.threads},
                           {"--rounds", &o.rounds},
                           {"--gen", &o.gen},
                           {"--dir", &o.dir}})) {
    usage();
  }
  if (o.threads < 1 || o.rounds < 1 || o.gen < 8) usage();
  o.threads = bench::clamp_threads(o.threads);
  return o;
}

// What one generation reports on its decode line.
struct DecodeLine {
  int tokens = 0;
  double seconds = 0;
  long accepted = 0, proposed = 0, target_forwards = 0;
  bool mtp = false;
};

DecodeLine parse_decode_line(const std::string& log) {
  DecodeLine d;
  const size_t at = log.find("decode: ");
  if (at == std::string::npos ||
      std::sscanf(log.c_str() + at, "decode: %d tok in %lfs", &d.tokens, &d.seconds) != 2) {
    throw std::runtime_error("no decode line in:\n" + log);
  }
  const size_t m = log.find("[mtp: ", at);
  if (m != std::string::npos) {
    int tok = 0;
    d.mtp = std::sscanf(log.c_str() + m, "[mtp: %ld/%ld = %*f%% acc, %*fx = %d tok / %ld",
                        &d.accepted, &d.proposed, &tok, &d.target_forwards) == 4;
  }
  if (!d.mtp) d.target_forwards = d.tokens;
  return d;
}

// Standard error goes to a file while `fn` runs; returns what was written there.
template <typename F>
std::string capture_stderr(F&& fn) {
  char path[] = "/tmp/qeta_mtp_bench_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  try {
    fn();
  } catch (...) {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    ::unlink(path);
    throw;
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  return text;
}

using bench::Spread;
using bench::spread;

struct Config {
  std::string name;
  std::string head;  // "" plain, else "agree" or "random"
  int k = 0;
  // As served: the draft governor on and re-armed for the run, so a head that never agrees
  // stops drafting for its request.
  bool served = false;
};

struct Results {
  std::vector<double> rate, ratio;
  long accepted = 0, proposed = 0, tokens = 0, forwards = 0;
  bool identical = true;
};

int run(const Options& opt) {
  std::printf("CPU: %s\n", bench::cpu_summary().c_str());
  const bench::HybridShape shape = bench::mtp_hybrid_shape();
  const std::string root = opt.dir.empty() ? bench::temp_root() + "/qeta_qwen35_mtp" : opt.dir;
  const std::string dir = bench::ensure_synthetic_qwen35(shape, root + "/model");
  bench::ensure_qwen3_tokenizer(dir);
  // One sidecar root per head; the model's sidecar path under each.
  std::map<std::string, std::string> head_root, head_path;
  for (const std::string head : {"agree", "random"}) {
    head_root[head] = root + "/heads/" + head;
    ::setenv("QETA_MTP_SIDECAR_DIR", head_root[head].c_str(), 1);
    head_path[head] = quon::mtp_sidecar_path(dir).string();
    bench::write_mtp_sidecar(shape, head_path[head], head == "agree");
  }

  ::setenv("QETA_NO_NGRAM", "1", 1);
  ::setenv("QETA_MTP", "1", 1);
  ::setenv("QETA_MTP_SIDECAR_DIR", head_root["agree"].c_str(), 1);
  quon::install_arch_registry_lookup();  // as the program does before its first load
  quon::ServerState state = quon::load_model_state(dir);
  std::string loaded = "agree";
  quon::DraftGovernor::instance().set_enabled(false);
  tensor::detail::set_thread_count(opt.threads);

  double weight_bytes = 0, head_bytes = 0;
  for (const auto& [name, a] : state.weights) {
    (name.rfind("mtp.", 0) == 0 ? head_bytes : weight_bytes) += static_cast<double>(a.nbytes());
  }
  std::printf(
      "model: %s, %d layers (%d gated-delta linear attention, %d full attention), hidden %d, MLP "
      "%d, vocab %d, tied head, 4-bit affine group 64, output projections damped by %g: %.4f GB "
      "of weights read per decoded token; draft head %.4f GB besides the embedding table it "
      "reads as its head\n",
      state.config.arch.c_str(), shape.layers, shape.linear_layers(), shape.full_layers(),
      shape.hidden, shape.inter, shape.vocab, static_cast<double>(shape.damp), weight_bytes / 1e9,
      head_bytes / 1e9);

  auto use_head = [&](const std::string& head) {
    if (head.empty() || head == loaded) return;
    for (auto it = state.weights.begin(); it != state.weights.end();) {
      it = it->first.rfind("mtp.", 0) == 0 ? state.weights.erase(it) : std::next(it);
    }
    ::setenv("QETA_MTP_SIDECAR_DIR", head_root[head].c_str(), 1);
    capture_stderr([&] { quon::load_weights_mtp(dir, state.weights); });
    quon::preload_weights(state.weights);
    loaded = head;
  };

  quon::GenerateRequest request;
  request.prompt = "The quick brown fox jumps over the lazy dog";
  request.temperature = 0.0f;
  request.top_k = 1;
  request.max_tokens = opt.gen;

  auto generate = [&](const Config& c, std::vector<std::string>& pieces) {
    use_head(c.head);
    if (c.head.empty()) {
      ::unsetenv("QETA_MTP");
      ::unsetenv("QETA_MTP_K");
    } else {
      ::setenv("QETA_MTP", "1", 1);
      ::setenv("QETA_MTP_K", std::to_string(c.k).c_str(), 1);
    }
    pieces.clear();
    const std::string log = capture_stderr([&] {
      quon::DraftGovernor::instance().set_enabled(c.served);
      if (c.served) quon::DraftGovernor::instance().rearm("bench run");
      quon::generate(
          request, state.weights, state.config, state.tokenizer,
          [&](const std::string& piece) {
            pieces.push_back(piece);
            return true;
          },
          nullptr);
    });
    const DecodeLine d = parse_decode_line(log);
    if (!c.head.empty() && !d.mtp) {
      throw std::runtime_error(c.name + ": the decode line shows no drafting:\n" + log);
    }
    return d;
  };

  std::vector<Config> configs{{"plain", "", 0}};
  for (const std::string head : {"agree", "random"}) {
    for (int k = 1; k <= 4; ++k) configs.push_back({head + " K=" + std::to_string(k), head, k});
  }
  for (const std::string head : {"agree", "random"}) {
    for (int k : {1, 4}) {
      configs.push_back({head + " K=" + std::to_string(k) + " served", head, k, true});
    }
  }
  // Warm-up, and the text every run must give.
  std::vector<std::string> want, got;
  generate(configs[0], want);
  generate(configs[1], got);
  generate(configs[0], want);
  std::string text;
  for (const std::string& p : want) text += p;
  std::printf(
      "prompt \"%s\"; %d tokens greedy; %d threads; %d rounds, the order flipping every round; "
      "n-gram drafting off; the draft governor off except in the rows marked served\nplain text (%zu pieces): \"%.60s%s\"\n",
      request.prompt.c_str(), opt.gen, opt.threads, opt.rounds, want.size(), text.c_str(),
      text.size() > 60 ? "..." : "");

  std::map<std::string, Results> results;
  std::string loads;
  std::vector<double> bw;
  for (int round = 0; round < opt.rounds; ++round) {
    loads += (loads.empty() ? "" : " ") + bench::load_average();
    bw.push_back(bench::read_bandwidth_gbs(size_t{1} << 30));
    std::vector<Config> order = configs;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    std::map<std::string, double> rate;
    for (const Config& c : order) {
      const DecodeLine d = generate(c, got);
      Results& r = results[c.name];
      rate[c.name] = d.tokens / d.seconds;
      r.rate.push_back(d.tokens / d.seconds);
      r.accepted += d.accepted;
      r.proposed += d.proposed;
      r.tokens += d.tokens;
      r.forwards += d.target_forwards;
      if (got != want) r.identical = false;
    }
    for (const Config& c : configs) results[c.name].ratio.push_back(rate[c.name] / rate["plain"]);
  }

  const Spread b = spread(bw);
  std::printf("\nread bandwidth %.1f GB/s [%.1f..%.1f]; load average at each round's start: %s\n",
              b.mid, b.lo, b.hi, loads.c_str());
  std::printf("%-20s %-24s %-22s %-10s %-12s %-18s %s\n", "", "decode t/s", "vs plain (per round)",
              "accepted", "of proposed", "tokens/target fwd", "tokens identical to plain");
  bool all_identical = true;
  for (const Config& c : configs) {
    const Results& r = results[c.name];
    const Spread s = spread(r.rate), q = spread(r.ratio);
    char acc[32] = "-", prop[32] = "-";
    if (!c.head.empty()) {
      std::snprintf(acc, sizeof acc, "%.1f %%", r.proposed ? 100.0 * r.accepted / r.proposed : 0);
      std::snprintf(prop, sizeof prop, "%ld/%ld", r.accepted, r.proposed);
    }
    char rate[48], ratio[48];
    std::snprintf(rate, sizeof rate, "%.1f [%.1f..%.1f]", s.mid, s.lo, s.hi);
    std::snprintf(ratio, sizeof ratio, "%.2f [%.2f..%.2f]", q.mid, q.lo, q.hi);
    std::printf("%-20s %-24s %-22s %-10s %-12s %-18.2f %s\n", c.name.c_str(), rate, ratio, acc,
                prop, r.forwards ? static_cast<double>(r.tokens) / r.forwards : 0.0,
                r.identical ? "yes" : "NO");
    all_identical = all_identical && r.identical;
  }
  const Spread plain = spread(results["plain"].rate);
  std::printf("plain decode reaches %.2f of the read bandwidth (weights only)\n",
              plain.mid * weight_bytes / (b.mid * 1e9));
  std::printf("greedy tokens identical in every run: %s\n", all_identical ? "yes" : "NO");
  return all_identical ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main(argc, argv, "quon_qwen35_mtp_decode", parse, run);
}
