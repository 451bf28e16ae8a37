// Seconds per fine-tuning step (forward, backward and AdamW) beside the torch transcription of the
// same step on the CPU with the same thread count: rank-16 adapters on a generated 4-bit Qwen 3 of
// 8 layers and hidden size 1024, and full fine-tuning of its bfloat16 twin, over one 512-token
// example. Each side runs in a process of its own, alternating in one invocation; a process loads
// the model, takes one warm-up step, then times the steps, and reports the median and the peak
// resident memory from the warm-up step on (the loading excluded on both sides). torch takes the
// libblas.so.3 the loader finds: Debian's reference BLAS unless LD_LIBRARY_PATH names another,
// such as the directory of OpenBLAS's OpenMP build (its pthread build contends with torch's own
// OpenMP threads); our side links no BLAS. THREADS may list several counts (4,6,8): each round
// then runs both sides at each of them in turn.
// usage: quon_train_step [THREADS[,THREADS...] [ROUNDS [STEPS]]]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/train/trainer.h"

namespace {

constexpr int kTokens = 512;

// The kernel's high-water mark of the resident set starts again from the current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

quon::TrainConfig step_config(const std::string& model, const std::string& data, bool full) {
  quon::TrainConfig c{};
  c.model = model;
  c.dataset = data;
  c.lora_rank = 16;
  c.lora_alpha = 32.0f;
  c.steps = 1;
  c.max_seq_len = kTokens;
  c.learning_rate = full ? 1e-5f : 1e-4f;
  c.full = full;
  return c;
}

// The child's side: prints "seconds-per-step peak-MB first-loss".
int run_ours(const std::string& model, const std::string& data, bool full, int threads, int steps) {
  mx::detail::set_thread_count(threads);
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  quon::ArchRegistry::instance().reg("Qwen3ForCausalLM", quon::qwen3dense::forward);
  const quon::TrainConfig cfg = step_config(model, data, full);
  quon::QloraTrainCtx ctx;
  quon::TrainResult result;
  if (!quon::qlora_train_prepare(cfg, ctx, result)) return 1;
  if (static_cast<int>(ctx.dataset.examples.at(0).tokens.size()) != kTokens) return 1;
  quon::GradCheckpointGuard checkpointing;  // as the run trains
  reset_peak_rss();
  quon::qlora_train_run_steps(cfg, ctx, result);
  const float first = result.loss;
  std::vector<double> t;
  for (int i = 0; i < steps; ++i) {
    const auto t0 = bench::Clock::now();
    quon::qlora_train_run_steps(cfg, ctx, result);
    t.push_back(bench::seconds_since(t0));
  }
  quon::lora_set_active(nullptr);
  std::printf("%.6f %.1f %.4f\n", bench::spread(t).mid, peak_rss_mb(), first);
  return 0;
}

struct Figures {
  double secs = 0, mb = 0, loss = 0;
};

bool read_figures(const std::string& cmd, Figures& f) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  const int got = std::fscanf(p, "%lf %lf %lf", &f.secs, &f.mb, &f.loss);
  const int st = pclose(p);
  return got == 3 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--ours") {
    return run_ours(argv[2], argv[3], std::string(argv[4]) == "full", std::atoi(argv[5]),
                    std::atoi(argv[6]));
  }
  std::vector<int> thread_counts;
  {
    std::stringstream list(argc > 1 ? argv[1] : "8");
    for (std::string t; std::getline(list, t, ',');) thread_counts.push_back(std::atoi(t.c_str()));
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int steps = argc > 3 ? std::atoi(argv[3]) : 3;
  char tmpl[] = "/tmp/quon_train_step_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string src = QETA_SOURCE_DIR;
  const std::string gen =
      "/usr/bin/python3 " + quote(src + "/win-tarvo-server/arch/testdata/make_dense_checkpoint.py");
  const std::string shape = " --layers 8 --hidden 1024 --vocab 151936 --tied 0";
  const std::string q4 = dir + "/q4", bf16 = dir + "/bf16";
  if (std::system((gen + " qwen3_q4 " + quote(q4) + shape).c_str()) != 0 ||
      std::system((gen + " qwen3_bf16 " + quote(bf16) + shape).c_str()) != 0) {
    return 1;
  }
  // One conversation whose answer runs past the token limit: 512 tokens after truncation.
  const std::string data = dir + "/chat.jsonl";
  {
    std::string answer;
    for (int i = 0; i < 80; ++i) {
      answer += "Step " + std::to_string(i) + ": the river carries the boat past the old mill. ";
    }
    std::ofstream(data) << R"({"messages":[{"role":"user","content":"Tell me a long story."},)"
                        << R"({"role":"assistant","content":")" << answer << "\"}]}\n";
  }
  // The torch side's requests hold the same tokens and mask.
  quon::QloraTrainCtx probe;
  quon::TrainResult scratch;
  if (!quon::qlora_train_load_data(step_config(q4, data, false), probe, scratch)) return 1;
  const quon::TrainExample& e = probe.dataset.examples.at(0);
  std::ostringstream ex;
  ex << "[{\"tokens\":[";
  for (size_t i = 0; i < e.tokens.size(); ++i) ex << (i ? "," : "") << e.tokens[i];
  ex << "],\"mask\":[";
  for (size_t i = 0; i < e.loss_mask.size(); ++i) ex << (i ? "," : "") << int(e.loss_mask[i]);
  ex << "]}]";
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (len <= 0) return 1;
  self[len] = '\0';

  struct Side {
    const char* name;
    std::string ours, theirs;
    std::vector<double> os, ts, om, tm;
    Figures of, tf;
  };
  // The two sides' commands at `threads`, their requests written beside the models.
  auto sides_at = [&](int threads) {
    const std::string tag = std::to_string(threads);
    const std::string common = ",\"steps\":" + std::to_string(steps) + ",\"threads\":" + tag +
                               ",\"examples\":" + ex.str() + "}";
    std::ofstream(dir + "/lora" + tag + ".json")
        << "{\"model\":\"" << q4 << "\",\"rank\":16,\"alpha\":32,\"seed\":1,\"lr\":1e-4" << common;
    std::ofstream(dir + "/full" + tag + ".json")
        << "{\"model\":\"" << bf16 << "\",\"full\":true,\"lr\":1e-5" << common;
    // torch's BLAS threads follow the same count as its own.
    const std::string torch =
        "OPENBLAS_NUM_THREADS=" + tag + " OMP_NUM_THREADS=" + tag + " /usr/bin/python3 " +
        quote(src + "/win-tarvo-server/train/testdata/train_reference.py") + " time ";
    return std::vector<Side>{{"LoRA rank 16, 4-bit base",
                              std::string(self) + " --ours " + quote(q4) + " " + quote(data) +
                                  " lora " + tag + " " + std::to_string(steps),
                              torch + quote(dir + "/lora" + tag + ".json")},
                             {"full, bfloat16 base",
                              std::string(self) + " --ours " + quote(bf16) + " " + quote(data) +
                                  " full " + tag + " " + std::to_string(steps),
                              torch + quote(dir + "/full" + tag + ".json")}};
  };
  std::vector<std::vector<Side>> by_threads;
  for (int t : thread_counts) by_threads.push_back(sides_at(t));
  std::vector<std::string> loads;
  for (int r = 0; r < rounds; ++r) {
    loads.push_back(bench::load_average());
    for (std::vector<Side>& sides : by_threads) {
      for (Side& s : sides) {
        if (!read_figures(s.ours, s.of) || !read_figures(s.theirs, s.tf)) {
          std::fprintf(stderr, "%s: a side failed\n", s.name);
          return 1;
        }
        s.os.push_back(s.of.secs);
        s.om.push_back(s.of.mb);
        s.ts.push_back(s.tf.secs);
        s.tm.push_back(s.tf.mb);
      }
    }
  }
  std::string load_list;
  for (const std::string& l : loads) load_list += (load_list.empty() ? "" : " ") + l;
  std::printf("%s\n", bench::cpu_summary().c_str());
  const char* libs = std::getenv("LD_LIBRARY_PATH");
  std::printf("torch's libblas.so.3: %s\n",
              libs != nullptr ? (std::string("first from ") + libs).c_str() : "the system's");
  std::printf(
      "Qwen 3, 8 layers, hidden 1024, vocabulary 151936, one %d-token example, %d rounds of %d "
      "timed steps, each round every thread count in turn, ours then torch; load at each round's "
      "start %s, at the end %s\n",
      kTokens, rounds, steps, load_list.c_str(), bench::load_average().c_str());
  for (size_t i = 0; i < thread_counts.size(); ++i) {
    std::printf("-- %d threads\n", thread_counts[i]);
    for (const Side& s : by_threads[i]) {
      const bench::Spread o = bench::spread(s.os), t = bench::spread(s.ts);
      std::printf("%s (first loss: ours %.4f, torch %.4f)\n", s.name, s.of.loss, s.tf.loss);
      std::printf("  ours   %7.3f s/step [%.3f-%.3f]  peak RSS %7.1f MB\n", o.mid, o.lo, o.hi,
                  bench::spread(s.om).mid);
      std::printf("  torch  %7.3f s/step [%.3f-%.3f]  peak RSS %7.1f MB\n", t.mid, t.lo, t.hi,
                  bench::spread(s.tm).mid);
      std::vector<double> q;  // per round: both sides under the same load
      for (size_t k = 0; k < s.os.size(); ++k) q.push_back(s.os[k] / s.ts[k]);
      const bench::Spread qr = bench::spread(q);
      if (t.mid > 0) {
        std::printf("  ratio (ours / torch) %.2f; per round %.2f [%.2f-%.2f]\n", o.mid / t.mid,
                    qr.mid, qr.lo, qr.hi);
      }
    }
  }
  std::system(("rm -rf " + quote(dir)).c_str());
  return 0;
}
