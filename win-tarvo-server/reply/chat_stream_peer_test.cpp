// The official OpenAI client against a loopback server that streams scripted generations: its
// stream helper assembles the same text, reasoning, tool calls, log-probabilities and usage;
// a client that hangs up stops the generation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/temp_home.h"
#include "win-tarvo-server/reply/chat_stream.h"
#include "win-tarvo-server/reply/test_script.h"

namespace quon {
namespace {

using reply_test::ModelThread;
using reply_test::pieces;
using reply_test::ScriptedGenerator;
using reply_test::Step;

// The model name in the request selects the script, so the client needs no other way to ask for a
// scenario. A name without a branch, such as "long", gets the slow 2000-piece script at the end.
std::shared_ptr<ScriptedGenerator> script_for(const std::string& model) {
  if (model == "think") {
    // The two-byte and the four-byte character are each split over two pieces, so the stream has
    // to join the bytes before it sends them as text.
    auto gen = std::make_shared<ScriptedGenerator>(
        pieces({"<think>", "Let me", " think", "</think>", "\n\n", "Hello, ", "world! ", "\xC3",
                "\xA9", " ", "\xF0\x9F", "\x98\x80", " bye"}));
    gen->stats.prompt_tokens = 12;
    gen->stats.restored_tokens = 4;
    return gen;
  }
  if (model == "tool") {
    // The call's tags and JSON arrive in fragments, and the opening tag shares a piece with a
    // space that belongs to the content.
    return std::make_shared<ScriptedGenerator>(
        pieces({"Checking.", " <tool_call>", "{\"name\":\"get_weather\",",
                " \"arguments\":{\"city\":\"Paris\"}}", "</tool_call>"}));
  }
  if (model == "logprobs") {
    std::vector<Step> steps;
    for (const char* t : {"Hel", "lo", " there", " my", " friend"}) {
      steps.push_back({t, {-0.5f, {{2, -1.5f}}}});
    }
    return std::make_shared<ScriptedGenerator>(steps);
  }
  if (model == "stop") {
    // The stop text lies in the middle of a piece: "42" must still go out while "END and more" is
    // held back.
    return std::make_shared<ScriptedGenerator>(pieces({"The answer is", " 42END and more"}));
  }
  std::vector<std::string> many(2000, "word ");
  auto gen = std::make_shared<ScriptedGenerator>(pieces(many));
  // The pace stretches the stream so that a client has time to leave while pieces are still to
  // come.
  gen->pace = std::chrono::milliseconds(1);
  return gen;
}

// A real HTTP server on the loopback interface, with its own listening thread and a model thread
// for the generations. Handlers run on the server's threads while the test asks for last(), hence
// the mutex.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                httplib::Response& res) {
      json::Value body = json::parse(req.body);
      ChatRequest request;
      request.stream = true;
      request.tools = body["tools"];
      request.generate.include_usage = body["stream_options"]["include_usage"].b;
      request.generate.logprobs = body["logprobs"].b;
      std::string model = body["model"].str;
      // Set from the model name, so the stop text does not depend on what the client sends.
      if (model == "stop") request.generate.policy.stop = {"END"};
      auto gen = script_for(model);
      {
        // Stored before the response is attached: a client that has seen an event can rely on
        // last() being set.
        std::lock_guard<std::mutex> lock(mu_);
        last_ = gen;
      }
      // The false selects the serial path, where the whole generation runs as one job on the model
      // thread.
      attach_chat_stream_response(request, {gen, model_thread_.submitter(), false, {}, model}, res);
    });
    // The system picks a free port, and binding happens before the listening thread starts, so
    // port_ is known by then.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    // Stopping makes listen_after_bind return; joining first would wait for ever.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::shared_ptr<ScriptedGenerator> last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  // Declared before the server and so destroyed after it: handlers use its submitter.
  ModelThread model_thread_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<ScriptedGenerator> last_;
};

// Returns what the command wrote to standard output, or an empty string when it could not be
// started. The exit status is dropped, so a failing command shows up as missing output.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

class ChatStreamPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a hung-up client must not end the server
    root_ = testkit::source_dir();
    // The client is an npm package run by node; where either is missing the tests are skipped, not
    // failed.
    if (!std::filesystem::exists(root_ / "tests/ref/node_modules/openai")) {
      GTEST_SKIP() << "reference packages not installed (tests/ref/node_modules is missing)";
    }
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";
  }

  std::filesystem::path root_;
};

TEST_F(ChatStreamPeer, OfficialClientAssemblesTheStreams) {
  LoopbackServer server;
  const std::string cmd = "node '" + (root_ / "tests/ref/chat_stream_client.mjs").string() +
                          "' http://127.0.0.1:" + std::to_string(server.port()) +
                          "/v1 think tool logprobs stop";
  // The script's output is read as one JSON object per line, filed under its "model" value.
  std::istringstream lines(run_command(cmd));
  std::map<std::string, nlohmann::json> got;
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON yields a discarded value, which is no object
    // and is passed over. A result lost that way is caught by the count of four below.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) got[j["model"]] = j;
  }
  ASSERT_EQ(got.size(), 4u) << cmd;
  for (auto& [model, j] : got) {
    SCOPED_TRACE(model);
    EXPECT_EQ(j["id_prefix"], "chatcmpl-");
    EXPECT_EQ(j["object"], "chat.completion");
    EXPECT_EQ(j["role"], "assistant");
  }
  const nlohmann::json& think = got["think"];
  EXPECT_EQ(think["content"], "Hello, world! \xC3\xA9 \xF0\x9F\x98\x80 bye");
  EXPECT_EQ(think["reasoning"], "Let me think");
  EXPECT_EQ(think["finish_reason"], "stop");
  // The numbers follow from the script: 13 pieces count as 13 completion tokens, 12 + 13 = 25 in
  // total, and the 4 restored tokens appear as cached ones.
  EXPECT_EQ(think["usage"], nlohmann::json::parse(R"({"prompt_tokens":12,"completion_tokens":13,
      "total_tokens":25,"completion_tokens_details":{"reasoning_tokens":3},
      "prompt_tokens_details":{"cached_tokens":4}})"));

  const nlohmann::json& tool = got["tool"];
  // The trailing space comes from the piece " <tool_call>".
  EXPECT_EQ(tool["content"], "Checking. ");
  EXPECT_EQ(tool["finish_reason"], "tool_calls");
  EXPECT_EQ(tool["tool_calls"], nlohmann::json::parse(R"([{"id":"call_0","name":"get_weather",
      "arguments":"{\"city\":\"Paris\"}"}])"));

  EXPECT_EQ(got["logprobs"]["content"], "Hello there my friend");
  EXPECT_EQ(got["logprobs"]["logprob_tokens"],
            nlohmann::json::parse(R"(["Hel","lo"," there"," my"," friend"])"));

  EXPECT_EQ(got["stop"]["content"], "The answer is 42");
  EXPECT_EQ(got["stop"]["finish_reason"], "stop");
}

// Uses a bare socket and no fixture, so it runs without node and controls exactly when the
// connection closes.
TEST(ChatStreamLoopback, ClientThatHangsUpStopsTheGeneration) {
  std::signal(SIGPIPE, SIG_IGN);  // a hung-up client must not end the server
  LoopbackServer server;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = R"({"model":"long","messages":[],"stream":true})";
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string seen;
  char buf[1024];
  // Waiting for the first event makes sure the generation is under way before the hang-up. A
  // closed or failed connection ends the test here instead of looping.
  while (seen.find("data: ") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto gen = server.last();
  ASSERT_TRUE(gen);
  // Allows at least three seconds, polling each millisecond. A generation that ran to its end
  // would count as finished too, so the delivered count below is what proves the early stop: under
  // 200 of 2000 pieces.
  for (int i = 0; i < 3000 && !gen->finished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gen->finished);
  EXPECT_LT(gen->delivered, 200) << "generation went on after the client left";
}

}  // namespace
}  // namespace quon
