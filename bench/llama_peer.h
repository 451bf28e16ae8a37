// llama.cpp as a timing peer: its prebuilt CPU libraries driven through its public C API, with
// a persistent thread pool attached to the contexts. Nothing of it shows in this header, so the
// benchmark's own sources do not see its headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class LlamaPeer {
 public:
  // Loads the CPU backend variants from `lib_dir` (llama.cpp picks one by the CPU's features), or
  // only the variant named by `cpu_variant` (e.g. "haswell", its AVX2 build), then the model.
  // `short_ctx` and `long_ctx` size the two contexts: one that starts empty for each short run,
  // one that keeps a long filled context between runs. With `rows` > 0 a third context holds
  // that many sequences of `row_ctx` positions each, for decode_rows.
  LlamaPeer(const std::string& lib_dir, const std::string& gguf, int short_ctx, int long_ctx,
            int batch, const std::string& cpu_variant = "", int rows = 0, int row_ctx = 0);
  ~LlamaPeer();
  LlamaPeer(const LlamaPeer&) = delete;
  LlamaPeer& operator=(const LlamaPeer&) = delete;

  // Which backend variant runs, and its features.
  std::string backend() const;
  int vocab() const;
  // Bytes of the model's tensors as llama.cpp counts them.
  uint64_t model_bytes() const;

  // A new thread pool of `n` threads, attached to both contexts; the old one is freed.
  void set_threads(int n);
  // Lets the pool's threads sleep while the other side runs.
  void pause();
  void resume();

  enum class Ctx { short_run, long_run };
  // Empties the context (short) or drops every position from `keep` on (long).
  void truncate(Ctx c, int keep);
  // Evaluates `tokens` at the context's next positions in batches of the batch size; logits of
  // the last token only. Throws when llama.cpp reports an error.
  void feed(Ctx c, const std::vector<int32_t>& tokens);
  // Greedy decoding: `steps` single-token evaluations, each fed the previous step's argmax.
  // Returns the tokens chosen.
  std::vector<int32_t> decode(Ctx c, int32_t first, int steps);
  // The last evaluation's logits.
  std::vector<float> last_logits(Ctx c) const;

  // A continuous batch's steps: the rows context emptied, sequence b prefilled with prompts[b]
  // alone, then `warm` + `steps` greedy steps in which one llama_decode takes one token of every
  // sequence. Returns the seconds per step of the last `steps`.
  double decode_rows(const std::vector<std::vector<int32_t>>& prompts, int warm, int steps);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace bench
