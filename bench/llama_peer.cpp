// The peer's public headers come from the release bundle its npm package ships, extracted into
// the build tree when this benchmark is built.
#include "bench/llama_peer.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace bench {

namespace {

// Drops everything below an error, and sends errors to stderr, apart from the tables on standard
// output.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

using ThreadpoolNew = ggml_threadpool* (*)(ggml_threadpool_params*);
using ThreadpoolFree = void (*)(ggml_threadpool*);
using ThreadpoolPause = void (*)(ggml_threadpool*);

// The CPU backend is a library loaded at run time, so its functions are looked up by name. This
// helper is for those the peer cannot do without; optional ones are looked up directly and may
// stay null.
template <typename F>
F cpu_proc(ggml_backend_reg_t reg, const char* name) {
  auto f = reinterpret_cast<F>(ggml_backend_reg_get_proc_address(reg, name));
  if (f == nullptr) throw std::runtime_error(std::string("llama.cpp CPU backend lacks ") + name);
  return f;
}

}  // namespace

// ctx and pos share an index, the integer value of Ctx, and pos holds the position the next token
// takes. The one batch b serves feed and decode_rows alike, so calls on a peer must not overlap.
struct LlamaPeer::State {
  llama_model* model = nullptr;
  llama_context* ctx[2] = {nullptr, nullptr};
  llama_context* rows = nullptr;  // the sequences of decode_rows
  int max_rows = 0;
  int pos[2] = {0, 0};
  int batch = 512;
  ggml_backend_reg_t cpu = nullptr;
  ThreadpoolNew tp_new = nullptr;
  ThreadpoolFree tp_free = nullptr;
  ThreadpoolPause tp_pause = nullptr, tp_resume = nullptr;
  ggml_threadpool* pool = nullptr;
  std::vector<ggml_threadpool*> retired;
  llama_batch b{};
};

LlamaPeer::LlamaPeer(const std::string& lib_dir, const std::string& gguf, int short_ctx,
                     int long_ctx, int batch, const std::string& cpu_variant, int rows, int row_ctx)
    : s_(std::make_unique<State>()) {
  llama_log_set(quiet_log, nullptr);
  if (cpu_variant.empty()) {
    ggml_backend_load_all_from_path(lib_dir.c_str());
  } else {
    // Naming a variant loads that library alone, instead of leaving the choice to the loader.
    const std::string lib = lib_dir + "/libggml-cpu-" + cpu_variant + ".so";
    if (ggml_backend_load(lib.c_str()) == nullptr) {
      throw std::runtime_error("llama.cpp cannot load its CPU variant " + lib);
    }
  }
  llama_backend_init();
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (dev == nullptr) throw std::runtime_error("llama.cpp: no CPU backend under " + lib_dir);
  s_->cpu = ggml_backend_dev_backend_reg(dev);
  s_->tp_new = cpu_proc<ThreadpoolNew>(s_->cpu, "ggml_threadpool_new");
  s_->tp_free = cpu_proc<ThreadpoolFree>(s_->cpu, "ggml_threadpool_free");
  // Not every build exports these; without them the pool's threads go to sleep by themselves
  // after their polling time.
  s_->tp_pause = reinterpret_cast<ThreadpoolPause>(
      ggml_backend_reg_get_proc_address(s_->cpu, "ggml_threadpool_pause"));
  s_->tp_resume = reinterpret_cast<ThreadpoolPause>(
      ggml_backend_reg_get_proc_address(s_->cpu, "ggml_threadpool_resume"));

  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  s_->model = llama_model_load_from_file(gguf.c_str(), mp);
  if (s_->model == nullptr) throw std::runtime_error("llama.cpp cannot load " + gguf);
  s_->batch = batch;
  const int sizes[2] = {short_ctx, long_ctx};
  for (int i = 0; i < 2; ++i) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(sizes[i]);
    cp.n_batch = static_cast<uint32_t>(batch);
    // With the physical batch as large as the logical one, a piece passed to llama_decode is not
    // split again.
    cp.n_ubatch = static_cast<uint32_t>(batch);
    cp.n_seq_max = 1;
    cp.no_perf = true;
    s_->ctx[i] = llama_init_from_model(s_->model, cp);
    if (s_->ctx[i] == nullptr) throw std::runtime_error("llama.cpp cannot create a context");
  }
  if (rows > 0) {
    llama_context_params cp = llama_context_default_params();
    // The context's positions are shared out among its sequences: 8 rows of 512 need 4096.
    cp.n_ctx = static_cast<uint32_t>(rows * row_ctx);
    // A step holds one token per row, so the batch must take at least `rows` tokens.
    cp.n_batch = static_cast<uint32_t>(std::max(batch, rows));
    cp.n_ubatch = cp.n_batch;
    cp.n_seq_max = static_cast<uint32_t>(rows);
    cp.no_perf = true;
    s_->rows = llama_init_from_model(s_->model, cp);
    if (s_->rows == nullptr) throw std::runtime_error("llama.cpp cannot create the rows context");
    s_->max_rows = rows;
  }
  // Sized for the larger of a piece in feed and a step in decode_rows, with token ids rather than
  // embeddings and one sequence id per token.
  s_->b = llama_batch_init(std::max(batch, rows), 0, 1);
}

// Contexts go before the pools attached to them and before the model they refer to.
LlamaPeer::~LlamaPeer() {
  llama_batch_free(s_->b);
  for (llama_context* c : s_->ctx) {
    if (c != nullptr) llama_free(c);
  }
  if (s_->rows != nullptr) llama_free(s_->rows);
  if (s_->pool != nullptr) s_->tp_free(s_->pool);
  for (ggml_threadpool* p : s_->retired) s_->tp_free(p);
  if (s_->model != nullptr) llama_model_free(s_->model);
  llama_backend_free();
}

std::string LlamaPeer::backend() const {
  std::string out = ggml_backend_reg_name(s_->cpu);
  auto features = reinterpret_cast<ggml_backend_get_features_t>(
      ggml_backend_reg_get_proc_address(s_->cpu, "ggml_backend_get_features"));
  if (features != nullptr) {
    std::string list;
    for (ggml_backend_feature* f = features(s_->cpu); f != nullptr && f->name != nullptr; ++f) {
      list += std::string(list.empty() ? "" : " ") + f->name;
      // A feature whose value is "1" is listed by name alone; another value follows as name=value.
      if (f->value != nullptr && std::string(f->value) != "1") list += std::string("=") + f->value;
    }
    out += " (" + list + ")";
  }
  return out;
}

int LlamaPeer::vocab() const { return llama_vocab_n_tokens(llama_model_get_vocab(s_->model)); }

uint64_t LlamaPeer::model_bytes() const { return llama_model_size(s_->model); }

// The contexts all get the same new pool, for single tokens and batches alike, and a thread count
// equal to its size. Each later call retires one more pool, which is held until the destructor.
void LlamaPeer::set_threads(int n) {
  ggml_threadpool_params p = ggml_threadpool_params_default(n);
  ggml_threadpool* pool = s_->tp_new(&p);
  if (pool == nullptr) throw std::runtime_error("llama.cpp cannot create a thread pool");
  for (llama_context* c : s_->ctx) {
    llama_detach_threadpool(c);
    llama_set_n_threads(c, n, n);
    llama_attach_threadpool(c, pool, pool);
  }
  if (s_->rows != nullptr) {
    llama_detach_threadpool(s_->rows);
    llama_set_n_threads(s_->rows, n, n);
    llama_attach_threadpool(s_->rows, pool, pool);
  }
  // The CPU backend keeps the previous pool until its next graph, which pauses that pool
  // first: the old pool stays alive (paused) until the contexts are gone.
  if (s_->pool != nullptr) s_->retired.push_back(s_->pool);
  s_->pool = pool;
}

// Does nothing before the first set_threads or when the library lacks the function.
void LlamaPeer::pause() {
  if (s_->pool != nullptr && s_->tp_pause != nullptr) s_->tp_pause(s_->pool);
}
void LlamaPeer::resume() {
  if (s_->pool != nullptr && s_->tp_resume != nullptr) s_->tp_resume(s_->pool);
}

void LlamaPeer::truncate(Ctx c, int keep) {
  const int i = static_cast<int>(c);
  llama_memory_t mem = llama_get_memory(s_->ctx[i]);
  if (keep <= 0) {
    llama_memory_clear(mem, false);
    s_->pos[i] = 0;
    return;
  }
  // Removes positions from `keep` to the end of sequence 0.
  if (!llama_memory_seq_rm(mem, 0, keep, -1)) {
    throw std::runtime_error("llama.cpp cannot drop the context's tail");
  }
  // A `keep` beyond the filled length changes nothing: with 40 positions filled and keep 60, the
  // next token still takes position 40.
  s_->pos[i] = std::min(s_->pos[i], keep);
}

void LlamaPeer::feed(Ctx c, const std::vector<int32_t>& tokens) {
  const int i = static_cast<int>(c);
  llama_batch& b = s_->b;
  // With a batch of 512, 1200 tokens go in as 512, 512 and 176, their positions running on from
  // what the context holds.
  for (size_t at = 0; at < tokens.size(); at += static_cast<size_t>(s_->batch)) {
    const size_t n = std::min(tokens.size() - at, static_cast<size_t>(s_->batch));
    b.n_tokens = static_cast<int32_t>(n);
    for (size_t j = 0; j < n; ++j) {
      b.token[j] = tokens[at + j];
      b.pos[j] = s_->pos[i] + static_cast<int>(j);
      b.n_seq_id[j] = 1;
      b.seq_id[j][0] = 0;
      // Logits are requested just for the last token of the whole input, the one a next token is
      // chosen from.
      b.logits[j] = (at + j + 1 == tokens.size()) ? 1 : 0;
    }
    const int rc = llama_decode(s_->ctx[i], b);
    if (rc != 0) throw std::runtime_error("llama_decode failed: " + std::to_string(rc));
    s_->pos[i] += static_cast<int>(n);
  }
  // llama_decode may return before its work is done; waiting here makes a caller's timing cover
  // it.
  llama_synchronize(s_->ctx[i]);
}

// Greedy decoding, where a tie goes to the lowest id. Three steps feed `first`, t1 and t2 and
// return t1, t2 and t3, so the last token returned is not yet in the context.
std::vector<int32_t> LlamaPeer::decode(Ctx c, int32_t first, int steps) {
  const int i = static_cast<int>(c);
  const int nv = vocab();
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(steps));
  int32_t tok = first;
  for (int k = 0; k < steps; ++k) {
    feed(c, {tok});
    const float* l = llama_get_logits_ith(s_->ctx[i], -1);
    tok = static_cast<int32_t>(std::max_element(l, l + nv) - l);
    out.push_back(tok);
  }
  return out;
}

// Feeds each prompt into its own sequence, then advances all rows together, one token per row and
// step. The result is seconds per step, not per token: a step yields as many tokens as there are
// prompts. `steps` must be above 0, as it is the divisor.
double LlamaPeer::decode_rows(const std::vector<std::vector<int32_t>>& prompts, int warm,
                              int steps) {
  const int B = static_cast<int>(prompts.size());
  if (s_->rows == nullptr || B > s_->max_rows || B < 1) {
    throw std::runtime_error("llama.cpp: the rows context does not hold " + std::to_string(B) +
                             " sequences");
  }
  llama_memory_clear(llama_get_memory(s_->rows), false);
  llama_batch& b = s_->b;
  std::vector<int> pos(static_cast<size_t>(B), 0);
  std::vector<int32_t> next(static_cast<size_t>(B));
  const int nv = vocab();
  auto run = [&] {
    const int rc = llama_decode(s_->rows, b);
    if (rc != 0) throw std::runtime_error("llama_decode failed: " + std::to_string(rc));
  };
  auto argmax = [&](int i) {
    const float* l = llama_get_logits_ith(s_->rows, i);
    return static_cast<int32_t>(std::max_element(l, l + nv) - l);
  };
  // A prompt goes in as a single batch, unlike in feed, so it may not exceed the larger of `batch`
  // and `rows` given to the constructor.
  for (int r = 0; r < B; ++r) {
    const std::vector<int32_t>& p = prompts[static_cast<size_t>(r)];
    b.n_tokens = static_cast<int32_t>(p.size());
    for (size_t j = 0; j < p.size(); ++j) {
      b.token[j] = p[j];
      b.pos[j] = static_cast<int>(j);
      b.n_seq_id[j] = 1;
      // The row number as sequence id keeps the prompts apart within the shared context.
      b.seq_id[j][0] = r;
      b.logits[j] = j + 1 == p.size() ? 1 : 0;
    }
    run();
    pos[static_cast<size_t>(r)] = static_cast<int>(p.size());
    next[static_cast<size_t>(r)] = argmax(-1);
  }
  auto step = [&] {
    b.n_tokens = B;
    for (int r = 0; r < B; ++r) {
      b.token[r] = next[static_cast<size_t>(r)];
      b.pos[r] = pos[static_cast<size_t>(r)]++;
      b.n_seq_id[r] = 1;
      b.seq_id[r][0] = r;
      // Every row needs its logits, since argmax(r) then reads them by the row's place in the
      // batch.
      b.logits[r] = 1;
    }
    run();
    for (int r = 0; r < B; ++r) next[static_cast<size_t>(r)] = argmax(r);
  };
  // Untimed steps that carry on the same sequences, so the timed ones start from longer rows.
  for (int k = 0; k < warm; ++k) step();
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < steps; ++k) step();
  llama_synchronize(s_->rows);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / steps;
}

// Copies the logits out, as llama.cpp reuses its buffer at the next decode. They belong to the
// last token fed to this context, so a feed must come first.
std::vector<float> LlamaPeer::last_logits(Ctx c) const {
  const float* l = llama_get_logits_ith(s_->ctx[static_cast<int>(c)], -1);
  return std::vector<float>(l, l + vocab());
}

}  // namespace bench
