// The hybrid family (gated DeltaNet layers, every fourth layer full attention) served by the real
// server to concurrent streams, next to single-stream decode in process and llama.cpp's, and the
// reuse of a long shared prompt prefix across requests.
//
// The checkpoint is the decode benchmark's synthetic 4-bit hybrid (hidden 2048, 24 layers, the
// Qwen 3 vocabulary), written once under $TMPDIR with the Qwen 3 tokenizer files beside it so
// that the server loads it. The server is the real program, a child process on a free loopback
// port with QETA_NO_NGRAM=1 and QETA_MAX_BATCH=16, so that concurrent requests share one batched
// forward per step.
//
// Decode. Each round runs, in an order that flips every round: llama.cpp's greedy decode after a
// short prompt on the Llama of equal weight bytes (the decode benchmark's peer model); the
// hybrid's registered single-sequence forward doing the same in this process; and the server
// streaming 1, 4 and 16 concurrent chat completions of different prompts. The server's streams
// are made to choose one single-byte token at every step (a logit bias), so that after the
// stream's first text every event carries exactly one token and the end-of-text tokens never
// end a stream early; the forward's work does not depend on which token it is fed. A stream's
// rate counts its tokens from its first text event to its last one-token event; the aggregate
// counts every stream's tokens over the span in which all of them were decoding.
//
// Prefix reuse, in process through the batched forward as the server's model thread calls it
// (one row, QETA_KV_REUSE=1, block 256): a first request of a 4096-token prefix and a 64-token
// tail publishes the state at 4096; a second request with another tail then restores it
// ("warm") and is compared with the same prompt run on a row that does not enter reuse ("cold"):
// time of the request and its logits, bit for bit, for the prefill and a few greedy steps after.
//
// A cold prefill of the 4160-token prompt takes over a minute: 32 tokens a stream and one prefix
// round keep the whole run near ten minutes on a shared machine.
//
// A long prompt admitted beside decoding rows (--admit N, a prompt of about N tokens): two
// streams decode while the prompt's request (one token, with its top log-probabilities) is
// admitted, once with prompts taken in whole (QETA_PREFILL_CHUNK=0) and once by pieces of the
// default chunk, each on a server of its own. Measured: the longest gap between two events of the
// decoding streams while the prompt goes in, and the request's time against the same request
// sent alone (cold: the server keeps no prefix), whose log-probabilities must be identical.
// --admit-whole 0 leaves out the server that takes prompts in whole.
//
// usage: quon_qwen35_serve [--threads 8] [--rounds 3] [--gen 32] [--streams 1,4,16]
//                          [--prefix 4096] [--tail 64] [--prefix-rounds 1] [--admit 0]
//                          [--admit-whole 1] [--dir ROOT]
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/decode_bench.h"
#include "bench/llama_peer.h"
#include "bench/server_child.h"
#include "bench/synthetic_llama.h"
#include "bench/synthetic_qwen35.h"
#include "bench/synthetic_weights.h"
#include "tensor/quantized.h"
#include "tensor/thread_pool.h"
#include "testkit/ports.h"
#include "win-tarvo-server/arch/qwen35/row_state.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/sample/sampler.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

extern char** environ;

namespace {

struct Options {
  int threads = 8;
  int rounds = 3;
  int gen = 32;
  std::vector<int> streams{1, 4, 16};
  int prefix = 4096;
  int tail = 64;
  int prefix_rounds = 1;
  int admit = 0;
  int admit_whole = 1;
  std::string dir;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quon_qwen35_serve [--threads 8] [--rounds 3] [--gen 32] [--streams 1,4,16]\n"
               "                         [--prefix 4096] [--tail 64] [--prefix-rounds 1] "
               "[--admit 0] [--admit-whole 1] [--dir ROOT]\n");
  std::exit(2);
}


Options parse(int argc, char** argv) {
  Options o;
  if (!bench::parse_flags(argc, argv,
                          {{"--threads", &o.threads},
                           {"--rounds", &o.rounds},
                           {"--gen", &o.gen},
                           {"--streams", &o.streams},
                           {"--prefix", &o.prefix},
                           {"--tail", &o.tail},
                           {"--prefix-rounds", &o.prefix_rounds},
                           {"--admit", &o.admit},
                           {"--admit-whole", &o.admit_whole},
                           {"--dir", &o.dir}})) {
    usage();
  }
  o.threads = bench::clamp_threads(o.threads);
  // The first text leaves with the 13th token, so a stream needs a few more to be timed.
  if (o.threads < 1 || o.rounds < 1 || o.gen < 24 || o.streams.empty() || o.prefix < 256 ||
      o.tail < 1 || o.prefix_rounds < 0 || o.admit < 0) {
    usage();
  }
  for (int s : o.streams) {
    if (s < 1 || s > 16) usage();
  }
  return o;
}

using bench::random_tokens;

using bench::Spread;
using bench::spread;

std::string cell(const Spread& s, const char* fmt = "%.2f [%.2f..%.2f]") {
  char b[80];
  std::snprintf(b, sizeof b, fmt, s.mid, s.lo, s.hi);
  return b;
}

// --- the checkpoint and the peer model -----------------------------------------------------

// The id of a one-byte piece of the tokenizer's vocabulary.
int32_t piece_id(const std::string& dir, const std::string& piece) {
  std::ifstream in(fs::path(dir) / "tokenizer.json");
  const nlohmann::json j = nlohmann::json::parse(in);
  return j.at("model").at("vocab").at(piece).get<int32_t>();
}


// --- the server ------------------------------------------------------------------------------

using testkit::free_port;

// The server with this process's environment less HOME and every QETA_ setting, a home of its
// own and the given settings; its output goes to `log`.
pid_t start_server(const std::string& model, int port, const std::string& home,
                   const std::vector<std::string>& settings, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("QETA_", 0) != 0) env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  for (const std::string& s : settings) env.push_back(s);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string port_text = std::to_string(port);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The server goes with this process, however it ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  const char* argv[] = {QETA_SERVER_BIN,   "--host",  "127.0.0.1",   "--port",
                        port_text.c_str(), "--model", model.c_str(), nullptr};
  execve(QETA_SERVER_BIN, const_cast<char* const*>(argv), envp.data());
  _exit(127);
}

using bench::stop_server;

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string get_body(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  return ok ? body : std::string();
}

bool wait_ready(pid_t pid, const std::string& base, int timeout_s) {
  const Clock::time_point t0 = Clock::now();
  while (seconds_since(t0) < timeout_s) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    const nlohmann::json j = nlohmann::json::parse(get_body(base + "/health"), nullptr, false);
    if (j.is_object() && j.value("status", "") == "ready") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One streamed chat completion: when each text event arrived and how much text it carried.
struct Stream {
  std::string error;
  Clock::time_point t0;
  std::string buffer;
  std::vector<double> at;     // seconds from the common start
  std::vector<size_t> bytes;  // text bytes of each event
  std::vector<bool> final;    // the event carries the finish reason
  std::string text;
  int completion_tokens = -1;
  const std::atomic<bool>* stop = nullptr;  // set: the transfer is cut off

  void event(const std::string& data, double when) {
    if (data == "[DONE]") return;
    const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_object()) return;
    if (j.contains("usage") && j["usage"].is_object()) {
      completion_tokens = j["usage"].value("completion_tokens", -1);
    }
    if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) return;
    const nlohmann::json& choice = j["choices"][0];
    size_t n = 0;
    if (choice.contains("delta") && choice["delta"].is_object()) {
      for (const char* key : {"reasoning_content", "content"}) {
        if (choice["delta"].contains(key) && choice["delta"][key].is_string()) {
          const std::string t = choice["delta"][key];
          n += t.size();
          text += t;
        }
      }
    }
    const bool fin = choice.contains("finish_reason") && choice["finish_reason"].is_string();
    if (n == 0 && !fin) return;
    at.push_back(when);
    bytes.push_back(n);
    final.push_back(fin);
  }
  void feed(const char* data, size_t n) {
    const double when = seconds_since(t0);
    buffer.append(data, n);
    size_t end;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      const std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      if (block.rfind("data: ", 0) == 0) event(block.substr(6), when);
    }
  }

  // Tokens emitted by `when`, one per byte of text, less the constant the stream holds back;
  // only differences of it are used.
  double tokens_at(double when) const {
    size_t sum = 0;
    for (size_t i = 0; i < at.size() && at[i] <= when; ++i) sum += bytes[i];
    return static_cast<double>(sum);
  }
  // The span of one-token events: from the first text event to the last event that carried
  // exactly one token (the end flushes the held-back text at once).
  double first() const { return at.empty() ? -1 : at.front(); }
  double last_single() const {
    for (size_t i = at.size(); i-- > 1;) {
      if (bytes[i] == 1 && !final[i]) return at[i];
    }
    return -1;
  }
  double rate() const {
    const double a = first(), b = last_single();
    if (a < 0 || b <= a) return 0;
    return (tokens_at(b) - tokens_at(a)) / (b - a);
  }
};

size_t on_sse(char* data, size_t size, size_t n, void* user) {
  static_cast<Stream*>(user)->feed(data, size * n);
  return size * n;
}

int stop_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Stream& s = *static_cast<const Stream*>(user);
  return s.stop != nullptr && s.stop->load() ? 1 : 0;
}

void run_stream(const std::string& url, const std::string& body, Stream& s) {
  CURL* curl = curl_easy_init();
  if (s.stop != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_check);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &s);
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_sse);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 900L);
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    // cut off on purpose
  } else if (rc != CURLE_OK) {
    s.error = curl_easy_strerror(rc);
  } else if (code != 200) {
    s.error = "HTTP " + std::to_string(code) + ": " + s.buffer;
  }
}

// Sixteen different questions of different lengths.
std::string chat_body(int i, int max_tokens, int32_t forced) {
  static const char* kTopics[] = {"harbours", "rivers", "birds", "metals", "planets", "trees",
                                  "fruits",   "stars",  "tools", "songs",  "ships",   "cities",
                                  "stones",   "clouds", "games", "bridges"};
  std::string q = "Tell me about " + std::to_string(3 + i % 5) + " " + kTopics[i % 16] + ".";
  for (int k = 0; k < i % 4; ++k) q += " Give a few details about each of them, please.";
  const nlohmann::json body = {
      {"model", "bench"},
      {"messages", {{{"role", "user"}, {"content", q}}}},
      {"max_tokens", max_tokens},
      {"temperature", 0},
      {"top_k", 1},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
      {"logit_bias", {{std::to_string(forced), 100}}},
  };
  return body.dump();
}

struct ServeRound {
  std::vector<double> per_stream;  // each stream's own rate
  double aggregate = 0;            // all streams' tokens over the span all were decoding
  bool ok = false;
  std::string why;
};

// `n` streams at once, each its own question.
ServeRound serve_round(const std::string& base, int n, int gen, int32_t forced, int offset) {
  const std::string url = base + "/v1/chat/completions";
  std::vector<Stream> streams(static_cast<size_t>(n));
  std::vector<std::string> bodies;
  for (int i = 0; i < n; ++i) bodies.push_back(chat_body((i + offset) % 16, gen, forced));
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    streams[size_t(i)].t0 = t0;
    threads.emplace_back([&, i] { run_stream(url, bodies[size_t(i)], streams[size_t(i)]); });
  }
  for (std::thread& t : threads) t.join();
  ServeRound r;
  double start = 0, end = 1e300;
  for (const Stream& s : streams) {
    if (!s.error.empty()) {
      r.why = s.error;
      return r;
    }
    if (s.completion_tokens != gen || s.text != std::string(size_t(gen), 'x')) {
      r.why = "a stream gave " + std::to_string(s.completion_tokens) + " tokens of text \"" +
              s.text.substr(0, 40) + "\"";
      return r;
    }
    r.per_stream.push_back(s.rate());
    start = std::max(start, s.first());
    end = std::min(end, s.last_single());
  }
  if (end <= start) {
    r.why = "the streams were never all decoding at once";
    return r;
  }
  double tokens = 0;
  for (const Stream& s : streams) tokens += s.tokens_at(end) - s.tokens_at(start);
  r.aggregate = tokens / (end - start);
  r.ok = true;
  return r;
}

// A chat request of a long prompt of about `tokens` tokens (pseudo-random lowercase words),
// answered with one token and its top log-probabilities.
std::string admit_body(int tokens) {
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < tokens / 2; ++i) {
    for (int k = 0; k < 4; ++k) {
      x = x * 1103515245u + 12345u;
      text += static_cast<char>('a' + (x >> 16) % 26);
    }
    text += ' ';
  }
  const nlohmann::json body = {
      {"model", "bench"},      {"messages", {{{"role", "user"}, {"content", text}}}},
      {"max_tokens", 1},       {"temperature", 0},
      {"top_k", 1},            {"logprobs", true},
      {"top_logprobs", 5},
  };
  return body.dump();
}

struct Answer {
  double seconds = 0;
  std::string logprobs;  // the choice's log-probabilities as JSON text
  int prompt_tokens = 0;
  std::string error;
};

Answer post_answer(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 1800L);
  const Clock::time_point t0 = Clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  Answer a;
  a.seconds = seconds_since(t0);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (rc != CURLE_OK || !j.is_object() || !j.contains("choices")) {
    a.error = rc != CURLE_OK ? curl_easy_strerror(rc) : out.substr(0, 200);
    return a;
  }
  a.logprobs = j["choices"][0].value("logprobs", nlohmann::json()).dump();
  a.prompt_tokens = j.value("usage", nlohmann::json::object()).value("prompt_tokens", 0);
  return a;
}

struct AdmitRound {
  Answer solo, beside;
  double longest_gap = 0;  // of the decoding streams, while the prompt went in
  std::string why;
};

// The long prompt alone, then beside two decoding streams.
AdmitRound admit_round(const std::string& base, int tokens, int32_t forced) {
  const std::string url = base + "/v1/chat/completions";
  const std::string body = admit_body(tokens);
  AdmitRound r;
  r.solo = post_answer(url, body);
  if (!r.solo.error.empty()) {
    r.why = "alone: " + r.solo.error;
    return r;
  }
  std::atomic<bool> stop{false};
  std::vector<Stream> streams(2);
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    streams[size_t(i)].t0 = t0;
    streams[size_t(i)].stop = &stop;
    threads.emplace_back([&, i] {
      run_stream(url, chat_body(i + 3, 4000, forced), streams[size_t(i)]);
    });
  }
  auto decoding = [&] {
    for (const Stream& s : streams) {
      if (s.at.size() < 3 || !s.error.empty()) return false;
    }
    return true;
  };
  while (!decoding() && seconds_since(t0) < 600) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double from = seconds_since(t0);
  r.beside = post_answer(url, body);
  const double to = seconds_since(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  for (const Stream& s : streams) {
    if (!s.error.empty()) {
      r.why = "a decoding stream: " + s.error;
      return r;
    }
    double prev = from;
    for (double at : s.at) {
      if (at <= from) continue;
      r.longest_gap = std::max(r.longest_gap, at - prev);
      prev = at;
      if (at > to) break;
    }
  }
  if (!r.beside.error.empty()) r.why = "beside the streams: " + r.beside.error;
  return r;
}

// The most rows the server's log reports in one shared forward.
int most_active(const std::string& log) {
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int most = 0;
  const std::string key = " active in shared forward";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t start = text.rfind(' ', at - 1);
    if (start != std::string::npos) most = std::max(most, std::atoi(text.c_str() + start + 1));
  }
  return most;
}

// --- in process --------------------------------------------------------------------------------

struct Model : bench::RegisteredModel {
  const quon::ArchBatchFn* batch = nullptr;

  // Greedy decode after `prompt` from an empty state, as the decode benchmark times it.
  double decode_after(const std::vector<int32_t>& prompt, int steps) {
    reset();
    forward(prompt);
    const double rate = decode(2, steps);
    reset();
    return rate;
  }
  // One row through the batched forward: the prompt, then `steps` greedy tokens; the bits of
  // every call's logits in `bits`, the prompt call's time in seconds returned.
  double batch_request(quon::ArchRowState& row, const std::vector<int32_t>& prompt, int steps,
                       std::vector<std::string>& bits) {
    const int32_t V = cfg.vocab_size;
    std::vector<quon::ArchRowState*> rows{&row};
    const Clock::time_point t0 = Clock::now();
    mx::array logits =
        (*batch)({mx::array(prompt, {static_cast<int>(prompt.size())}, mx::int32)}, rows, w, cfg);
    logits.eval();
    const double s = seconds_since(t0);
    for (int i = 0;; ++i) {
      mx::array c = mx::contiguous(mx::astype(mx::reshape(logits, {V}), mx::float32));
      c.eval();
      bits.emplace_back(c.data<char>(), c.nbytes());
      if (i == steps) break;
      const int32_t tok = quon::sample_token(c, 1, 0.0f, 1.0f, 0.0f);
      logits = (*batch)({mx::array({tok}, {1}, mx::int32)}, rows, w, cfg);
      logits.eval();
    }
    return s;
  }
};

}  // namespace

int run(const Options& opt);

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return bench::run_main(argc, argv, "quon_qwen35_serve", parse, run);
}

int run(const Options& opt) {
  const std::string tmp = bench::temp_root();
  const std::string base_dir = opt.dir.empty() ? tmp + "/qeta_qwen35_decode" : opt.dir;

  // Scratch of this run: the server's home and log, the reuse snapshots; removed at the end.
  std::string scratch_tmpl = tmp + "/qeta_qwen35_serve.XXXXXX";
  if (mkdtemp(scratch_tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  struct Scratch {
    fs::path dir;
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } scratch{scratch_tmpl};
  fs::create_directories(scratch.dir / "home");
  // The batched forward's reuse reads its settings once, at its first call.
  ::setenv("QETA_KV_REUSE", "1", 1);
  ::unsetenv("QETA_KV_BLOCK");
  ::setenv("QETA_SESSION_DIR", (scratch.dir / "session").c_str(), 1);

  std::printf("CPU: %s\n", bench::cpu_summary().c_str());
  const bench::HybridShape shape;
  const std::string dir = bench::ensure_synthetic_qwen35(shape, base_dir + "/hybrid");
  bench::ensure_qwen3_tokenizer(dir);
  const int32_t forced = piece_id(dir, "x");

  Model m;
  m.load(dir, /*preload=*/true);
  quon::set_loaded_model_dir(dir);
  m.batch = quon::arch_batch_fn(m.cfg.arch);
  if (m.batch == nullptr) throw std::runtime_error("no batched forward for " + m.cfg.arch);
  const int vocab = m.cfg.vocab_size;
  double hybrid_bytes = 0;
  for (const auto& [name, a] : m.w) {
    if (!shape.tied && name.rfind("language_model.model.embed_tokens.", 0) == 0) continue;
    hybrid_bytes += static_cast<double>(a.nbytes());
  }

  const bench::LlamaShape lshape = bench::matching_llama(shape, hybrid_bytes);
  char lname[96];
  std::snprintf(lname, sizeof lname, "/llama_h%d_l%d_ffn%d_v%d%s", lshape.hidden, lshape.layers,
                lshape.inter, lshape.vocab, lshape.tied ? "_tied" : "");
  const bench::SyntheticModel lfiles =
      bench::ensure_synthetic_llama(lshape, base_dir + lname, /*with_ours=*/false);
  const int short_prompt = 16;
  bench::LlamaPeer peer(QETA_PEER_LIB_DIR, lfiles.gguf, short_prompt + opt.gen + 64, 64, 512);
  double llama_bytes = static_cast<double>(peer.model_bytes());
  if (!lshape.tied) {
    llama_bytes -= static_cast<double>(
        bench::packed_q4_bytes(uint64_t(lshape.vocab), uint64_t(lshape.hidden)));
  }
  std::printf(
      "hybrid: %s: %d layers (%d gated-delta, %d full attention), hidden %d, MLP %d, vocab %d, "
      "4-bit group 64, %.4f GB read per decoded token; Qwen 3 tokenizer\n",
      dir.c_str(), shape.layers, shape.linear_layers(), shape.full_layers(), shape.hidden,
      shape.inter, shape.vocab, hybrid_bytes / 1e9);
  std::printf(
      "llama (peer): node-llama-cpp 3.21.1 prebuilt CPU (%s); %d layers, hidden %d, MLP %d, "
      "Q4_0, %.4f GB read per decoded token (%+.2f %% against the hybrid)\n",
      peer.backend().c_str(), lshape.layers, lshape.hidden, lshape.inter, llama_bytes / 1e9,
      100 * (llama_bytes / hybrid_bytes - 1));

  tensor::detail::set_thread_count(opt.threads);
  tensor::set_qmm_int8_activations(false);
  peer.set_threads(opt.threads);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string log = (scratch.dir / "server.log").string();
  const std::vector<std::string> settings = {"QETA_NO_NGRAM=1", "QETA_MAX_BATCH=16",
                                             "QETA_ARRAY_THREADS=" + std::to_string(opt.threads)};
  const pid_t server = start_server(dir, port, (scratch.dir / "home").string(), settings, log);
  struct Stop {
    pid_t pid;
    ~Stop() { stop_server(pid); }
  } stop{server};
  if (!wait_ready(server, base, 900)) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "the server did not become ready; its log:\n%s\n", text.c_str());
    return 1;
  }
  std::printf("server: %s on %s, QETA_NO_NGRAM=1 QETA_MAX_BATCH=16 QETA_ARRAY_THREADS=%d\n",
              QETA_SERVER_BIN, base.c_str(), opt.threads);

  // Warm every side once.
  const std::vector<int32_t> prompt = random_tokens(short_prompt, vocab, 21);
  {
    peer.resume();
    peer.truncate(bench::LlamaPeer::Ctx::short_run, 0);
    peer.feed(bench::LlamaPeer::Ctx::short_run, random_tokens(short_prompt, vocab, 5));
    peer.decode(bench::LlamaPeer::Ctx::short_run, 1, 8);
    peer.truncate(bench::LlamaPeer::Ctx::short_run, 0);
    peer.pause();
    m.decode_after(prompt, 8);
    const ServeRound w = serve_round(base, 4, 24, forced, 12);
    if (!w.ok) throw std::runtime_error("warm-up streams: " + w.why);
  }

  std::printf(
      "\ndecode: %d tokens a stream; llama.cpp and in process greedy after a %d-token prompt; "
      "server streams of chat prompts of %s tokens' length; %d threads everywhere; %d rounds, "
      "sides in an order that flips every round\n",
      opt.gen, short_prompt, "about 20 to 50", opt.threads, opt.rounds);
  std::vector<std::string> sides = {"llama.cpp", "in process"};
  for (int s : opt.streams) sides.push_back("server " + std::to_string(s));
  std::map<std::string, std::vector<double>> single, per_stream, aggregate;
  std::vector<std::string> loads;
  for (int round = 0; round < opt.rounds; ++round) {
    loads.push_back(bench::load_average());
    std::vector<std::string> order = sides;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const std::string& side : order) {
      if (side == "llama.cpp") {
        peer.resume();
        single[side].push_back(bench::peer_decode_rate(peer, prompt, opt.gen));
        peer.pause();
      } else if (side == "in process") {
        single[side].push_back(m.decode_after(prompt, opt.gen));
      } else {
        const int n = std::atoi(side.c_str() + 7);
        const ServeRound r = serve_round(base, n, opt.gen, forced, round);
        if (!r.ok) throw std::runtime_error(side + ": " + r.why);
        const Spread s = spread(r.per_stream);
        per_stream[side].push_back(s.mid);
        aggregate[side].push_back(r.aggregate);
        std::printf("  round %d, %s: aggregate %.2f t/s, per stream median %.2f [%.2f..%.2f]\n",
                    round + 1, side.c_str(), r.aggregate, s.mid, s.lo, s.hi);
      }
    }
  }
  std::string load_list;
  for (const std::string& l : loads) load_list += (load_list.empty() ? "" : " ") + l;
  std::printf(
      "\n-- decode, %d threads; medians [min..max] over %d rounds; load average at each "
      "round's start: %s\n",
      opt.threads, opt.rounds, load_list.c_str());
  std::printf("%-22s %-28s %-28s %s\n", "", "aggregate t/s", "per stream t/s",
              "ratio to in process / to llama.cpp (aggregate)");
  const Spread ours = spread(single["in process"]), llama = spread(single["llama.cpp"]);
  std::printf("%-22s %-28s %-28s\n", "llama.cpp, 1 stream", cell(llama).c_str(),
              cell(llama).c_str());
  std::printf("%-22s %-28s %-28s %.2f\n", "hybrid in process, 1", cell(ours).c_str(),
              cell(ours).c_str(), ours.mid / llama.mid);
  for (int n : opt.streams) {
    const std::string side = "server " + std::to_string(n);
    const Spread a = spread(aggregate[side]), p = spread(per_stream[side]);
    char label[48];
    std::snprintf(label, sizeof label, "hybrid server, %d", n);
    std::printf("%-22s %-28s %-28s %.2f / %.2f\n", label, cell(a).c_str(), cell(p).c_str(),
                a.mid / ours.mid, a.mid / llama.mid);
  }
  std::printf("most rows the server's log reports in one shared forward: %d\n", most_active(log));
  for (int n : opt.streams) {
    const std::string side = "server " + std::to_string(n);
    std::printf("  %2d streams: step %.1f ms (streams / aggregate rate)\n", n,
                1000.0 * n / spread(aggregate[side]).mid);
  }

  // --- a long prompt admitted beside decoding rows --------------------------------------------
  if (opt.admit > 0) {
    stop_server(stop.pid);
    stop.pid = -1;
    std::printf(
        "\nadmission: a prompt of about %d tokens, answered with one token, alone and then "
        "while two streams decode; a server of its own for each prefill setting\n",
        opt.admit);
    for (const char* chunk : {"0", ""}) {
      if (*chunk != '\0' && opt.admit_whole == 0) continue;
      std::vector<std::string> with = settings;
      if (*chunk != '\0') with.push_back(std::string("QETA_PREFILL_CHUNK=") + chunk);
      const std::string alog = (scratch.dir / "admit.log").string();
      const pid_t admit_server =
          start_server(dir, port, (scratch.dir / "home").string(), with, alog);
      Stop admit_stop{admit_server};
      if (!wait_ready(admit_server, base, 900)) throw std::runtime_error("admission server");
      const ServeRound w = serve_round(base, 2, 24, forced, 3);
      if (!w.ok) throw std::runtime_error("admission warm-up: " + w.why);
      const std::string load = bench::load_average();
      const AdmitRound r = admit_round(base, opt.admit, forced);
      if (!r.why.empty()) throw std::runtime_error("admission: " + r.why);
      std::printf(
          "  %s (load %s): %d prompt tokens; alone %.2f s; beside two streams %.2f s (%.2fx); "
          "the streams' longest gap %.2f s; log-probabilities identical: %s\n",
          *chunk ? "prompts whole (QETA_PREFILL_CHUNK=0)" : "by pieces (default chunk)",
          load.c_str(), r.solo.prompt_tokens, r.solo.seconds, r.beside.seconds,
          r.beside.seconds / r.solo.seconds, r.longest_gap,
          r.solo.logprobs == r.beside.logprobs && !r.solo.logprobs.empty() ? "yes" : "NO");
    }
  }

  // --- prefix reuse ---------------------------------------------------------------------------
  if (opt.prefix_rounds > 0) {
    constexpr int kSteps = 4;
    std::printf(
        "\nprefix reuse, in process through the batched forward (QETA_KV_REUSE=1, block 256, one "
        "row): a %d-token prefix with a %d-token tail; %d greedy steps after each prompt compared "
        "too; %d rounds, each with a prefix of its own\n",
        opt.prefix, opt.tail, kSteps, opt.prefix_rounds);
    std::vector<double> first_s, cold_s, warm_s;
    bool all_equal = true;
    int skipped = -1;
    for (int round = 0; round < opt.prefix_rounds; ++round) {
      const std::vector<int32_t> prefix =
          random_tokens(opt.prefix, vocab, 1000u + uint32_t(round) * 7u);
      std::vector<int32_t> a = prefix, b = prefix;
      for (int32_t id : random_tokens(opt.tail, vocab, 3000u + uint32_t(round))) a.push_back(id);
      for (int32_t id : random_tokens(opt.tail, vocab, 5000u + uint32_t(round))) b.push_back(id);
      std::vector<std::string> bits_a, bits_cold, bits_warm;
      {
        std::shared_ptr<quon::ArchRowState> r = quon::arch_new_row_state(m.cfg.arch);
        first_s.push_back(m.batch_request(*r, a, 0, bits_a));
      }
      auto cold = [&] {
        std::shared_ptr<quon::ArchRowState> r = quon::arch_new_row_state(m.cfg.arch);
        // A row that has been through reuse once never enters it again: the plain prefill.
        static_cast<quon::qwen35::Qwen35RowState&>(*r).prefix_done = true;
        cold_s.push_back(m.batch_request(*r, b, kSteps, bits_cold));
      };
      auto warm = [&] {
        std::shared_ptr<quon::ArchRowState> r = quon::arch_new_row_state(m.cfg.arch);
        warm_s.push_back(m.batch_request(*r, b, kSteps, bits_warm));
        skipped = r->telemetry.prefill_tokens_skipped;
      };
      if (round % 2 == 0) {
        cold();
        warm();
      } else {
        warm();
        cold();
      }
      const bool equal = bits_cold == bits_warm;
      all_equal = all_equal && equal;
      std::printf(
          "  round %d: first %.3f s, cold %.3f s, warm %.3f s (%d tokens restored); "
          "logits of the prompt and %d steps bitwise equal: %s\n",
          round + 1, first_s.back(), cold_s.back(), warm_s.back(), skipped, kSteps,
          equal ? "yes" : "NO");
    }
    const Spread f = spread(first_s), c = spread(cold_s), w = spread(warm_s);
    const int n = opt.prefix + opt.tail;
    std::printf("\n-- prefix reuse, %d threads; medians [min..max] over %d rounds\n", opt.threads,
                opt.prefix_rounds);
    std::printf("first request (publishes at %d): %s s = %.1f prompt t/s\n", opt.prefix,
                cell(f, "%.3f [%.3f..%.3f]").c_str(), n / f.mid);
    std::printf("second request, cold (no reuse): %s s = %.1f prompt t/s\n",
                cell(c, "%.3f [%.3f..%.3f]").c_str(), n / c.mid);
    std::printf("second request, warm (restores %d): %s s; cold / warm = %.1f\n", skipped,
                cell(w, "%.3f [%.3f..%.3f]").c_str(), c.mid / w.mid);
    std::printf("logits bitwise equal, cold against warm, every round: %s\n",
                all_equal ? "yes" : "NO");
  }
  curl_global_cleanup();
  return 0;
}
