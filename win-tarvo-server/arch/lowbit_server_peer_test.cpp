// The real server on the generator's ternary and 1-bit checkpoints: curl's chat answer is the
// text of the numpy forward's greedy tokens after the same prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::arch_peer {
namespace {

// Checks the server end to end, once per weight format: a script writes the checkpoint, a second
// run of it computes the expected greedy tokens, and the text curl gets from a real server process
// must equal their decoding. The prompt is rendered and tokenised in this process from the same
// checkpoint, so both sides start from the same ids. Without the tokenizer the case is skipped.
class LowbitServer : public testing::TestWithParam<const char*> {};

// The script gets the mode and no checkpoint path, so its weights must match those that --lowbit
// writes for that mode. It must print one JSON array of token ids; other output makes the parse
// throw and the test fail.
std::vector<int32_t> numpy_greedy(const std::string& mode, int count,
                                  const std::vector<int32_t>& prompt) {
  std::string cmd =
      "/usr/bin/python3 '" +
      (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_dense_checkpoint.py").string() +
      "' --lowbit-greedy " + mode + " " + std::to_string(count);
  for (int32_t t : prompt) cmd += " " + std::to_string(t);
  return Json::parse(run(cmd)).get<std::vector<int32_t>>();
}

TEST_P(LowbitServer, CurlGetsTheNumpyGreedyTokens) {
  const std::string missing = missing_peer({"tokenizer-qwen3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  install_arch_registry_lookup();
  const std::string mode = GetParam();
  testkit::TempDir dir;
  const fs::path model = dir.path() / mode;
  const std::string gen =
      "/usr/bin/python3 '" +
      (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_dense_checkpoint.py").string() +
      "' --lowbit " + mode + " '" + model.string() + "'";
  ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
  // Both sides use this count; different lengths would give different texts.
  const int count = 8;
  Json body = chat_body(mode);
  body["max_tokens"] = count;
  // The prompt the server renders, in the server's own tokens.
  const ServerState state = load_model_state(model.string());
  // The very body sent to curl later is parsed here, so the prompt cannot drift from the request.
  ChatRequest request = parse_chat_request(quon::json::parse(body.dump()), state.generation_prompt,
                                           state.chat_format);
  const std::vector<int32_t> prompt = state.tokenizer.encode(request.generate.prompt);
  ASSERT_FALSE(prompt.empty());
  // The chat answer carries text, not ids, so the expected ids are decoded before the comparison.
  const std::string want = state.tokenizer.decode(numpy_greedy(mode, count, prompt));
  ServerProcess server(model, dir.path(), {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  EXPECT_EQ(curl_completion(server, body, dir.path()), want) << server.log();
}

// Each string serves as script argument, checkpoint directory name and the model name in the
// request.
INSTANTIATE_TEST_SUITE_P(Modes, LowbitServer, testing::Values("ternary", "affine1"));

}  // namespace
}  // namespace quon::arch_peer
