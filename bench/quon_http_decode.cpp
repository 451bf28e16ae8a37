// Decode speed and time to first token of a streamed chat completion over HTTP, next to the same
// greedy generation run in process, over the synthetic 8B-shaped 4-bit Llama checkpoint.
//
// The in-process run renders the prompt with the server's own request parser from the very body
// that is sent over HTTP, so both sides prefill the same tokens and decode the same greedy
// tokens. The server is the real program, started as a child process on a free loopback port.
//
// usage: quon_http_decode [--tokens N] [--rounds R] [--prompt-repeat K] [--alternate] [model_dir]
//   --prompt-repeat K sends the prompt's text K times over (7: about 550 prompt tokens).
//   --alternate keeps both sides loaded and alternates their rounds even when the free memory
//   does not show room for two copies (the weights are one shared file mapping).
//   without a directory the generator writes one under $TMPDIR, and it is removed at the end.
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_child.h"
#include "bench/synthetic_llama8b.h"
#include "tensor/allocator.h"
#include "testkit/ports.h"
#include "win-tarvo-server/backend/qmm_switch.h"
#include "win-tarvo-server/chat/chat_request.h"
#include "win-tarvo-server/foundation/allocation_guard.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/reply/chat_stream.h"
#include "win-tarvo-server/runtime/model_load.h"
#include "win-tarvo-server/runtime/server_run.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

constexpr const char* kPrompt =
    "The harbour town woke slowly. Fishing boats came back through the grey water, gulls "
    "circled over the market, and the baker on the corner pulled the first loaves out of the "
    "oven. Write a long, detailed story about one ordinary day in this town, told by the old "
    "lighthouse keeper who has watched it for fifty years, with the names of the people he "
    "meets, what they say to him, and what he remembers about each of them.";

// The prompt's text `repeat` times over (about 80 tokens each).
int g_prompt_repeat = 1;

std::string request_body(int max_tokens) {
  std::string prompt = kPrompt;
  for (int i = 1; i < g_prompt_repeat; ++i) prompt += std::string(" ") + kPrompt;
  nlohmann::json body = {
      {"model", "bench"},
      {"messages", {{{"role", "user"}, {"content", prompt}}}},
      {"max_tokens", max_tokens},
      {"temperature", 0},
      {"top_k", 1},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
  };
  return body.dump();
}

// One greedy generation in process.
struct DirectRun {
  std::vector<double> token_ms;  // when each token's text callback ran, from the call
  std::vector<size_t> text_len;  // text length after each token
  std::vector<std::string> pieces;
  double end_ms = 0;  // when generate returned
  std::string text;
  uint32_t prompt_tokens = 0;
};

// One streamed request over HTTP.
struct HttpRun {
  bool ok = false;
  std::string error;
  double first_content_ms = -1;  // arrival of the first text delta (content or reasoning)
  double finish_ms = -1;         // arrival of the event with the finish reason
  int content_chunks = 0;
  int reasoning_chunks = 0;
  std::string text;  // content
  std::string reasoning;
  std::string finish_reason;
  int prompt_tokens = -1;
  int completion_tokens = -1;
};

DirectRun run_direct(const quon::ServerState& state, const std::string& body) {
  quon::ChatRequest request =
      quon::parse_chat_request(quon::json::parse(body), state.generation_prompt, state.chat_format);
  DirectRun run;
  quon::GenerateStats stats;
  const Clock::time_point t0 = Clock::now();
  quon::generate(
      request.generate, state.weights, state.config, state.tokenizer,
      [&](const std::string& piece) {
        run.token_ms.push_back(ms_since(t0));
        run.text += piece;
        run.pieces.push_back(piece);
        run.text_len.push_back(run.text.size());
        return true;
      },
      &stats);
  run.end_ms = ms_since(t0);
  run.prompt_tokens = stats.prompt_tokens;
  return run;
}

// The token (1-based) with which the stream sends its first content: the stream holds the last
// 11 bytes back (the length of a tool-call tag) and decides only past 12 bytes that the text
// opens no think block. 0 when no token releases content before the end.
size_t first_released_token(const DirectRun& run) {
  for (size_t k = 0; k < run.text_len.size(); ++k) {
    const size_t n = run.text_len[k];
    if (n > 12 && quon::utf8_prefix_boundary(run.text, n - 11) > 0) return k + 1;
  }
  return 0;
}

// --- the server as a child process --------------------------------------------------------

using testkit::free_port;

pid_t start_server(const std::string& model, int port, const std::string& log) {
  const std::string port_text = std::to_string(port);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  execl(QETA_SERVER_BIN, QETA_SERVER_BIN, "--host", "127.0.0.1", "--port", port_text.c_str(),
        "--model", model.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

using bench::stop_server;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

long get_status(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  long code = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  return code;
}

// Waits until the model list answers 200 (the model is loaded and warmed up).
bool wait_ready(pid_t pid, const std::string& base, int timeout_s) {
  const Clock::time_point t0 = Clock::now();
  while (ms_since(t0) < timeout_s * 1000.0) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    if (get_status(base + "/v1/models") == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

struct SseReader {
  Clock::time_point t0;
  std::string buffer;
  HttpRun* run;

  void event(const std::string& data, double at) {
    if (data == "[DONE]") return;
    nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_object()) return;
    if (j.contains("usage") && j["usage"].is_object()) {
      run->prompt_tokens = j["usage"].value("prompt_tokens", -1);
      run->completion_tokens = j["usage"].value("completion_tokens", -1);
    }
    if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) return;
    const nlohmann::json& choice = j["choices"][0];
    // A model whose template opens a reasoning block streams its first tokens as reasoning
    // deltas: they are generated tokens as much as the content that follows.
    if (choice.contains("delta") && choice["delta"].is_object()) {
      const nlohmann::json& delta = choice["delta"];
      for (const char* key : {"reasoning_content", "content"}) {
        if (!delta.contains(key) || !delta[key].is_string()) continue;
        const std::string text = delta[key];
        if (text.empty()) continue;
        if (run->content_chunks + run->reasoning_chunks == 0) run->first_content_ms = at;
        if (key[0] == 'r') {
          ++run->reasoning_chunks;
          run->reasoning += text;
        } else {
          ++run->content_chunks;
          run->text += text;
        }
      }
    }
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
      run->finish_reason = choice["finish_reason"];
      run->finish_ms = at;
    }
  }

  void feed(const char* data, size_t n) {
    const double at = ms_since(t0);
    buffer.append(data, n);
    size_t end;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      const std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      if (block.rfind("data: ", 0) == 0) event(block.substr(6), at);
    }
  }
};

size_t on_sse(char* data, size_t size, size_t n, void* user) {
  static_cast<SseReader*>(user)->feed(data, size * n);
  return size * n;
}

HttpRun run_http(const std::string& base, const std::string& body) {
  HttpRun run;
  SseReader reader;
  reader.run = &run;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string url = base + "/v1/chat/completions";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_sse);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  reader.t0 = Clock::now();
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    run.error = curl_easy_strerror(rc);
  } else if (code != 200) {
    run.error = "HTTP " + std::to_string(code) + ": " + reader.buffer;
  } else if (run.first_content_ms < 0 || run.finish_ms < 0) {
    run.error = "the stream carried no content or no finish reason";
  } else {
    run.ok = true;
  }
  return run;
}

// --- figures ------------------------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Spread {
  double mid, lo, hi;
};

Spread spread(const std::vector<double>& v) {
  return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// --- the stream path alone ------------------------------------------------------------------
// The pieces of the greedy run, played back at once through the server's streamed reply (the
// same content provider, text pipeline, event writer and HTTP settings) to a loopback client:
// with no model in the way, the time per token is what the HTTP path itself costs.

class ReplayGenerator : public quon::ReplyGenerator {
 public:
  ReplayGenerator(const quon::Tokenizer& tokenizer, std::vector<std::string> pieces)
      : tokenizer_(tokenizer), pieces_(std::move(pieces)) {}
  const quon::Tokenizer& tokenizer() const override { return tokenizer_; }
  void run(const quon::GenerateRequest& request, const quon::RowDecoder::OnText& on_text,
           const quon::RowDecoder::OnLogprob&, quon::GenerateStats&) override {
    for (int i = 0; i < request.max_tokens && i < static_cast<int>(pieces_.size()); ++i) {
      if (!on_text(pieces_[static_cast<size_t>(i)])) break;
    }
  }

 private:
  const quon::Tokenizer& tokenizer_;
  std::vector<std::string> pieces_;
};

// One thread that runs submitted jobs in order, as the model thread does.
class JobThread {
 public:
  JobThread() : thread_([this] { loop(); }) {}
  ~JobThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

struct ReplayCost {
  double first_content_ms = -1;  // request sent to first content, k0 pieces included
  double per_token_ms = -1;      // counted as for the model's runs
};

// Medians over `requests` replayed streams.
ReplayCost replay_cost(const std::string& generation_prompt, const quon::ChatFormat& format,
                       const quon::Tokenizer& tokenizer, const std::vector<std::string>& pieces,
                       const std::string& body, size_t k0, int requests) {
  JobThread model_thread;
  httplib::Server server;
  quon::configure_http_server(server);
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    quon::ChatRequest request =
        quon::parse_chat_request(quon::json::parse(req.body), generation_prompt, format);
    quon::StreamBackend backend;
    backend.generator = std::make_shared<ReplayGenerator>(tokenizer, pieces);
    backend.submit = [&model_thread](std::function<void()> job) {
      model_thread.submit(std::move(job));
    };
    backend.model = "bench";
    quon::attach_chat_stream_response(request, std::move(backend), res);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<double> first, per_token;
  for (int i = 0; i < requests; ++i) {
    HttpRun run = run_http(base, body);
    if (!run.ok) continue;
    first.push_back(run.first_content_ms);
    per_token.push_back((run.finish_ms - run.first_content_ms) /
                        static_cast<double>(pieces.size() - k0));
  }
  server.stop();
  listener.join();
  ReplayCost cost;
  if (!first.empty()) {
    cost.first_content_ms = median(first);
    cost.per_token_ms = median(per_token);
  }
  return cost;
}

uint64_t mem_available_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    if (key == "MemAvailable:") return kb * 1024;
  }
  return 0;
}

uint64_t weight_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".safetensors") total += e.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int tokens = 64, rounds = 3;
  bool force_alternate = false;
  std::string given;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tokens" && i + 1 < argc) {
      tokens = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--prompt-repeat" && i + 1 < argc) {
      g_prompt_repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--alternate") {
      force_alternate = true;
    } else {
      given = a;
    }
  }
  if (tokens < 16 || rounds < 1) {
    std::fprintf(stderr,
                 "usage: quon_http_decode [--tokens N>=16] [--rounds R>=1] [--prompt-repeat K] "
                 "[--alternate] [model_dir]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string dir = bench::synthetic_llama8b_dir(given);
  bool wrote = false;
  if (!bench::ensure_synthetic_llama8b(dir, wrote)) return 1;
  // Removes a checkpoint this run wrote, on every way out.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (dir.empty()) return;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{wrote ? dir : std::string()};
  if (!bench::ensure_llama3_tokenizer(dir)) return 1;

  // With room for two copies the in-process model stays loaded while the server holds its own,
  // and the two kinds of run alternate, so a change in the machine's load hits both alike.
  const uint64_t model_bytes = weight_bytes(dir);
  const bool alternate =
      force_alternate || mem_available_bytes() > 2 * model_bytes + (uint64_t{4} << 30);

  quon::device_startup();
  quon::apply_wired_limit();
  quon::install_arch_registry_lookup();
  auto state = std::make_unique<quon::ServerState>(quon::load_model_state(dir));
  quon::run_metal_warmup(*state);
  const quon::ModelConfig cfg = state->config;
  const std::string generation_prompt = state->generation_prompt;
  const quon::ChatFormat chat_format = state->chat_format;
  const quon::Tokenizer tokenizer = state->tokenizer;
  const std::string body = request_body(tokens);
  (void)run_direct(*state, request_body(8));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const char* tmp = std::getenv("TMPDIR");
  const std::string log = std::string(tmp && *tmp ? tmp : "/tmp") + "/quon_http_decode_server.log";

  std::vector<DirectRun> direct;
  std::vector<HttpRun> http;
  pid_t server = -1;
  auto serve = [&]() {
    server = start_server(dir, port, log);
    if (!wait_ready(server, base, 900)) {
      std::fprintf(stderr, "the server did not become ready; its log is %s\n", log.c_str());
      stop_server(server);
      return false;
    }
    HttpRun warm = run_http(base, request_body(8));
    if (!warm.ok) {
      std::fprintf(stderr, "warm-up request failed: %s\n", warm.error.c_str());
      stop_server(server);
      return false;
    }
    return true;
  };
  auto one_http = [&]() {
    http.push_back(run_http(base, body));
    if (!http.back().ok) {
      std::fprintf(stderr, "streamed request failed: %s\n", http.back().error.c_str());
      return false;
    }
    return true;
  };

  if (alternate) {
    if (!serve()) return 1;
    for (int r = 0; r < rounds; ++r) {
      direct.push_back(run_direct(*state, body));
      if (!one_http()) {
        stop_server(server);
        return 1;
      }
    }
  } else {
    for (int r = 0; r < rounds; ++r) direct.push_back(run_direct(*state, body));
    state.reset();
    ::tensor::clear_cache();
    if (!serve()) return 1;
    for (int r = 0; r < rounds; ++r) {
      if (!one_http()) {
        stop_server(server);
        return 1;
      }
    }
  }
  stop_server(server);
  curl_global_cleanup();

  // Greedy decoding of the same prompt gives every round the same tokens; the release token is
  // that of the first round.
  const DirectRun& d0 = direct.front();
  const size_t n = d0.token_ms.size();
  const size_t k0 = first_released_token(d0);
  if (n < 2 || k0 == 0 || k0 >= n) {
    std::fprintf(stderr, "the generation was too short to time (%zu tokens)\n", n);
    return 1;
  }
  constexpr int kReplays = 200;
  const ReplayCost replay =
      replay_cost(generation_prompt, chat_format, tokenizer, d0.pieces, body, k0, kReplays);
  std::vector<double> d_ttft, d_release, d_rate, d_tok, h_first, h_rate, h_tok, h_extra, over;
  for (size_t r = 0; r < direct.size(); ++r) {
    const DirectRun& d = direct[r];
    const HttpRun& h = http[r];
    const double steps = static_cast<double>(d.token_ms.size() - k0);
    const double d_span = d.end_ms - d.token_ms[k0 - 1];
    const double h_span = h.finish_ms - h.first_content_ms;
    d_ttft.push_back(d.token_ms[0]);
    d_release.push_back(d.token_ms[k0 - 1]);
    d_tok.push_back(d_span / steps);
    d_rate.push_back(1000.0 * steps / d_span);
    h_first.push_back(h.first_content_ms);
    h_tok.push_back(h_span / steps);
    h_rate.push_back(1000.0 * steps / h_span);
    // The first content leaves with token k0 on both sides; what HTTP adds before it.
    h_extra.push_back(h.first_content_ms - d.token_ms[k0 - 1]);
  }
  const double d_tok_mid = median(d_tok), h_tok_mid = median(h_tok);
  // Rounds run back to back, so each one's two figures were taken under the same machine load.
  for (size_t r = 0; r < direct.size(); ++r) over.push_back(100.0 * (h_tok[r] / d_tok[r] - 1.0));

  const HttpRun& h0 = http.front();
  bool same_text = true;
  for (size_t r = 0; r < direct.size(); ++r) {
    // Reasoning arrives without its tags; the generated text holds them.
    std::string generated = direct[r].text;
    if (!http[r].reasoning.empty()) {
      for (const std::string tag : {"<think>", "</think>"}) {
        for (size_t at; (at = generated.find(tag)) != std::string::npos;) {
          generated.erase(at, tag.size());
        }
      }
    }
    std::string streamed = http[r].reasoning + http[r].text;
    auto trim = [](std::string t) {
      std::string out;
      for (char c : t) {
        if (c != '\n' && c != ' ') out += c;
      }
      return out;
    };
    if (!http[r].reasoning.empty()) {
      generated = trim(generated);
      streamed = trim(streamed);
    }
    same_text = same_text && streamed == generated && direct[r].text == d0.text;
  }
  const Spread s_ttft = spread(d_ttft), s_release = spread(d_release), s_first = spread(h_first);
  const Spread s_drate = spread(d_rate), s_hrate = spread(h_rate), s_extra = spread(h_extra);
  const Spread s_over = spread(over);

  const double gb = static_cast<double>(model_bytes) / 1e9;
  std::printf("\nmodel: %s (%d layers, hidden %d, %d-bit, %.2f GB of weights)\n", dir.c_str(),
              cfg.num_hidden_layers, cfg.hidden_size, cfg.quant_bits, gb);
  std::printf("server: %s --model <dir> on %s, a child process (%s)\n", QETA_SERVER_BIN,
              base.c_str(),
              alternate ? "rounds alternate: in process, then over HTTP"
                        : "over HTTP after the in-process rounds, whose model was freed first");
  std::printf(
      "prompt tokens: %u in process, %d over HTTP; generated: %zu and %d, greedy, "
      "finish \"%s\"; same text: %s\n",
      d0.prompt_tokens, h0.prompt_tokens, n, h0.completion_tokens, h0.finish_reason.c_str(),
      same_text ? "yes" : "NO");
  std::printf("rounds: %zu; medians [min .. max]\n\n", direct.size());
  auto row = [](const char* what, const Spread& a, const Spread* b, const char* unit) {
    std::printf("%-34s %9.2f %-4s [%.2f .. %.2f]", what, a.mid, unit, a.lo, a.hi);
    if (b) std::printf("   %9.2f %-4s [%.2f .. %.2f]", b->mid, unit, b->lo, b->hi);
    std::printf("\n");
  };
  std::printf("%-34s %-32s   %s\n", "", "in process", "over HTTP (SSE)");
  std::vector<double> h_ttft;
  for (size_t r = 0; r < direct.size(); ++r) {
    h_ttft.push_back(h_first[r] - (d_release[r] - d_ttft[r]));
  }
  const Spread s_httft = spread(h_ttft);
  row("time to first token", s_ttft, &s_httft, "ms");
  char label[96];
  std::snprintf(label, sizeof label, "time to first content (token %zu)", k0);
  row(label, s_release, &s_first, "ms");
  std::snprintf(label, sizeof label, "decode tokens/s (tokens %zu..%zu)", k0 + 1, n);
  row(label, s_drate, &s_hrate, "t/s");
  const Spread s_dtok = spread(d_tok), s_htok = spread(h_tok);
  row("time per token", s_dtok, &s_htok, "ms");
  std::printf("\nSSE text deltas: %d content + %d reasoning for %zu tokens\n", h0.content_chunks,
              h0.reasoning_chunks, n);
  if (4 * (h0.content_chunks + h0.reasoning_chunks) < static_cast<int>(n)) {
    std::printf("  (far fewer deltas than tokens: the rates over HTTP above are not per token)\n");
  }
  std::printf("difference of the runs per token: %+.2f %% [%+.2f .. %+.2f] (%+.2f ms of %.2f ms)\n",
              s_over.mid, s_over.lo, s_over.hi, h_tok_mid - d_tok_mid, d_tok_mid);
  std::printf("difference before the first content: %+.2f ms [%+.2f .. %+.2f]\n", s_extra.mid,
              s_extra.lo, s_extra.hi);
  std::printf("  (runs taken apart in time: changes in the machine's load enter these as well)\n");
  std::printf(
      "\nHTTP path alone (the %zu generated pieces replayed at once through the server's\n"
      "streamed reply to a loopback client, no model; median of %d streams):\n",
      n, kReplays);
  std::printf("  per token:              %8.1f us = %.4f %% of the in-process time per token\n",
              1000 * replay.per_token_ms, 100 * replay.per_token_ms / d_tok_mid);
  std::printf("  before the first content: %6.2f ms = %.4f %% of the in-process time to it\n",
              replay.first_content_ms, 100 * replay.first_content_ms / s_release.mid);
  std::printf(
      "\nThe stream keeps the last 11 bytes of text back until it knows they start no tool call, "
      "so its\nfirst content leaves with token %zu; the HTTP time to first token is that arrival "
      "less the\nin-process time from token 1 to token %zu of the same round. Decode rates count "
      "the tokens\nafter token %zu up to the end of the generation (the finish event over HTTP).\n",
      k0, k0, k0);
  return 0;
}
