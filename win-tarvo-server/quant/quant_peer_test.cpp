// The checkpoint tools against the generators: quantised weights equal the generator's own
// quantiser bit for bit, and the real server serves the quantised and pruned checkpoints as the
// generator's reference forward answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tensor/safetensors.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/quant/prune.h"
#include "win-tarvo-server/quant/prune_plan.h"
#include "win-tarvo-server/quant/quantize_checkpoint.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace arch_peer;

// Passed to both the checkpoint writers and the reference commands, which must agree on the
// vocabulary size to describe the same model.
constexpr int kVocab = 151936;

std::string reference(const std::string& args) {
  const fs::path script =
      testkit::source_dir() / "win-tarvo-server/quant/testdata/quant_reference.py";
  // Error output is merged into the result, so a test that expects an empty string also fails on a
  // Python traceback and shows it.
  return run("/usr/bin/python3 '" + script.string() + "' " + args + " 2>&1");
}

std::string quantise(const fs::path& src, const fs::path& out, int bits, int group) {
  const QuantizeCheckpointResult r =
      quantize_checkpoint({src.string(), out.string(), bits, group, "affine", 0, ""});
  // A failed expectation does not stop the caller; the returned message lets it check the summary
  // text as well.
  EXPECT_TRUE(r.ok) << r.message;
  return r.message;
}

// Every shard of `dir` loads through the framework's reader and the server's header reader.
void expect_readable(const fs::path& dir) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".safetensors") continue;
    auto [arrays, meta] = tensor::load_safetensors(e.path().string());
    // Comparing the tensor counts of two independent readers shows up a header that only one of
    // them accepts in full.
    EXPECT_EQ(arrays.size(), read_st_header(e.path().string()).size()) << e.path();
  }
}

// The prompt's token ids as the server renders and encodes the chat body.
std::vector<int32_t> prompt_ids(const ServerState& state, const Json& body) {
  // The prompt is rendered with the loaded model's own settings, so the reference continues from
  // the ids the server would encode.
  ChatRequest request = parse_chat_request(quon::json::parse(body.dump()), state.generation_prompt,
                                           state.chat_format);
  return state.tokenizer.encode(request.generate.prompt);
}

std::string joined(const std::vector<int32_t>& ids) {
  std::string s;
  // Each id brings its own leading space, so the result can be appended directly to a command
  // line.
  for (int32_t id : ids) s += " " + std::to_string(id);
  return s;
}

// The server's greedy chat completion of `model` to curl equals the text of the reference's
// greedy ids (`reference_args` followed by the count and the prompt ids).
void expect_served_as_reference(const fs::path& model, const fs::path& home,
                                const std::string& reference_args) {
  install_arch_registry_lookup();  // as the program does before its first load
  const Json body = chat_body("m");
  const ServerState state = load_model_state(model.string());
  const std::vector<int32_t> prompt = prompt_ids(state, body);
  const std::string out = reference(reference_args + " " +
                                    std::to_string(body["max_tokens"].get<int>()) + joined(prompt));
  // The script's output can begin with warnings, since error output is merged in; parsing starts
  // at the first brace.
  const Json ref = Json::parse(out.substr(out.find('{')));
  // The reference yields ids and the server yields text, so the ids are decoded with the model's
  // tokenizer before the two are compared.
  const std::string want = state.tokenizer.decode(ref["ids"].get<std::vector<int32_t>>());
  fs::create_directories(home);
  ServerProcess server(model, home, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  // The margin is printed on a mismatch because a very small one means that two tokens were nearly
  // tied, where rounding alone can change the greedy choice.
  EXPECT_EQ(curl_completion(server, body, home), want)
      << model << " smallest greedy margin " << ref["margin"];
}

// Quantises three source types, has the reference script compare each result with its source, then
// serves two of them. The served checkpoints come from the loop, so their folder names and the
// bits and group given to the reference must match entries of the case table.
TEST(QuantPeer, QuantisedCheckpointsMatchTheGeneratorsQuantiserAndServe) {
  const std::string missing = missing_peer({"tokenizer-qwen3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  testkit::TempDir dir("qeta-quant-peer");
  const fs::path bf16 = dir.path() / "bf16", f32 = dir.path() / "f32", f16 = dir.path() / "f16";
  // A fatal failure inside a helper returns from that helper only; this wrapper stops the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint("qwen3_bf16", kVocab, bf16));
  ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint("qwen3_f32", kVocab, f32));
  // The F16 source is derived from the bf16 checkpoint by the script, which prints nothing on
  // success.
  ASSERT_EQ(reference("twin '" + bf16.string() + "' '" + f16.string() + "' F16"), "");

  struct Case {
    fs::path src;
    int bits, group;
  };
  const Case cases[] = {{bf16, 4, 64}, {bf16, 8, 32}, {f16, 4, 64}, {f32, 4, 64}};
  for (const Case& c : cases) {
    // The name joins source and bits, as in "bf16_q8"; the group size is not part of it, so two
    // cases differing only in group would share a folder.
    const fs::path out = dir.path() / (c.src.filename().string() + "_q" + std::to_string(c.bits));
    SCOPED_TRACE(out.string());
    const std::string message = quantise(c.src, out, c.bits, c.group);
    EXPECT_EQ(message.rfind("quantized ", 0), 0u) << message;
    EXPECT_NE(message.find(" tensors in 2 shards"), std::string::npos) << message;
    const std::string check = reference("compare '" + c.src.string() + "' '" + out.string() + "' " +
                                        std::to_string(c.bits) + " " + std::to_string(c.group));
    EXPECT_EQ(check.rfind("ok ", 0), 0u) << check;
    expect_readable(out);
  }
  expect_served_as_reference(dir.path() / "f32_q4", dir.path() / "home_f32",
                             "greedy-dense qwen3_f32 " + std::to_string(kVocab) + " 4 64");
  expect_served_as_reference(dir.path() / "bf16_q8", dir.path() / "home_bf16",
                             "greedy-dense qwen3_bf16 " + std::to_string(kVocab) + " 8 32");
}

// The process's anonymous resident bytes: its heap, not the files it maps.
uint64_t rss_anon_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number follows the 8 characters of "RssAnon:". std::stoull skips the blanks and stops
    // before the unit, and the factor 1024 turns kB into bytes.
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  // Zero stands for a missing file or line; the test below requires a positive figure for the
  // twin, so its limit never rests on such a reading.
  return 0;
}

// Compares a model quantised by the tool with the generator's own 4-bit one, first by the
// alignment of the shard data and then by the server's heap after loading. Heap use is the visible
// sign: tensors that are mapped from the file do not count as anonymous memory, while copied ones
// do.
TEST(QuantPeer, ShardDataIsAlignedSoTheServerMapsItAsTheGeneratorsTwin) {
  const std::string missing = missing_peer({"tokenizer-qwen3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  testkit::TempDir dir("qeta-quant-align");
  const fs::path plain = dir.path() / "bf16", twin = dir.path() / "q4", ours = dir.path() / "ours";
  // The generator's 4-bit variant, and the same model in bf16 for the tool to quantise.
  const std::string gen = (testkit::source_dir() / "win-tarvo-server/arch/testdata").string();
  // The untied bf16 variant is registered inside this one Python process, so the generator's file
  // stays unchanged.
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); "
      "import make_dense_checkpoint as g; "
      "g.VARIANTS['qwen3_bf16_untied'] = ('qwen3', 'bf16', False, None, {}); "
      "g.Model('qwen3_bf16_untied', seed=7, shape={'vocab': " +
      std::to_string(kVocab) + "}).write(sys.argv[2])\" '" + gen + "' '" + plain.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint("qwen3_q4", kVocab, twin));
  quantise(plain, ours, 4, 64);
  int shards = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(ours)) {
    if (e.path().extension() != ".safetensors") continue;
    std::ifstream in(e.path(), std::ios::binary);
    unsigned char len[8] = {};
    in.read(reinterpret_cast<char*>(len), 8);
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
    // Data begins after the 8 length bytes and the n header bytes. With n = 528 it starts at 536,
    // which is 67 times 8.
    EXPECT_EQ((8 + n) % 8, 0u) << e.path() << " data starts at " << 8 + n;
    ++shards;
  }
  EXPECT_EQ(shards, 2);
  uint64_t anon[2] = {0, 0};
  int i = 0;
  // The twin runs first and fills anon[0], the baseline for the limit below. Each server object
  // ends with its loop pass, before the next is started.
  for (const fs::path& model : {twin, ours}) {
    const fs::path home = dir.path() / ("home" + std::to_string(i));
    fs::create_directories(home);
    ServerProcess server(model, home, {});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    anon[i++] = rss_anon_bytes(server.pid());
  }
  std::printf("[ memory ] anonymous resident after load: generator's twin %.1f MB, ours %.1f MB\n",
              anon[0] / 1e6, anon[1] / 1e6);
  EXPECT_GT(anon[0], 0u);
  // Allows a tenth more than the twin: a baseline of 200 MB accepts up to 220 MB.
  EXPECT_LE(anon[1], anon[0] + anon[0] / 10);
}

// Prunes a small mixture-of-experts model by a fixed plan, checks the log, the folder and the
// configuration, and compares the served text with a reference given the same kept ids. It then
// checks the AIMER plans against the script on unpruned and pruned checkpoints.
TEST(QuantPeer, PrunedExpertsServeAsTheReferenceWithoutThemAndAimerAgrees) {
  const std::string missing = missing_peer({"tokenizer-qwen3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  testkit::TempDir dir("qeta-prune-peer");
  const fs::path src = dir.path() / "moe", out = dir.path() / "pruned";
  ASSERT_NO_FATAL_FAILURE(write_checkpoint("make_moe_checkpoint.py", "qwen3moe_q4", kVocab, src));
  // Experts 2 and 5 are dropped from the middle, so the kept rows must really be moved together;
  // cutting the tail would not test that.
  const std::vector<int32_t> keep = {0, 1, 3, 4, 6, 7};
  const prune::ExpertKeepPlan plan = {{0, keep}, {1, keep}, {2, keep}};
  // Capture has to begin before the call, since the slice lines go to stderr. The expected 36 is 3
  // layers times 12 tensors: 3 for the router and 9 for the experts.
  testing::internal::CaptureStderr();
  // Per layer: the router's words, scales and biases and three expert stacks of three tensors.
  EXPECT_EQ(prune::write_pruned_checkpoint(src.string(), out.string(), plan, 8, 6), 36);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[prune] slice model.layers.2.mlp.gate.weight 8\u21926\n"), std::string::npos)
      << log;
  // The working folder must be gone once its content is in place.
  EXPECT_FALSE(fs::exists(dir.path() / "pruned.partial"));
  EXPECT_EQ(json::parse_file((out / "config.json").string())["num_experts"].num, 6);
  expect_readable(out);
  expect_served_as_reference(out, dir.path() / "home",
                             "greedy-moe qwen3moe_q4 " + std::to_string(kVocab) + " 0,1,3,4,6,7");

  // AIMER over the fixture's scales in each stored type, and over the pruned shards (read by the
  // Python reader too), equals the numpy transcription.
  auto as_json = [](const prune::ExpertKeepPlan& plan) {
    Json j = Json::object();
    // JSON object keys are strings, so layer numbers are converted to match the script's output.
    for (const auto& [layer, ids] : plan) j[std::to_string(layer)] = ids;
    return j;
  };
  // Together the three types reach every branch of scale_value.
  for (const char* type : {"F32", "BF16", "F16"}) {
    const fs::path twin = dir.path() / (std::string("twin_") + type);
    ASSERT_EQ(reference("twin '" + src.string() + "' '" + twin.string() + "' " + type), "");
    const std::string want = reference("aimer '" + twin.string() + "' 8 5");
    EXPECT_EQ(as_json(prune::plan_from_aimer(twin.string(), 8, 5)), Json::parse(want)) << type;
  }
  const std::string pruned = reference("aimer '" + out.string() + "' 6 4");
  // The pruned stacks have 6 rows, and 6 must be passed as the expert count: plan_from_aimer skips
  // tensors whose first dimension differs, and would find no scales with 8.
  EXPECT_EQ(as_json(prune::plan_from_aimer(out.string(), 6, 4)), Json::parse(pruned)) << pruned;
}

}  // namespace
}  // namespace quon
