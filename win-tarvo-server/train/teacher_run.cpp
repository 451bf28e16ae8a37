// The teacher caching run.
#include "win-tarvo-server/train/teacher_run.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "win-tarvo-server/api/chat_template.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_dir.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/train/dataset.h"
#include "win-tarvo-server/train/npy.h"
#include "win-tarvo-server/train/teacher_cache.h"

namespace quon {

// Logits row i predicts token i + 1, so that token is the target for position i. Each scored
// position appends exactly TOP_K entries to idx and prob and one to weight, which keeps the three
// arrays in step without storing any position numbers.
int cache_teacher_score_row(const mx::array& logits, const std::vector<int32_t>& tokens,
                            const std::vector<uint8_t>& mask, KdAccum& acc) {
  // Logits with no dimensions count as zero rows, so nothing is scored and the caller drops the
  // row.
  const int64_t rows = logits.ndim() > 0 ? logits.shape(0) : 0;
  const int32_t vocab = logits.ndim() > 1 ? static_cast<int32_t>(logits.shape(1)) : 0;
  int added = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    // Skips unmasked positions and those with no logits row or no next token. With 5 tokens,
    // position 3 is the last that can be scored, against token 4.
    if (mask[i] == 0 || static_cast<int64_t>(i) >= rows || i + 1 >= tokens.size()) continue;
    const int32_t r = static_cast<int32_t>(i);
    const mx::array row = mx::slice(logits, {r, 0}, {r + 1, vocab});
    const LogprobResult lp = compute_logprobs(row, tokens[i + 1], TOP_K);
    // A shorter list, as from a vocabulary under 32 tokens, would shift the entries of each later
    // position, since position p starts at p * TOP_K.
    if (lp.top.size() < static_cast<size_t>(TOP_K)) {
      throw std::runtime_error("cache_teacher: top_logprobs < TOP_K");
    }
    for (int k = 0; k < TOP_K; ++k) {
      acc.idx.push_back(lp.top[k].first);
      acc.prob.push_back(lp.top[k].second);
    }
    acc.weight.push_back(1.0f);
    ++added;
  }
  return added;
}

void cache_teacher_write_meta_line(std::ofstream& meta, int32_t row, const json::Value& messages) {
  if (messages.is_array()) {
    meta << teacher_cache_meta_line(row, messages);
    return;
  }
  // Anything else is visited up to its member count, every element null.
  json::Value nulls;
  nulls.type = json::Type::Array;
  nulls.arr.resize(messages.obj.size());
  meta << teacher_cache_meta_line(row, nulls);
}

bool cache_teacher_process_row(const TeacherRuntime& rt, const std::string& line,
                               int32_t max_seq_len, KdAccum& acc, std::ofstream& meta,
                               int32_t& rows) {
  const json::Value v = json::parse(line);
  // A line is either an object holding "messages" or the messages value itself. Tools can come
  // only from an object.
  const bool wrapped = v.is_object() && v.obj.count("messages") != 0;
  const json::Value& messages = wrapped ? v["messages"] : v;
  json::Value tools;
  if (v.is_object() && v.obj.count("tools") != 0) tools = v["tools"];
  const std::string prompt =
      apply_chat_template(messages, tools, rt.generation_prompt, "auto", "", rt.chat_format);
  std::vector<int32_t> tokens = rt.tokenizer.encode(prompt);
  // Truncation keeps the start of the conversation. A limit of zero or less leaves no tokens, and
  // the row is then skipped below.
  if (static_cast<int64_t>(max_seq_len) < static_cast<int64_t>(tokens.size())) {
    tokens.resize(static_cast<size_t>(max_seq_len < 0 ? 0 : max_seq_len));
  }
  if (tokens.size() <= 1) return false;
  // One entry fewer than the tokens, because the last token has no next token to predict.
  std::vector<uint8_t> mask(tokens.size() - 1, 0);
  dataset_mark_assistant_mask(messages, tools, rt.tokenizer, rt.chat_format, rt.generation_prompt,
                              tokens.size(), mask);
  // Both flags are shared state outside this function, so they are set again before each forward
  // call. Scoring needs a logits row for every token, not just the last.
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  const mx::array x(tokens, {static_cast<int32_t>(tokens.size())}, mx::int32);
  mx::array logits = (*rt.forward)(x, rt.weights, rt.config);
  // MLX arrays are lazy; this runs the forward pass here, before the rows are sliced one by one.
  logits.eval();
  // A row without scored positions leaves no offset and no meta line and does not use up a row
  // number, so the offsets and the meta file stay aligned.
  if (cache_teacher_score_row(logits, tokens, mask, acc) == 0) return false;
  // The offset is the running total of positions, which is where the next row starts: rows of 5
  // and 3 positions give {0, 5, 8}.
  acc.offsets.push_back(static_cast<int32_t>(acc.weight.size()));
  cache_teacher_write_meta_line(meta, rows, messages);
  ++rows;
  return true;
}

void cache_teacher_write_npy(const std::string& out_dir, const KdAccum& acc) {
  const int32_t positions = static_cast<int32_t>(acc.weight.size());
  // There is one more offset than there are rows, because the list starts with 0.
  write_npy_i32(out_dir + "/offsets.npy", acc.offsets, static_cast<int32_t>(acc.offsets.size()),
                1);
  write_npy_i32(out_dir + "/idx.npy", acc.idx, positions, TOP_K);
  write_npy_f32(out_dir + "/prob.npy", acc.prob, positions, TOP_K);
  write_npy_f32(out_dir + "/weight.npy", acc.weight, positions, 1);
}

int run_cache_teacher(const CacheTeacherCfg& cfg) {
  const std::string dir = resolve_model_dir(cfg.model);
  TeacherRuntime rt;
  rt.config = load_config(dir);
  rt.weights = load_weights(dir);
  preload_weights(rt.weights);
  rt.tokenizer = Tokenizer::from_file(dir + "/tokenizer.json");
  rt.generation_prompt = load_generation_prompt(dir);
  const std::string template_src = load_chat_template_src(dir);
  rt.chat_format = derive_chat_format(rt.generation_prompt, "", template_src, "");
  // This must follow the derivation of the chat format, which still reads the prompt that is
  // cleared here.
  if (template_src.find("[INST]") != std::string::npos) rt.generation_prompt.clear();
  rt.forward = &ArchRegistry::instance().get(rt.config.arch);

  std::filesystem::create_directories(cfg.out_dir);
  const std::string meta_path = cfg.out_dir + "/meta.jsonl";
  // An existing meta file is emptied, so its rows cannot mix with the numbering of this run, which
  // starts at 0.
  std::ofstream meta(meta_path, std::ios::out | std::ios::trunc);
  if (!meta) throw std::runtime_error("cache-teacher: cannot write " + meta_path);
  std::ifstream in(cfg.dataset);
  if (!in) throw std::runtime_error("cache-teacher: cannot open " + cfg.dataset);
  KdAccum acc;
  int32_t rows = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Progress is printed only after a row was kept; otherwise each skipped line following row 50
    // would print it again.
    if (cache_teacher_process_row(rt, line, cfg.max_seq_len, acc, meta, rows) && rows % 50 == 0) {
      std::fprintf(stderr, "[cache-teacher] %d rows, %d positions\n", rows,
                   static_cast<int>(acc.weight.size()));
    }
    // Checked after every line, so that a failed write ends the run early instead of after the
    // whole dataset was scored.
    if (!meta) throw std::runtime_error("cache-teacher: cannot write " + meta_path);
  }
  // Closing flushes the last buffered lines, so a full disk may show only now. The arrays are
  // written after this check.
  meta.close();
  if (meta.fail()) throw std::runtime_error("cache-teacher: cannot write " + meta_path);
  cache_teacher_write_npy(cfg.out_dir, acc);
  std::fprintf(stderr, "[cache-teacher] DONE %d rows, %d positions -> %s\n", rows,
               static_cast<int>(acc.weight.size()), cfg.out_dir.c_str());
  return rows;
}

}  // namespace quon
