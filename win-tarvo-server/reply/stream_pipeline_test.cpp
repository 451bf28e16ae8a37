// Scripted token pieces through the stream pipeline to the exact bytes of the event stream:
// think phases, UTF-8 hold-back, stop strings, tool-call tags, log-probabilities, usage, and a
// client that goes away.
#include "win-tarvo-server/reply/stream_pipeline.h"

#include <gtest/gtest.h>

#include <functional>

#include "win-tarvo-server/reply/chat_stream.h"
#include "win-tarvo-server/reply/test_script.h"

namespace quon {
namespace {

using reply_test::CaptureSink;
using reply_test::pieces;
using reply_test::ScriptedGenerator;
using reply_test::Step;

// The id, creation time and model here are written out again as literals in `render`'s `pre`, so a
// change to one must be made in both places or every exact comparison fails.
const ChunkHead kHead{"chatcmpl-t", 7, "m"};

// Expected events, written out literally. The first event of a stream names the role.
struct Ev {
  std::string delta;     // delta members, or "" for the finish event
  std::string logprobs;  // "" for none
  // Spliced into the event as raw JSON: content, reasoning and tool-call events carry the bare
  // literal null, so `F` has to add the quotes around a real reason itself.
  std::string finish = "null";
  std::string special;  // "usage:..." or "done"
};
// `escaped` is placed between the quotes unchanged, so a case must write it as it looks inside
// JSON, with a quote in the text given as `\\\"`. Characters beyond ASCII are expected as their
// raw UTF-8 bytes.
Ev C(std::string escaped, std::string lp = "") {
  return {"\"content\":\"" + escaped + "\"", std::move(lp)};
}
Ev R(std::string escaped, std::string lp = "") {
  return {"\"reasoning_content\":\"" + escaped + "\"", std::move(lp)};
}
Ev T(std::string calls) { return {"\"tool_calls\":" + calls, ""}; }
Ev F(std::string reason) { return {"", "", "\"" + reason + "\""}; }
Ev U(std::string usage) { return {"", "", "", "usage:" + usage}; }
const Ev D{"", "", "", "done"};

// Builds the expected stream from literals instead of calling the pipeline's own chunk builders,
// so a change in their output shows up as a difference in bytes.
std::string render(const std::vector<Ev>& events) {
  const std::string pre =
      R"(data: {"id":"chatcmpl-t","object":"chat.completion.chunk","created":7,"model":"m","choices":[)";
  std::string out;
  bool first = true;
  for (const Ev& e : events) {
    if (e.special == "done") {
      out += "data: [DONE]\n\n";
      continue;
    }
    if (e.special.starts_with("usage:")) {
      // `pre` ends just after the opening bracket of "choices", so closing it at once gives the
      // usage event an empty list. `substr(6)` drops the "usage:" marker.
      out += pre + "],\"usage\":" + e.special.substr(6) + "}\n\n";
      continue;
    }
    std::string delta = e.delta;
    // The role joins the delta of the first event that has a choice. An empty delta takes the role
    // alone, without the comma that would make the JSON invalid.
    if (first) delta = delta.empty() ? "\"role\":\"assistant\"" : "\"role\":\"assistant\"," + delta;
    first = false;
    out += pre + "{\"index\":0,\"delta\":{" + delta + "}";
    if (!e.logprobs.empty()) out += ",\"logprobs\":" + e.logprobs;
    out += ",\"finish_reason\":" + e.finish + "}]}\n\n";
  }
  return out;
}

// `top` pairs a token id with its log-probability; the pipeline turns the ids into text through
// the generator's tokenizer.
LogprobResult lp(float value, std::vector<std::pair<int32_t, float>> top = {}) {
  return {value, std::move(top)};
}

struct Streamed {
  std::string out;
  int delivered = 0;
  int done = 0;
};

// Runs one scripted reply from start to end. `setup` changes the request before anything is built
// from it; `rig` changes the generator's reported stats or the sink's behaviour after both exist
// and before the first piece is delivered.
Streamed stream(std::vector<Step> steps, const std::function<void(GenerateRequest&)>& setup = {},
                const std::function<void(ScriptedGenerator&, CaptureSink&)>& rig = {}) {
  GenerateRequest request;
  if (setup) setup(request);
  ScriptedGenerator gen(std::move(steps));
  CaptureSink capture;
  if (rig) rig(gen, capture);
  json::Value tools;
  stream_generate(request, &tools, gen, capture.sink, kHead);
  return {capture.out, gen.delivered, capture.done};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::function<void(GenerateRequest&)> setup;
  std::vector<Ev> events;
  // A smaller number states at which piece generation must stop, counting the piece that was
  // refused or that completed the stop string.
  int delivered = -1;  // -1: every piece
};

TEST(StreamPipeline, ScriptedPiecesGiveExactStreams) {
  auto primed = [](GenerateRequest& r) { r.policy.think_primed = true; };
  // "END" is shorter than the 11 bytes of "<tool_call>", so it leaves the hold-back of content
  // unchanged; a longer stop string would move the expected event borders.
  auto stop_end = [](GenerateRequest& r) { r.policy.stop = {"END"}; };
  // Event borders follow from the hold-back: content keeps its last 11 bytes (the length of
  // "<tool_call>"), reasoning its last 8 (that of "</think>"). In the first case the text is 19
  // bytes long after " think", so reasoning may go up to byte 11, which is "Let " after the 7-byte
  // opener. With "Hello world, how are", 20 bytes allow a cut at 9, "Hello wor"; " you?" makes it
  // 25 and the cut 14, adding "ld, h". The flush at the end sends what was held.
  const std::vector<Case> cases = {
      {"think block, line breaks after the close in their own piece",
       pieces({"<think>", "Let me", " think", "</think>", "\n\n", "The answer", " is 42."}),
       {},
       {R("Let "), R("me think"), C("The an"), C("swer is 42."), F("stop"), D}},
      {"primed think block",
       pieces({"Hmm", " ok", "</think>", "Yes", "."}),
       primed,
       {R("Hmm ok"), C("Yes."), F("stop"), D}},
      {"no think block: 12 bytes wait for a tag, then all is answer",
       pieces({"Hello", " world", "!"}),
       {},
       {C("Hello world!"), F("stop"), D}},
      {"no think block, streamed once past 12 bytes",
       pieces({"Hello", " world", ", how are", " you?"}),
       {},
       {C("Hello wor"), C("ld, h"), C("ow are you?"), F("stop"), D}},
      {"e-acute split across tokens is never split across events",
       pieces({"0123456789AB", "\xC3", "\xA9", "xxxxxxxxxx", "y"}),
       {},
       {C("01"), C("2"), C("3456789AB"), C("\xC3\xA9"), C("xxxxxxxxxxy"), F("stop"), D}},
      {"emoji split across three tokens",
       pieces({"0123456789AB", "\xF0\x9F", "\x98", "\x80", "0123456789", "!"}),
       {},
       {C("012"), C("3"), C("4"), C("56789AB"), C("\xF0\x9F\x98\x80"), C("0123456789!"), F("stop"),
        D}},
      {"stop string at a piece end",
       pieces({"The result", " is here", "END", " more"}),
       stop_end,
       {C("The res"), C("ult is here"), F("stop"), D},
       3},
      {"stop string inside a piece",
       pieces({"The result", " is hereEND. More", " text"}),
       stop_end,
       {C("The result is here"), F("stop"), D},
       2},
      {"stop string across pieces",
       pieces({"The result", " is hereE", "ND and so on", " text"}),
       stop_end,
       {C("The resu"), C("lt is here"), F("stop"), D},
       3},
      {"earliest of several stop strings wins",
       pieces({"ab", "cXYd", "ef"}),
       [](GenerateRequest& r) {
         // In "abcXYd" the string listed first begins at 4 and the second at 3. The cut must come
         // at 3, so the order of the list has no say.
         r.policy.stop = {"Yd", "XY"};
       },
       {C("abc"), F("stop"), D},
       2},
      {"tool call in mid-text",
       pieces({"Let me check.", " <tool_call>", "{\"name\":\"get\",", "\"arguments\":{\"a\":1}}",
               "</tool_call>", " trailing"}),
       [](GenerateRequest& r) { r.policy.tool_choice = "required"; },
       {C("Le"), C("t me check. "),
        T(R"([{"index":0,"id":"call_0","type":"function","function":{"name":"get","arguments":"{\"a\":1}"}}])"),
        F("tool_calls"), D}},
      {"structured output sends tool-call tags as content, pausing at the tag (no JSON: cut "
       "short)",
       pieces({"Result: ", "<tool_call>{\"a\":1}</tool_call>"}),
       [](GenerateRequest& r) { r.has_response_format = true; },
       {C("Result: "), C("<tool_call>{\\\"a\\\":1}</tool_call>"), F("length"), D}},
      {"structured output that is one whole JSON value stops",
       pieces({"<think>", "plan", "</think>", "\n", "[1, ", "2]"}),
       [](GenerateRequest& r) { r.has_response_format = true; },
       {R("plan"), C("[1, 2]"), F("stop"), D}},
      {"structured output that ends before its value is whole",
       pieces({"[1, ", "2"}),
       [](GenerateRequest& r) { r.has_response_format = true; },
       {C("[1, 2"), F("length"), D}},
      {"a block without a call is removed and the rest is content",
       pieces({"Result: ", "<tool_call>not json</tool_call>", " tail text"}),
       {},
       {C("Result: "), C("tail text"), F("stop"), D}},
      {"a tool-call tag inside an open think block is reasoning",
       pieces({"<think>", "use <tool_call> here", "</think>", "Answer text that is long"}),
       {},
       {R("use <tool_ca"), R("ll> here"), C("Answer text t"), C("hat is long"), F("stop"), D}},
      {"max_tokens reached",
       pieces({"a", "b", "c", "d"}),
       [](GenerateRequest& r) { r.max_tokens = 3; },
       {C("abc"), F("length"), D},
       3},
      {"empty stop string ends after the first piece",
       pieces({"abc", "def"}),
       [](GenerateRequest& r) { r.policy.stop = {""}; },
       {C("abc"), F("stop"), D},
       1},
      {"think block never closed: the whole text is the content",
       pieces({"<think>", "still thinking"}),
       {},
       {R("still "), C("<think>still thinking"), F("stop"), D}},
      {"no_think: a think block written anyway is skipped",
       pieces({"<think>", "x", "</think>", "\n", "Done."}),
       [](GenerateRequest& r) { r.policy.no_think = true; },
       {C("Done."), F("stop"), D}},
  };
  for (const Case& c : cases) {
    // All cases share one test, so a failure names its case only through this trace.
    SCOPED_TRACE(c.name);
    Streamed run = stream(c.steps, c.setup);
    EXPECT_EQ(run.out, render(c.events));
    EXPECT_EQ(run.delivered, c.delivered < 0 ? static_cast<int>(c.steps.size()) : c.delivered);
    // The sink must be closed exactly once, also when a stop string or the token limit ends the
    // reply early.
    EXPECT_EQ(run.done, 1);
  }
}

// An entry is queued after its piece's text was handled, and it leaves with the first event whose
// cut reaches the end of its token. The tokens end at 5, 11, 18 and 19. At 18 bytes the cut is 7,
// which releases only "Hello"; at 19 it is 8, so "h" goes out with no entries because " there"
// ends at 11. The flush sends the other three.
TEST(StreamPipeline, LogprobsRideWithTheEventThatCompletesTheirText) {
  Streamed run = stream({{"Hello", lp(-0.5f)},
                         {" there", lp(-0.25f)},
                         {" friend", lp(-1.0f)},
                         {"!", lp(-0.125f, {{0, -0.125f}, {1, -2.5f}})}},
                        [](GenerateRequest& r) {
                          r.logprobs = true;
                          r.top_logprobs = 2;
                        });
  const std::string hello =
      R"({"token":"Hello","logprob":-0.5,"bytes":[72,101,108,108,111],"top_logprobs":[]})";
  // Unlike `hello`, this already includes the "content" wrapper. The last token's alternatives
  // have ids 0 and 1, which the scripted tokenizer decodes to "!" and ".".
  const std::string rest =
      R"({"content":[{"token":" there","logprob":-0.25,"bytes":[32,116,104,101,114,101],"top_logprobs":[]},)"
      R"({"token":" friend","logprob":-1,"bytes":[32,102,114,105,101,110,100],"top_logprobs":[]},)"
      R"({"token":"!","logprob":-0.125,"bytes":[33],"top_logprobs":[)"
      R"({"token":"!","logprob":-0.125,"bytes":[33]},{"token":".","logprob":-2.5,"bytes":[46]}]}]})";
  EXPECT_EQ(run.out, render({C("Hello t", "{\"content\":[" + hello + "]}"), C("h"),
                             C("ere friend!", rest), F("stop"), D}));
}

// "Hi END" is cut back to the 3 bytes "Hi ". The entry of "Hi" ends at 2 and is sent, while that
// of " E" was recorded at 4, beyond the cut text, and stays behind.
TEST(StreamPipeline, LogprobsOfACutStopStringAreNeverSent) {
  Streamed run = stream({{"Hi", lp(-1)}, {" E", lp(-2)}, {"ND", lp(-3)}}, [](GenerateRequest& r) {
    r.logprobs = true;
    r.policy.stop = {"END"};
  });
  EXPECT_EQ(
      run.out,
      render({C("Hi ",
                R"({"content":[{"token":"Hi","logprob":-1,"bytes":[72,105],"top_logprobs":[]}]})"),
              F("stop"), D}));
}

// The three pieces give 3 completion tokens, and with the 12 prompt tokens a total of 15. The
// primed block needs no opening tag, and its closing tag counts as a reasoning token beside "ab".
TEST(StreamPipeline, UsageWithReasoningAndCachedTokens) {
  Streamed run = stream(
      pieces({"ab", "</think>", "ok"}),
      [](GenerateRequest& r) {
        r.policy.think_primed = true;
        r.include_usage = true;
      },
      [](ScriptedGenerator& gen, CaptureSink&) {
        gen.stats.prompt_tokens = 12;
        gen.stats.restored_tokens = 4;
        // The values after the leading `true` reappear in this order as hit_chunks, miss_chunks,
        // tier, bytes and prefill_tokens_skipped. "cached_tokens" comes from `restored_tokens`
        // instead.
        gen.stats.telemetry = {true, 1, 2, "session", 0, 4};
      });
  EXPECT_EQ(run.out,
            render({R("ab"), C("ok"), F("stop"),
                    U(R"({"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,)"
                      R"("completion_tokens_details":{"reasoning_tokens":2},)"
                      R"("prompt_tokens_details":{"cached_tokens":4},)"
                      R"("cache":{"hit_chunks":1,"miss_chunks":2,"tier":"session","bytes":0,)"
                      R"("prefill_tokens_skipped":4}})"),
                    D}));
}

TEST(StreamPipeline, ClientThatGoesAwayGetsNoFinishAndGenerationStops) {
  std::vector<std::string> words(40, "word ");
  Streamed run = stream(pieces(words), {}, [](ScriptedGenerator&, CaptureSink& capture) {
    // The pipeline asks once per piece, before appending it, whether the sink is writable: five
    // pieces pass and the sixth is refused.
    capture.writable_checks = 5;
  });
  EXPECT_EQ(run.delivered, 6);  // the sixth piece finds the client gone and is refused
  EXPECT_EQ(run.done, 1);
  // The opening quote of the value is part of the search, because ordinary content events also
  // carry "finish_reason", but with null.
  EXPECT_EQ(run.out.find("finish_reason\":\""), std::string::npos);
  EXPECT_EQ(run.out.find("[DONE]"), std::string::npos);
  EXPECT_NE(run.out.find("\"content\":\"word\""), std::string::npos);
}

// A failed write marks the client as gone inside the callback, which then returns false for that
// same piece. The final flush sees the mark and closes the sink without writing a finish event.
TEST(StreamPipeline, FailedWriteStopsGenerationAtThatPiece) {
  std::vector<std::string> words(40, "word ");
  Streamed run = stream(pieces(words), {},
                        [](ScriptedGenerator&, CaptureSink& capture) { capture.write_ok = false; });
  // The first content event goes out once the text passes 12 bytes, on the third piece.
  EXPECT_EQ(run.delivered, 3);
  EXPECT_EQ(run.out.find("[DONE]"), std::string::npos);
}

TEST(StreamPipeline, FullSinkHoldsTextBackAndSendsItTogetherLater) {
  // The sink has room during the first piece, none from the second to the ninth, then room
  // again: held text and its log-probabilities go out as one event, and the end of a think
  // block is never held back, since nothing later would send it.
  std::vector<std::string> texts = {"<think>", "plan",  " more", " plan", "</think>", "Hello",
                                    " world",  ", how", " are",  " you",  " today",   "?"};
  std::vector<Step> steps;
  for (const std::string& t : texts) steps.push_back({t, lp(-1)});
  GenerateRequest request;
  request.logprobs = true;
  ScriptedGenerator gen(steps);
  CaptureSink capture;
  json::Value tools;
  // The generator counts a piece before handing it over.
  stream_generate(request, &tools, gen, capture.sink, kHead,
                  [&] { return gen.delivered < 2 || gen.delivered >= 10; });
  // Builds the expected entries for the pieces in the half-open range [from, to), each with the -1
  // that the script gives it.
  auto lps = [&](size_t from, size_t to) {
    std::vector<TokenLogprobInfo> entries;
    for (size_t i = from; i < to; ++i) entries.push_back({texts[i], -1.0f, {}});
    return logprobs_content_json(entries);
  };
  // The closing tag arrives while the sink is full, yet all the reasoning goes out with the
  // entries of pieces 0 to 3. The answer starts at byte 29. When room returns, the text has 53
  // bytes and the cut is 42, giving "Hello world, " and the entries that end by then, "</think>"
  // among them. The next cuts, 48 and 49, release one entry each.
  EXPECT_EQ(capture.out, render({R("plan more plan", lps(0, 4)), C("Hello world, ", lps(4, 7)),
                                 C("how ar", lps(7, 8)), C("e", lps(8, 9)),
                                 C(" you today?", lps(9, 12)), F("stop"), D}));
  // A full sink only delays events; generation goes on and every piece is still taken.
  EXPECT_EQ(gen.delivered, 12);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the character's length: 0xC3 shifted right by 5 is 6, so two bytes. A
    // continuation byte in this place matches no pattern and yields 0, which is rejected below.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// One-byte pieces put a piece border inside each multi-byte character and each tag, so this covers
// every point at which a cut could go wrong.
TEST(StreamPipeline, EveryByteSplitKeepsCharactersWholeAndTheTextIntact) {
  const std::string text =
      "<think>r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80</think>\n\nCaf\xC3\xA9 "
      "\xE2\x98\x95 and \xF0\x9F\x98\x80 for everyone \xC3\xA9\xC3\xA9";
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  Streamed run = stream(pieces(bytes));
  std::string reasoning;
  std::string content;
  size_t at = 0;
  // The brace in the pattern leaves out the closing "[DONE]" line, which is not JSON.
  while ((at = run.out.find("data: {", at)) != std::string::npos) {
    size_t end = run.out.find("\n\n", at);
    std::string event = run.out.substr(at, end - at);
    EXPECT_TRUE(valid_utf8(event)) << event;
    EXPECT_EQ(event.find("\xEF\xBF\xBD"), std::string::npos) << event;
    // The quote before "content" keeps that key from matching inside "reasoning_content". Reading
    // up to the next quote is enough because the sample text holds no quotes or other characters
    // that JSON escapes.
    for (auto [key, into] : {std::pair{"\"reasoning_content\":\"", &reasoning},
                             std::pair{"\"content\":\"", &content}}) {
      size_t k = event.find(key);
      if (k == std::string::npos) continue;
      size_t from = k + std::string_view(key).size();
      *into += event.substr(from, event.find('"', from) - from);
    }
    at = end;
  }
  EXPECT_EQ(reasoning, "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80");
  // The two line breaks after the closing tag must be missing here: they belong to the gap before
  // the answer and are never sent.
  EXPECT_EQ(content, "Caf\xC3\xA9 \xE2\x98\x95 and \xF0\x9F\x98\x80 for everyone \xC3\xA9\xC3\xA9");
}

// The line breaks move `emitted` to 18, then the stop string is found at 16 and the text shrinks
// to 16 bytes. The flush must first bring `emitted` back to 16, since `substr` throws for a start
// beyond the end. The tail is then empty and no content event is written.
TEST(StreamPipeline, StopStringAfterSkippedLineBreaksCutsSafely) {
  Streamed run = stream(pieces({"<think>", "a", "</think>", "\n\n", "Hi there"}),
                        [](GenerateRequest& r) { r.policy.stop = {"\n\nHi"}; });
  EXPECT_EQ(run.out, render({R("a"), F("stop"), D}));
}

}  // namespace
}  // namespace quon
