// The server's JSON reader on its two hot inputs, a tokenizer-sized vocabulary object and a chat
// request body, against nlohmann::json parsing the same text in the same run as the reference.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "win-tarvo-server/foundation/json.h"

namespace {

// Keys are i * 7919 % 1000003. The modulus is prime, so keys stay distinct for n up to 1000003 and
// arrive in scattered order: i = 1 gives 7919, i = 127 gives 5710. The int product overflows once
// i passes 271181; the 150000 used here stays below that.
std::string vocab_doc(int n) {
  std::string s = "{\"model\":{\"type\":\"BPE\",\"vocab\":{";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"\\u0120tok" + std::to_string(i * 7919 % 1000003) + "\":" + std::to_string(i);
  }
  s += "},\"merges\":[";
  for (int i = 0; i < n / 2; ++i) {
    if (i) s += ',';
    s += "\"a" + std::to_string(i) + " b" + std::to_string(i) + "\"";
  }
  s += "]}}";
  return s;
}

std::string request_doc() {
  std::string s = R"({"model":"qwen3-8b","stream":true,"temperature":0.7,"max_tokens":512,)";
  s += R"("messages":[)";
  for (int i = 0; i < 40; ++i) {
    if (i) s += ',';
    s += R"({"role":")" + std::string(i % 2 ? "assistant" : "user") +
         R"(","content":"Line one of the message\nwith \"quotes\" and \u00e9 accents )" +
         std::string(200, 'x') + R"("})";
  }
  s += R"(],"tools":[{"type":"function","function":{"name":"read_file","parameters":)";
  s += R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}}]})";
  return s;
}

// The document is built on the first call and then shared, so both parsers read the same bytes and
// later calls cost only a reference.
const std::string& vocab() {
  static const std::string s = vocab_doc(150000);
  return s;
}
const std::string& request() {
  static const std::string s = request_doc();
  return s;
}

void BM_QuonVocab(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(quon::json::parse(vocab()));
  // The library expects the total over all iterations and divides it by the elapsed time itself.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * vocab().size()));
}
void BM_NlohmannVocab(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(vocab()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * vocab().size()));
}
void BM_QuonRequest(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(quon::json::parse(request()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * request().size()));
}
void BM_NlohmannRequest(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(request()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * request().size()));
}

BENCHMARK(BM_QuonVocab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannVocab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuonRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
