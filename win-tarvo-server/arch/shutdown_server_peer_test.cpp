// The real server program ended by SIGTERM or SIGINT while it answers a long reply to curl and
// to the official OpenAI client. A stream ends with an error event, the end marker and a
// properly ended chunked body, so curl succeeds and the client raises an API error (not a
// connection fault); a whole reply is answered 503 with the error object, which the client
// raises at once instead of retrying. The program then ends by the signal within a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "win-tarvo-server/arch/testdata/server_peer.h"

namespace quon::arch_peer {
namespace {

constexpr int kVocab = 151936;  // rows for every id of the Qwen 3 tokenizer
constexpr const char* kModel = "tiny-qwen3";
constexpr const char* kShutdownEvent =
    R"(data: {"error":{"message":"the server is shutting down; the reply ends here",)"
    R"("type":"server_error","code":"server_shutdown"}})";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Case {
  int signal;
  bool curl;  // else the OpenAI client
  std::string name() const {
    return std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") + "-" + (curl ? "curl" : "openai");
  }
};

// 3,000 tokens, the end-of-turn ids kept out, so the reply runs far past the signal.
Json long_request(bool stream) {
  Json body = chat_body(kModel);
  body["max_tokens"] = 3000;
  body["stream"] = stream;
  body["logit_bias"] = {{"151643", -100}, {"151645", -100}};
  return body;
}

// What the program and its log showed once the signal had ended it.
struct Ending {
  int status = -1;  // the wait status, -1 while it still ran 15 s after the signal
  double seconds = 0;
  std::string log;
};

// Serves `model` from `home`, runs the client command (its "%d" replaced by the port) until
// `started` holds, sends the signal and waits for the program to end and the client to return.
Ending signal_during(const fs::path& model, const fs::path& home, std::string client, int signal,
                     const std::function<bool(ServerProcess&)>& started) {
  Ending e;
  ServerProcess server(model, home, {});
  if (!server.wait_ready()) {
    ADD_FAILURE() << server.log();
    return e;
  }
  const std::string port = std::to_string(server.port());
  for (size_t at; (at = client.find("%d")) != std::string::npos;) client.replace(at, 2, port);
  std::jthread running([client] { (void)std::system(client.c_str()); });
  EXPECT_TRUE(wait_until([&] { return started(server); }, std::chrono::seconds(60)))
      << server.log();
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(kill(server.pid(), signal), 0);
  e.status = server.wait_exit(std::chrono::seconds(15));
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  running.join();
  e.log = server.log();
  return e;
}

void expect_ended_by(const Ending& e, int signal) {
  ASSERT_NE(e.status, -1) << "still running 15 s after the signal\n" << e.log;
  // The sanitizer build's own teardown takes about 1.6 s of this on a loaded machine.
  EXPECT_LT(e.seconds, 6.0);
  EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == signal) << "status " << e.status;
  EXPECT_NE(e.log.find(std::string("[mlx-tarvo] ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                       ": no new connections; ending "),
            std::string::npos)
      << e.log;
}

// The client command for a case: curl writing the body, its status line and its exit status,
// or the OpenAI client script printing what it collected and raised.
std::string client_command(const Case& c, const fs::path& h, bool stream) {
  const fs::path out = h / "client.out";
  if (c.curl) {
    return "curl -sS " + std::string(stream ? "-N " : "-D '" + (h / "headers").string() + "' ") +
           "--max-time 120 -H 'Content-Type: application/json' -d @'" +
           (h / "request.json").string() + "' http://127.0.0.1:%d/v1/chat/completions > '" +
           out.string() + "' 2> '" + (h / "client.err").string() + "'; echo $? > '" +
           (h / "client.rc").string() + "'";
  }
  return "node '" +
         (testkit::source_dir() / "win-tarvo-server/arch/testdata/openai_stream_cut.mjs").string() +
         "' '" + openai_module().string() + "' http://127.0.0.1:%d/v1 '" +
         (h / "request.json").string() + "' '" + (h / "started").string() + "'" +
         (stream ? "" : " whole") + " > '" + out.string() + "'";
}

class ShutdownServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    if (const std::string skip = missing_peer({"tokenizer-qwen3"}); !skip.empty())
      GTEST_SKIP() << skip;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint("qwen3_bf16", kVocab, model_));
  }
  // The case's own directory, holding the request.
  fs::path case_dir(const Case& c, const Json& request) {
    const fs::path h = root_.path() / c.name();
    fs::create_directories(h);
    testkit::write_file(h / "request.json", request.dump());
    return h;
  }

  testkit::TempDir root_{"shutdown-server"};
  fs::path model_ = root_.path() / kModel;
};

TEST_F(ShutdownServer, ASignalEndsOpenStreamsWithAnErrorEventAndATerminatedBody) {
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGTERM, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(c.name());
    const fs::path h = case_dir(c, long_request(true));
    const fs::path out = h / "client.out";
    const Ending e = signal_during(model_, h, client_command(c, h, true), c.signal, [&](auto&) {
      const bool streaming =
          c.curl ? fs::exists(out) && testkit::read_file(out).find("data: ") != std::string::npos
                 : fs::exists(h / "started");
      if (!streaming) return false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return true;
    });
    expect_ended_by(e, c.signal);
    EXPECT_NE(e.log.find("ending 1 open stream(s)"), std::string::npos) << e.log;
    const std::string got = testkit::read_file(out);
    if (c.curl) {
      // curl fails with status 18 on a chunked body that is cut off.
      EXPECT_EQ(testkit::read_file(h / "client.rc"), "0\n") << testkit::read_file(h / "client.err");
      const std::string tail = std::string(kShutdownEvent) + "\n\ndata: [DONE]\n\n";
      ASSERT_GE(got.size(), tail.size());
      EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got.substr(0, 400);
      const ChatReply reply = read_chat_reply(got.substr(0, got.size() - tail.size()), true);
      EXPECT_FALSE(reply.content.empty());
      EXPECT_TRUE(reply.finish.empty()) << "the reply did not end by itself";
    } else {
      const Json r = Json::parse(got, nullptr, false);
      ASSERT_TRUE(r.is_object()) << got << e.log;
      EXPECT_GT(r["chunks"].get<int>(), 0);
      ASSERT_TRUE(r["error"].is_object()) << got;
      EXPECT_TRUE(r["error"]["api_error"].get<bool>()) << got;
      EXPECT_FALSE(r["error"]["connection_error"].get<bool>()) << got;
      EXPECT_NE(r["error"]["message"].get<std::string>().find("the server is shutting down"),
                std::string::npos)
          << got;
    }
  }
}

TEST_F(ShutdownServer, ASignalAnswersAWholeReplyInFlightWith503) {
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGTERM, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(c.name());
    const fs::path h = case_dir(c, long_request(false));
    const fs::path out = h / "client.out";
    // The reply is being generated once its row is in the batch.
    const Ending e =
        signal_during(model_, h, client_command(c, h, false), c.signal, [](ServerProcess& s) {
          httplib::Client client("127.0.0.1", s.port());
          auto metrics = client.Get("/metrics");
          const Json m = metrics ? Json::parse(metrics->body, nullptr, false) : Json();
          return m.is_object() && m.value("active", 0) > 0;
        });
    expect_ended_by(e, c.signal);
    const std::string got = testkit::read_file(out);
    if (c.curl) {
      // Without an answer curl fails with status 52 (an empty reply).
      EXPECT_EQ(testkit::read_file(h / "client.rc"), "0\n") << testkit::read_file(h / "client.err");
      const std::string headers = testkit::read_file(h / "headers");
      EXPECT_EQ(headers.rfind("HTTP/1.1 503 ", 0), 0u) << headers;
      EXPECT_NE(headers.find("x-should-retry: false"), std::string::npos) << headers;
      const Json r = Json::parse(got, nullptr, false);
      ASSERT_TRUE(r.is_object()) << got << e.log;
      EXPECT_EQ(r.value("/error/code"_json_pointer, ""), "server_shutdown") << got;
      EXPECT_EQ(r.value("/error/type"_json_pointer, ""), "server_error") << got;
      EXPECT_NE(r.value("/error/message"_json_pointer, "").find("the server is shutting down"),
                std::string::npos)
          << got;
    } else {
      const Json r = Json::parse(got, nullptr, false);
      ASSERT_TRUE(r.is_object()) << got << e.log;
      ASSERT_TRUE(r["error"].is_object()) << got;
      EXPECT_TRUE(r["error"]["api_error"].get<bool>()) << got;
      EXPECT_FALSE(r["error"]["connection_error"].get<bool>()) << got;
      EXPECT_EQ(r["error"]["status"], 503) << got;
      EXPECT_NE(r["error"]["message"].get<std::string>().find("the server is shutting down"),
                std::string::npos)
          << got;
    }
  }
}

}  // namespace
}  // namespace quon::arch_peer
