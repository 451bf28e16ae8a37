// Per-request text paths of the chat API: escaping of streamed text, prompt rendering and
// tool-call extraction. BM_CopyBaseline is the reference the escape speed is read against.
#include <benchmark/benchmark.h>

#include <string>

#include "win-tarvo-server/api/chat_template.h"
#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/api/tool_calls.h"

namespace {

// Repeats a line until the text has at least 4096 bytes. Quotes, tabs and newlines need escapes in
// JSON, while the accented and Chinese letters are multi-byte UTF-8.
std::string sample_text() {
  std::string s;
  while (s.size() < 4096) s += "Plain words, a \"quote\", a tab\there, Grüße 你好 and a line\n";
  return s;
}

void BM_CopyBaseline(benchmark::State& state) {
  const std::string text = sample_text();
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_CopyBaseline);

void BM_JsonEscape(benchmark::State& state) {
  const std::string text = sample_text();
  for (auto _ : state) benchmark::DoNotOptimize(quon::json_escape(text));
  // Counts input bytes, not the longer escaped output, so the rate compares directly with the
  // baseline's.
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_JsonEscape);

void BM_RenderConversation(benchmark::State& state) {
  // The array stays open here, and each round appends three messages that start with a comma,
  // which is valid only because the system message comes first. Twenty rounds make 1 + 20 * 3 = 61
  // messages.
  std::string msgs = R"([{"role":"system","content":"You are terse."})";
  for (int i = 0; i < 20; ++i)
    msgs += R"(,{"role":"user","content":"Question number with some words"},)"
            R"({"role":"assistant","content":"<think>r</think>Answer","tool_calls":[)"
            R"({"function":{"name":"f","arguments":"{\"a\":1,\"b\":\"x\"}"}}]},)"
            R"({"role":"tool","content":"result"})";
  msgs += "]";
  // Parsing happens before the loop, so only the rendering is timed.
  const quon::json::Value messages = quon::json::parse(msgs);
  const quon::json::Value tools =
      quon::json::parse(R"([{"type":"function","function":{"name":"f"}}])");
  const quon::ChatFormat format;
  for (auto _ : state)
    benchmark::DoNotOptimize(quon::apply_chat_template(
        messages, tools, quon::kDefaultGenerationPrompt, "auto", "", format));
}
BENCHMARK(BM_RenderConversation);

// A reply of at least 16 KiB full of braces and calls in C code but without any tool-call tag: the
// cost of searching a reply that has nothing to extract.
void BM_ExtractFromCodeReply(benchmark::State& state) {
  std::string reply;
  while (reply.size() < 16384) reply += "int f(int x) { if (x) { return g({x, 1}); } return 0; }\n";
  for (auto _ : state) benchmark::DoNotOptimize(quon::extract_tool_calls(reply));
  state.SetBytesProcessed(state.iterations() * reply.size());
}
BENCHMARK(BM_ExtractFromCodeReply);

// A short reply with prose followed by four tagged calls. No byte rate is set, so the result reads
// as time per reply.
void BM_ExtractTaggedCalls(benchmark::State& state) {
  std::string reply = "Let me check.\n";
  for (int i = 0; i < 4; ++i)
    reply +=
        "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
        "</function>\n</tool_call>\n";
  for (auto _ : state) benchmark::DoNotOptimize(quon::extract_tool_calls(reply));
}
BENCHMARK(BM_ExtractTaggedCalls);

}  // namespace
