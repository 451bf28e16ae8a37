// The teacher caching run: a teacher model's top-32 next-token log-probabilities at every
// assistant position of a chat dataset, written as a teacher cache directory.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "win-tarvo-server/api/chat_format.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

struct CacheTeacherCfg {
  std::string model;
  std::string dataset;
  std::string out_dir;
  int32_t max_seq_len;
};

struct TeacherRuntime {
  ModelConfig config;
  WeightMap weights;
  Tokenizer tokenizer;
  ChatFormat chat_format;
  std::string generation_prompt;
  const ArchForwardFn* forward = nullptr;
};

struct KdAccum {
  std::vector<int32_t> offsets{0};
  std::vector<int32_t> idx;
  std::vector<float> prob;
  std::vector<float> weight;
};

// Returns the number of rows written.
int run_cache_teacher(const CacheTeacherCfg& cfg);
// True when the line's row was scored and its meta line written.
bool cache_teacher_process_row(const TeacherRuntime& rt, const std::string& line,
                               int32_t max_seq_len, KdAccum& acc, std::ofstream& meta,
                               int32_t& rows);
// Appends the top 32 of every masked position; returns how many positions it appended.
int cache_teacher_score_row(const mx::array& logits, const std::vector<int32_t>& tokens,
                            const std::vector<uint8_t>& mask, KdAccum& acc);
void cache_teacher_write_meta_line(std::ofstream& meta, int32_t row, const json::Value& messages);
void cache_teacher_write_npy(const std::string& out_dir, const KdAccum& acc);

}  // namespace quon
