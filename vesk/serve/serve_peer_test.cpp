// The built program's application server end to end: the line transport driven by a python
// client, the HTTP routes through curl and python, the event stream read frame by frame while
// prompt turns run against a scripted model, and the files API on real files, links and a FIFO.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/raw_connection.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/serve/serve.h"
#include "vesk/util/rt/process.h"

namespace vesk::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// env() lists each of these with no value before it adds its own entries, so the provider, keys
// and server root of the shell that runs the tests do not decide what the program does. A new
// variable that steers provider choice belongs here too.
const char* const kProviderVars[] = {
    "ANTHROPIC_API_KEY",  "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",    "OLLAMA_HOST",          "OPENAI_API_KEY",
    "OPENROUTER_API_KEY", "GROQ_API_KEY",         "VESK_PROVIDER",
    "VESK_DEV",           "VESK_SERVE_ROOT"};

// The tests run the program from the build tree as a separate process, so a stale binary there
// gives stale results.
std::string vesk_bin() { return (fs::path(QETA_BINARY_DIR) / "vesk").string(); }
std::string client_py() {
  return (fs::path(QETA_SOURCE_DIR) / "vesk/serve/testdata/rpc_client.py").string();
}

// Returns only lines that end in a newline; what follows the last newline is dropped. "a\n\nb"
// gives {"a", ""}. Size checks on the result therefore count finished lines, empty ones included.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  // `nl` is set inside the condition, so the loop ends when no newline is left at or after `s`.
  // For "ab\nc\n" it takes 0..2, then 3..4.
  for (std::size_t s = 0, nl; (nl = text.find('\n', s)) != std::string::npos; s = nl + 1)
    out.push_back(text.substr(s, nl - s));
  return out;
}

// Lines of a child's pipe as they come, each wait bounded by a deadline.
class LineReader {
 public:
  // Takes over the child, and the destructor kills and reaps it, so a client that would stream for
  // ever ends with its reader.
  explicit LineReader(rt::Child child) : child_(std::move(child)) {}
  ~LineReader() { child_.kill_and_reap(); }
  // The next line, or none at end of output or after `timeout`.
  std::optional<std::string> next(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The deadline is fixed once per call: bytes that arrive without completing a line do not
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the end of output or the deadline is looked at. One read may
      // bring several lines, and those already held are still handed out after the child has
      // ended.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // End of output and timeout look the same to the caller. A last line without a newline stays
      // in the buffer and is never returned.
      if (eof_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      // Polling in slices of 100 ms brings the loop back to the deadline check even when the child
      // is silent. An interrupted poll returns a negative value and is simply tried again.
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      // Zero is the end of output, and a read error is treated the same way. The next pass looks
      // through the buffer once more and then returns none.
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Every line up to the end of output.
  std::vector<std::string> rest() {
    // Each line gets a fresh wait of 60 seconds, so a child that hangs yields a short list after
    // that time rather than blocking the test for good.
    std::vector<std::string> out;
    while (auto l = next()) out.push_back(*l);
    return out;
  }

 private:
  rt::Child child_;
  // Bytes read but not yet returned; between calls it can hold several whole lines and the start
  // of another.
  std::string buf_;
  bool eof_ = false;
};

// Fixture for one server in a home of its own. A test writes the config with use_provider() and
// fills extra_env_ and the scripted replies it needs early, then calls start(), which sets port_
// and token_; url(), curl(), rpc() and reader() depend on those two. The server and its clients
// run as child processes whose environment is built by env() at the moment command() is called.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directories may themselves lie behind a link. The resolved forms are used so
    // that absolute paths built from them name the real place.
    root_ = fs::canonical(root_dir_.path());
    outside_ = fs::canonical(outside_dir_.path());
  }
  // The server goes first, so that a turn freed from a stall has no server left to go on in. The
  // release then lets go of replies the peer still holds.
  void TearDown() override {
    if (server_) server_->kill_and_reap();
    peer_.release_stalls();
  }

  // Order matters: the blanked variables come first, then the fixture's values, then the test's
  // extras. Names such as ANTHROPIC_API_KEY occur twice, once without a value and once with one,
  // so the later entry has to win.
  EnvList env() const {
    EnvList e;
    for (const char* v : kProviderVars) e.emplace_back(v, std::nullopt);
    // The config, the token files and the credentials the tests plant are all under HOME, so this
    // keeps the real user's files out of the run.
    e.emplace_back("HOME", home_.path().string());
    // The directory the files API works in; paths that lead out of it are what those tests expect
    // to be refused.
    e.emplace_back("VESK_SERVE_ROOT", root_.string());
    e.emplace_back("ANTHROPIC_API_KEY", "k");
    // Model calls go to the scripted peer instead of the network, which is what lets a test count
    // and read them.
    e.emplace_back("ANTHROPIC_BASE_URL", peer_.url(""));
    // The python and node clients send it as their bearer token.
    if (!token_.empty()) e.emplace_back("VESK_SERVE_TOKEN", token_);
    e.insert(e.end(), extra_env_.begin(), extra_env_.end());
    return e;
  }
  // Writes the config anew each time. `more` follows the [provider] table as it stands, so it can
  // add keys to that table or open another one, as the permission test does with [security]. Tests
  // call it before start().
  void use_provider(const std::string& name, const std::string& more = "") {
    fs::create_directories(home_.path() / ".vesk");
    std::ofstream(home_.path() / ".vesk" / "config.toml")
        << "[provider]\ndefault = \"" << name << "\"\nmodel = \"m\"\n"
        << more;
  }
  // The environment is a copy made here: changing extra_env_ or token_ afterwards does not reach a
  // command already built. The limit of 120 seconds suits commands that end by themselves; callers
  // that start something long-lived reset it.
  rt::Command command(std::vector<std::string> argv) const {
    rt::Command cmd;
    cmd.argv = std::move(argv);
    cmd.cwd = project_.path();
    cmd.env = env();
    cmd.timeout = std::chrono::seconds(120);
    return cmd;
  }

  // Starts `vesk serve` on a free port, waiting for its start line.
  void start() {
    // free_port() can only report a port that was free a moment ago. If another process binds it
    // before the server does, the attempt fails and a new port is tried, five times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testkit::free_port();
      rt::Command cmd = command({vesk_bin(), "serve", "--port", std::to_string(port_)});
      cmd.timeout.reset();
      // Nothing reads the server's standard output here, so it goes nowhere instead of into a pipe
      // that could fill up. The start lines come on standard error.
      cmd.out = rt::Stdio::Null;
      auto child = rt::Child::spawn(cmd);
      // A fatal assertion in a helper returns from the helper alone, not from the test that called
      // it.
      ASSERT_TRUE(child.has_value());
      std::string err;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool ended = false;
      // The listening line, then the line that says where the token is.
      const auto lines = [&] { return std::count(err.begin(), err.end(), '\n'); };
      // Stops at two complete lines, at the end of the error output (a server that gave up, for
      // instance on a taken port) or at the deadline, whichever comes first.
      while (lines() < 2 && !ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{child->stderr_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) ended = true;
        if (n > 0) err.append(buf, static_cast<std::size_t>(n));
      }
      // The whole text is compared, not just its start, so a warning printed before these two
      // lines makes the attempt count as failed.
      if (err == "vesk serve listening on http://127.0.0.1:" + std::to_string(port_) +
                     "  (POST /rpc, GET /events)\n" + "vesk serve token in " +
                     token_file().string() + "  (send it as Authorization: Bearer <token>)\n") {
        server_ = std::move(*child);
        // The file is read only after the server has named it, so it is already written. Its final
        // newline is not part of the token and is cut off before token_ goes into a header.
        token_ = testkit::read_file(token_file());
        ASSERT_TRUE(token_.ends_with("\n")) << token_;
        token_.pop_back();
        return;
      }
      child->kill_and_reap();  // another process took the port first
    }
    FAIL() << "the server did not start";
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Depends on port_, so it names the running server's file only after start() has chosen the
  // port.
  fs::path token_file() const { return token_file_of(port_); }
  fs::path token_file_of(int port) const {
    return home_.path() / ".vesk" / "serve" / ("token-" + std::to_string(port));
  }
  std::string bearer() const { return "Authorization: Bearer " + token_; }

  // curl's body, then a line with the status; the token goes along unless `with_token` is off.
  std::string curl(std::vector<std::string> args,
                   std::chrono::seconds timeout = std::chrono::seconds(60),
                   bool with_token = true) const {
    rt::Command c;
    // The status is printed on a line of its own after the body, so the last newline always
    // separates the two, even if the body has newlines itself. A body of pong with status 200
    // comes back as "pong\n200".
    c.argv = {"curl", "-s", "-w", "\n%{http_code}"};
    // The token header goes ahead of the caller's arguments. A test that sends its own
    // Authorization header turns `with_token` off, so that only one is sent.
    if (with_token) c.argv.insert(c.argv.end(), {"-H", bearer()});
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.timeout = timeout;
    auto r = rt::run(c);
    EXPECT_TRUE(r.has_value());
    return r ? r->out : std::string();
  }
  // Expects HTTP 200 even when the method fails: a JSON-RPC error travels in the body, and the
  // caller looks for "error" or "result" in what is returned. A nullptr for `params` is sent as
  // null.
  json rpc(const std::string& method, const json& params) const {
    const std::string out =
        curl({"-X", "POST", url("/rpc"), "-H", "Content-Type: application/json", "-d",
              json{{"id", 1}, {"method", method}, {"params", params}}.dump()});
    EXPECT_THAT(out, EndsWith("\n200")) << out;
    return json::parse(out.substr(0, out.rfind('\n')));
  }
  // A python reader of /events that stops at `stop_type` for `request_id`; its hello is read.
  std::unique_ptr<LineReader> reader(const std::string& stop_type, const std::string& request_id) {
    // The client reads on until an event of `stop_type` for this id; the type may be a
    // comma-separated list, as in "done,error".
    rt::Command c =
        command({"/usr/bin/python3", client_py(), "events", url("/events"), stop_type, request_id});
    // The reader lives as long as the turn it watches. LineReader's own deadlines bound the
    // waiting instead.
    c.timeout.reset();
    auto child = rt::Child::spawn(c);
    EXPECT_TRUE(child.has_value());
    auto r = std::make_unique<LineReader>(std::move(*child));
    // Waiting for the hello proves that the stream is open before the caller starts a turn.
    // Without it, the first events could be sent before anyone was listening.
    auto hello = r->next();
    EXPECT_EQ(hello.value_or(""), R"({"event": "hello", "data": "vesk serve ready"})");
    return r;
  }
  // The events of a reader's remaining frames, for one request id.
  static std::vector<json> events_of(LineReader& r, const std::string& request_id) {
    // Uses up the reader: it runs to the end of the client's output, which comes after the stop
    // event. An "eof" frame is a failure, because the client should have stopped by itself.
    std::vector<json> out;
    for (const std::string& line : r.rest()) {
      const json frame = json::parse(line);
      EXPECT_FALSE(frame.contains("eof")) << line;
      // Frames without data, such as keep-alive comments, carry no event.
      if (!frame.contains("data")) continue;
      EXPECT_FALSE(frame.contains("event")) << line;
      // The event is JSON text held in a JSON string: the line is parsed once for the client's
      // wrapper and its "data" once more for the event.
      json ev = json::parse(frame["data"].get<std::string>());
      // All readers share one stream, so events of other turns can lie between those asked for.
      if (ev["request_id"] == request_id) out.push_back(std::move(ev));
    }
    return out;
  }
  static std::vector<std::string> types(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e["type"]);
    return out;
  }
  void wait_for_no_turns() {
    // The last event of a turn can be read before the turn is taken off the count, so the count is
    // polled every 50 ms rather than checked once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rpc("session.state", nullptr)["result"]["active_turns"] != 0 &&
           std::chrono::steady_clock::now() < deadline)
      ::usleep(50 * 1000);
    // Asked again after the loop, so that running into the deadline shows as a failure.
    EXPECT_EQ(rpc("session.state", nullptr)["result"]["active_turns"], 0);
  }

  testkit::TempHome home_;
  testkit::TempDir project_{"vesk-project"};
  testkit::TempDir root_dir_{"serve-root"};
  testkit::TempDir outside_dir_{"serve-outside"};
  fs::path root_, outside_;
  // The standing reply for requests that have no pushed one. Pushed replies are used first, in
  // order, one per request to the model.
  testkit::ScriptedPeer peer_{
      testkit::Reply::sse(testkit::anthropic_sse::text_round("hello there"))};
  // Empty until start() succeeds. A test that stops the server itself resets this, so that
  // TearDown leaves the ended process alone and start() can run again.
  std::optional<rt::Child> server_;
  int port_ = 0;
  // Without the newline of the file. While it is empty, env() gives the clients no token.
  std::string token_;
  // Read whenever a command is built, so it has to be filled before start() to reach the server.
  EnvList extra_env_;
};

// The python client starts the server, passes its own input through and prints the replies, then
// how the server ended and what output was left. No config is written, so the state shows the
// defaults.
TEST_F(Serve, StdioDrivenByAClient) {
  rt::Command c =
      command({"/usr/bin/python3", client_py(), "stdio", vesk_bin(), "serve", "--stdio"});
  c.in = rt::Stdio::Pipe;
  c.input =
      "{\"id\":1,\"method\":\"ping\"}\n"
      "{\"method\":\"ping\"}\n"
      "[{\"id\":1,\"method\":\"ping\"}]\n"
      "{\"id\":2,\"method\":\"pi\n"
      "{\"id\":3,\"method\":\"ping\"}\n"
      "{\"id\":4,\"method\":\"nope\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\",\"params\":{}}\n"
      "{\"id\":5,\"method\":\"methods.list\"}\n"
      "{\"id\":6,\"method\":\"initialize\",\"params\":[1]}\n"
      "{\"id\":7,\"method\":\"session.queue\",\"params\":{\"text\":\"one\"}}\n"
      "{\"id\":8,\"method\":\"session.queue\",\"params\":{\"text\":\"two\"}}\n"
      "{\"id\":9,\"method\":\"session.state\"}\n"
      "{\"id\":10,\"method\":\"tools.list\"}\n"
      "{\"id\":11,\"method\":\"models.list\",\"params\":null}\n";
  auto r = rt::run(c);
  ASSERT_TRUE(r.has_value());
  const auto lines = lines_of(r->out);
  // Fourteen requests give fourteen replies, and the client adds two lines of its own: the exit
  // status and the remaining output. The malformed lines count too, since each is answered.
  ASSERT_EQ(lines.size(), 16u) << r->out << r->err;
  EXPECT_EQ(lines[0], R"({"id":1,"result":"pong"})");
  // A request without an id is still answered, with a null id, where JSON-RPC 2.0 would treat it
  // as a notification.
  EXPECT_EQ(lines[1], R"({"id":null,"result":"pong"})");
  // A batch array is one line that is no request object; it gets a single parse error, not one
  // answer for each member.
  EXPECT_THAT(lines[2],
              StartsWith(R"({"id":null,"error":{"code":-32700,"message":"parse error: )"));
  EXPECT_THAT(lines[3],
              StartsWith(R"({"id":null,"error":{"code":-32700,"message":"parse error: )"));
  // The broken line before it costs only its own reply: the reader picks up again at the next
  // newline.
  EXPECT_EQ(lines[4], R"({"id":3,"result":"pong"})");
  EXPECT_EQ(lines[5], R"({"id":4,"error":{"code":-32601,"message":"method not found: nope"}})");
  EXPECT_EQ(lines[6], R"({"id":"a","result":"pong"})");
  EXPECT_EQ(lines[7], R"({"id":5,"result":{"methods":["files.list","files.read","initialize",)"
                      R"("methods.list","models.list","ping","session.interrupt","session.prompt",)"
                      R"("session.queue","session.state","tools.list"]}})");
  // The parameters given here are an array, which initialize does not object to.
  EXPECT_EQ(lines[8], R"({"id":6,"result":{"build":"unknown","protocol":"vesk-native-1",)"
                      R"("server":"vesk serve","version":"0.1.0"}})");
  EXPECT_EQ(lines[9], R"({"id":7,"result":{"queued":1}})");
  EXPECT_EQ(lines[10], R"({"id":8,"result":{"queued":2}})");
  // The two queued texts stay in order, and queueing starts no turn: active_turns remains 0.
  EXPECT_EQ(lines[11], R"({"id":9,"result":{"active_turns":0,"model":"","provider":"mlx",)"
                       R"("queued":["one","two"]}})");
  // Every registered tool, each as exactly its description and name, in that order.
  const json tools = json::parse(lines[12])["result"]["tools"];
  std::vector<std::string> names;
  for (const json& t : tools) {
    ASSERT_EQ(t.size(), 2u) << t;
    EXPECT_TRUE(t["description"].is_string() && t["name"].is_string()) << t;
    names.push_back(t["name"]);
  }
  // A superset, so that adding a tool to the program does not break the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"read", "write", "bash"}));
  EXPECT_THAT(lines[12], HasSubstr(R"({"description":)"));
  const json models = json::parse(lines[13])["result"]["models"];
  ASSERT_TRUE(models.is_array()) << lines[13];
  // Holds for an empty list as well; a machine without models passes.
  for (const json& m : models) EXPECT_EQ(m.size(), 9u) << m;
  EXPECT_EQ(lines[14], "exit 0");
  // Nothing was written after the last reply.
  EXPECT_EQ(lines[15], "rest \"\"");
}

// On this transport the replies share standard output with anything else the server might print.
// The test runs a real turn and checks that its events never appear there.
TEST_F(Serve, AStdioTurnWritesNothingButReplies) {
  use_provider("anthropic");
  rt::Command c = command({vesk_bin(), "serve", "--stdio"});
  c.timeout.reset();
  c.in = rt::Stdio::Pipe;
  auto child = rt::Child::spawn(c);
  ASSERT_TRUE(child.has_value());
  // The write end is taken out of the child before the child moves into the reader. From here the
  // test owns it, and closing it is what tells the server that its input has ended.
  const int in = child->stdin_pipe().release();
  LineReader out(std::move(*child));
  const auto send = [&](const std::string& line) {
    // A short write would leave half a request in the pipe and put all later replies out of step.
    ASSERT_EQ(::write(in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  send("{\"id\":1,\"method\":\"session.prompt\",\"params\":{\"prompt\":\"hi\"}}\n");
  EXPECT_THAT(out.next().value_or(""), HasSubstr(R"("status":"started")"));
  // The turn has reached the model, so the polling below watches a turn that really ran.
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(60)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string state;
  // Each pass sends one request and reads one line. An event printed between replies would be
  // taken for the state and shift every later answer, which the checks after the loop would then
  // show.
  do {
    send("{\"id\":2,\"method\":\"session.state\"}\n");
    state = out.next().value_or("");
    if (state.find(R"("active_turns":0)") == std::string::npos) ::usleep(20 * 1000);
  } while (state.find(R"("active_turns":0)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  // Also catches the loop ending at its deadline, when the last state still shows a running turn.
  EXPECT_THAT(state, StartsWith(R"({"id":2,"result":{"active_turns":0,)"));
  ::close(in);
  EXPECT_EQ(out.rest(), std::vector<std::string>{});
}

// Bytes that are not UTF-8 make a malformed line like any other: it gets the parse error and the
// next line its answer, and the program ends normally at the end of its input.
TEST_F(Serve, StdioAnswersALineThatIsNotUtf8WithAParseErrorAndReadsOn) {
  // In order: a byte that UTF-8 never uses, an overlong form of "/", an encoded surrogate, a
  // four-byte character cut after three bytes, and a surrogate inside otherwise good JSON. The
  // last shows that strings are checked too, not just the outer syntax.
  const std::vector<std::string> bad = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf0\x9f\x98",
                                        "{\"id\":9,\"method\":\"\xed\xa0\x80\"}"};
  rt::Command c = command({vesk_bin(), "serve", "--stdio"});
  c.in = rt::Stdio::Pipe;
  // A numbered ping follows each bad line, so the replies come in pairs: bad line i is answered at
  // 2i and its ping at 2i + 1. Five bad lines make ten replies.
  for (std::size_t i = 0; i < bad.size(); ++i)
    c.input += bad[i] + "\n{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  auto r = rt::run(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->status.success()) << r->status.display() << r->err;
  // A malformed line is the client's matter and is reported in the reply alone, not on standard
  // error.
  EXPECT_EQ(r->err, "");
  const auto lines = lines_of(r->out);
  ASSERT_EQ(lines.size(), 2 * bad.size()) << r->out;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_THAT(lines[2 * i],
                StartsWith(R"({"id":null,"error":{"code":-32700,"message":"parse error: )"))
        << i;
    EXPECT_EQ(lines[2 * i + 1], "{\"id\":" + std::to_string(i) + ",\"result\":\"pong\"}");
  }
}

// `serve --help` and `-h` print the serve usage and start nothing; an option `serve` does not
// know is named and ends the program with status 1, before any server starts.
TEST_F(Serve, HelpPrintsTheServeUsageAndAnUnknownOptionIsNamed) {
  // Runs `vesk serve` with the arguments and returns its output, or an empty Output if it could
  // not be run.
  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {vesk_bin(), "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command c = command(std::move(argv));
    c.timeout = std::chrono::seconds(30);  // a server that starts never ends by itself
    auto r = rt::run(c);
    EXPECT_TRUE(r.has_value());
    return r ? *r : rt::Output{};
  };
  // The last case puts the help option after a valid port: help wins wherever it stands, and no
  // server starts on that port.
  for (const auto& args : {std::vector<std::string>{"--help"}, {"-h"}, {"--port", "0", "-h"}}) {
    const rt::Output r = run(args);
    EXPECT_FALSE(r.timed_out) << args.back();
    EXPECT_TRUE(r.status.success()) << r.status.display();
    // Exact, so the text must be printed without anything before or after it.
    EXPECT_EQ(r.out, kUsage) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".vesk" / "serve"));  // no token was ever written
  // The arguments, and the one of them that the error has to name.
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {{{"--verbose"}, "--verbose"},
               {{"--stdio", "--port", "9", "-x"}, "-x"},
               {{"--HELP"}, "--HELP"},
               {{"--port=0"}, "--port=0"}};
  for (const Case& c : cases) {
    const rt::Output r = run(c.args);
    EXPECT_FALSE(r.timed_out) << c.named;
    EXPECT_EQ(r.status.code, 1) << c.named << " " << r.status.display();
    EXPECT_EQ(r.err, "error: unknown argument: " + c.named + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".vesk" / "serve"));
}

// The kernel reads a path up to its first NUL: every face of the files API refuses a path
// holding one, rather than opening the file before it.
TEST_F(Serve, APathHoldingANulIsRefusedOverHttpAndRpc) {
  using namespace std::string_literals;
  std::ofstream(root_ / "in.txt") << "in";
  start();
  // The same reason appears on all routes; over RPC the method and the path go in front of it.
  const std::string refused = "path holds a NUL character";
  // "%00" is decoded to a NUL before the path is checked, so the check has to look at the decoded
  // text.
  for (const char* query : {"read?path=in.txt%00.png", "list?path=.%00x"})
    EXPECT_EQ(curl({url(std::string("/files/") + query)}), refused + "\n400") << query;
  // The `s` suffix keeps what follows the NUL: "new.txt\0.png"s has 12 characters, while a plain
  // literal would end as the 7 of "new.txt" and the test would ask for an ordinary file.
  EXPECT_EQ(curl({"-X", "POST", url("/files/write"), "-H", "Content-Type: application/json", "-d",
                  json{{"path", "new.txt\0.png"s}, {"content", "x"}}.dump()}),
            refused + "\n400");
  // A path cut at the NUL would have created exactly this file.
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  const json read = rpc("files.read", {{"path", "in.txt\0.png"s}});
  // The message repeats the path with its NUL, which JSON carries as an escape.
  EXPECT_EQ(read["error"], json({{"code", -32602}, {"message", "read in.txt\0.png: "s + refused}}))
      << read;
  const json list = rpc("files.list", {{"dir", ".\0x"s}});
  EXPECT_EQ(list["error"], json({{"code", -32602}, {"message", "list .\0x: "s + refused}})) << list;
  // The same file without the NUL is read as ever.
  EXPECT_EQ(rpc("files.read", {{"path", "in.txt"}})["result"]["content"], "in");
}

TEST_F(Serve, HttpRoutesRefusalsAndPeers) {
  start();
  const std::string rpc_url = url("/rpc");
  const std::string json_type = "Content-Type: application/json";
  // Asked right after the start, while the uptime is still below one second.
  EXPECT_EQ(curl({url("/health")}), R"({"model":"vesk","status":"ok","uptime":"0s"})"
                                    "\n200");
  EXPECT_EQ(curl({url("/healthz")}), R"({"model":"vesk","status":"ok","uptime":"0s"})"
                                     "\n200");
  // An unknown method is a well-carried request: HTTP says 200 and the error is in the JSON-RPC
  // body.
  EXPECT_EQ(curl({"-X", "POST", rpc_url, "-H", json_type, "-d", R"({"id":1,"method":"nope"})"}),
            R"({"id":1,"error":{"code":-32601,"message":"method not found: nope"}})"
            "\n200");
  // Three refusals at three depths: 415 for the content type, 400 for text that is not JSON, and
  // 422 for JSON whose members have the wrong type.
  EXPECT_THAT(curl({"-X", "POST", rpc_url, "-H", "Content-Type: text/plain", "-d",
                    R"({"id":1,"method":"ping"})"}),
              EndsWith("\n415"));
  EXPECT_THAT(curl({"-X", "POST", rpc_url, "-H", json_type, "-d", R"({"id":1,"meth)"}),
              EndsWith("\n400"));
  const std::string unfit =
      curl({"-X", "POST", rpc_url, "-H", json_type, "-d", R"({"id":1,"method":5})"});
  EXPECT_THAT(unfit, EndsWith("\n422"));
  // The refusal names the member that did not fit.
  EXPECT_THAT(unfit, HasSubstr("method"));
  {
    testkit::TempDir big_dir;
    const fs::path big = big_dir.path() / "big.json";
    // The 2,097,152 characters and the 25 around them make a body just over 2 MiB. It is sent from
    // a file because one command-line argument cannot hold that much.
    std::ofstream(big) << "{\"id\":\"" << std::string(2097152, 'x') << "\",\"method\":\"ping\"}";
    EXPECT_THAT(curl({"-X", "POST", rpc_url, "-H", json_type, "--data-binary", "@" + big.string()}),
                EndsWith("\n413"));
  }
  // The peer check comes before everything else. /health needs no token yet is refused here, and
  // /rpc asked with GET gives 403 rather than the 405 it gives below.
  for (const std::string path : {"/rpc", "/events", "/health", "/files/list?path="}) {
    EXPECT_THAT(curl({"-H", "Host: attacker.example:" + std::to_string(port_), url(path)}),
                EndsWith("\n403"))
        << path;
    // The Host header is right in this request; the foreign Origin alone is enough for the
    // refusal.
    EXPECT_THAT(curl({"-H", "Origin: http://attacker.example", url(path)}), EndsWith("\n403"))
        << path;
  }
  EXPECT_THAT(curl({rpc_url}), EndsWith("\n405"));
  EXPECT_THAT(curl({"-X", "POST", "-d", "x", url("/health")}), EndsWith("\n405"));
  EXPECT_THAT(curl({url("/nope")}), EndsWith("\n404"));
  EXPECT_THAT(curl({url("/files/nope")}), EndsWith("\n404"));

  // The same route through a client other than curl, which prints the status and then the body.
  rt::Command py = command({"/usr/bin/python3", client_py(), "http", rpc_url,
                            R"({"id":"p","method":"ping","jsonrpc":"2.0"})"});
  auto r = rt::run(py);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "200 {\"id\":\"p\",\"result\":\"pong\"}\n") << r->err;

  // A second server on the taken port says why, never claims to listen, and leaves the
  // running server's token in place.
  auto second = rt::run(command({vesk_bin(), "serve", "--port", std::to_string(port_)}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status.code, 1);
  EXPECT_THAT(second->err, StartsWith("error: "));
  EXPECT_THAT(second->err, Not(HasSubstr("listening")));
  // The file is named after the port, so the second server would have written to the same path. It
  // has to win the port before it touches the file.
  EXPECT_EQ(testkit::read_file(token_file()), token_ + "\n");
}

// The HTTP server is a module found beside the program: a program without it says which file
// is missing, neither listens nor writes a token, and still serves over the standard streams.
TEST_F(Serve, AProgramWithoutItsHttpModuleNamesTheMissingFile) {
  testkit::TempDir dir;
  // A hard link is another name for the same program in a directory that holds nothing else. A
  // symbolic link could be resolved back to the build directory, where the module is.
  const fs::path alone = dir.path() / "vesk";
  std::error_code ec;
  fs::create_hard_link(vesk_bin(), alone, ec);
  // Hard links cannot cross file systems, and the temporary directory may be on another one.
  if (ec) fs::copy_file(vesk_bin(), alone);
  const int port = testkit::free_port();
  auto r = rt::run(command({alone.string(), "serve", "--port", std::to_string(port)}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, 1);
  EXPECT_THAT(r->err, StartsWith("error: "));
  // The full path is expected, so the message tells where the file was looked for and not just its
  // name.
  EXPECT_THAT(r->err, HasSubstr((dir.path() / "vesk-http.so").string()));
  EXPECT_THAT(r->err, Not(HasSubstr("listening")));
  EXPECT_FALSE(fs::exists(token_file()));

  // The line transport does not need the module, so the same program has to answer here.
  rt::Command stdio = command({alone.string(), "serve", "--stdio"});
  stdio.in = rt::Stdio::Pipe;
  stdio.input = "{\"id\":1,\"method\":\"ping\",\"jsonrpc\":\"2.0\"}\n";
  auto s = rt::run(stdio);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->out, "{\"id\":1,\"result\":\"pong\"}\n") << s->err;
}

// Every route but the health routes asks for the token, which only its owner can read; each
// start makes a new one.
TEST_F(Serve, TheTokenGuardsEveryRouteButHealth) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  // The mask covers the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(token_file().parent_path().c_str(), &st), 0);
  // The directory is closed to others too, so they cannot even list which ports have a token.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Sixty-four lowercase hex digits are 32 bytes.
  EXPECT_THAT(token_, ::testing::MatchesRegex("[0-9a-f]{64}"));
  const std::string json_type = "Content-Type: application/json";
  // The unknown path belongs in this list: without the token it gives 401 like the others, and
  // only with the token the 404 checked further down. A caller without it does not learn which
  // routes exist.
  const std::vector<std::vector<std::string>> guarded = {
      {"-X", "POST", url("/rpc"), "-H", json_type, "-d", R"({"id":1,"method":"ping"})"},
      {"-m", "5", url("/events")},
      {url("/files/list?path=")},
      {url("/files/read?path=x")},
      {"-X", "POST", url("/files/write"), "-H", json_type, "-d", R"({"path":"w","content":"x"})"},
      {"-X", "POST", url("/v1/chat/completions"), "-H", json_type, "-d", R"({"messages":[]})"},
      {url("/v1/models")},
      {url("/nope")},
  };
  // As long as a real token, so the refusal cannot come from the length alone.
  const std::string wrong = "Authorization: Bearer " + std::string(64, '0');
  for (const auto& args : guarded) {
    EXPECT_THAT(curl(args, std::chrono::seconds(60), false), EndsWith("\n401")) << args.back();
    std::vector<std::string> with_wrong = {"-H", wrong};
    with_wrong.insert(with_wrong.end(), args.begin(), args.end());
    EXPECT_THAT(curl(with_wrong, std::chrono::seconds(60), false), EndsWith("\n401"))
        << args.back();
  }
  // The right token under another scheme is refused as well: only Bearer counts.
  EXPECT_THAT(curl({"-H", "Authorization: Basic " + token_, url("/v1/models")},
                   std::chrono::seconds(60), false),
              EndsWith("\n401"));
  const std::string v1 = curl({url("/v1/models")}, std::chrono::seconds(60), false);
  const json refusal = json::parse(v1.substr(0, v1.rfind('\n')));
  // Under /v1 the refusal is the error object that API clients parse.
  EXPECT_EQ(refusal["error"]["code"], "invalid_api_key") << v1;
  for (const char* open : {"/health", "/healthz"})
    EXPECT_THAT(curl({url(open)}, std::chrono::seconds(60), false), EndsWith("\n200")) << open;
  // With the token the same requests are answered.
  EXPECT_EQ(rpc("ping", nullptr)["result"], "pong");
  EXPECT_THAT(curl({url("/files/list?path=")}), EndsWith("\n200"));
  EXPECT_THAT(curl({url("/nope")}), EndsWith("\n404"));

  const std::string first = token_;
  // The stopped server is reaped and forgotten before start() puts a new one in its place, on a
  // new port and with a new token file.
  server_->kill_and_reap();
  server_.reset();
  start();
  EXPECT_NE(token_, first);
  // The earlier token is tried on the new server: nothing of the old one is carried over.
  EXPECT_THAT(curl({"-H", "Authorization: Bearer " + first, url("/files/list?path=")},
                   std::chrono::seconds(60), false),
              EndsWith("\n401"));
}

// Another account on the machine reaches the loopback port but neither the token file nor,
// without the token, any route that does something. Runs only as root, which can become
// `nobody`.
TEST_F(Serve, AnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as nobody";
  if (!fs::exists("/usr/sbin/runuser") && !fs::exists("/sbin/runuser"))
    GTEST_SKIP() << "runuser is not installed";
  start();
  ::chmod(home_.path().c_str(), 0755);  // what stops nobody is the token file's own mode
  // Built by hand instead of with command(), whose environment would give the child the token. The
  // working directory is one that every account can enter.
  const auto as_nobody = [&](std::vector<std::string> args) {
    rt::Command c;
    c.argv = {"runuser", "-u", "nobody", "--"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.cwd = "/";
    c.timeout = std::chrono::seconds(60);
    auto r = rt::run(c);
    EXPECT_TRUE(r.has_value());
    // Both outputs together, because cat reports its refusal on standard error and curl prints the
    // status on standard output.
    return r ? r->out + r->err : std::string();
  };
  EXPECT_THAT(as_nobody({"cat", token_file().string()}), HasSubstr("Permission denied"));
  const std::string json_type = "Content-Type: application/json";
  const std::vector<std::vector<std::string>> routes = {
      {"-X", "POST", url("/rpc"), "-H", json_type, "-d",
       R"({"id":1,"method":"session.prompt","params":{"prompt":"run bash"}})"},
      {"-m", "5", url("/events")},
      {url("/files/read?path=/etc/shadow")},
      {"-X", "POST", url("/v1/chat/completions"), "-H", json_type, "-d",
       R"({"messages":[{"role":"user","content":"run bash"}]})"},
  };
  for (const auto& args : routes) {
    // No Authorization header, since this account has no way to read the token.
    std::vector<std::string> cmd = {"curl", "-s", "-w", "\n%{http_code}"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    EXPECT_THAT(as_nobody(cmd), EndsWith("\n401")) << args.back();
  }
  EXPECT_EQ(peer_.requests().size(), 0u);  // no turn started
}

TEST_F(Serve, APromptReachesEveryEventReaderInOneOrder) {
  use_provider("anthropic");
  start();
  // Both readers have had their hello before the prompt is sent, so neither can miss the first
  // event.
  auto a = reader("done", "abc");
  auto b = reader("done", "abc");
  EXPECT_EQ(rpc("session.prompt", {{"prompt", "hi"}, {"request_id", "abc"}}),
            json({{"id", 1}, {"result", {{"request_id", "abc"}, {"status", "started"}}}}));
  const auto ea = events_of(*a, "abc");
  const auto eb = events_of(*b, "abc");
  // Compares the events in order and with all their data, so a reader that lost, repeated or
  // reordered one would differ.
  EXPECT_EQ(ea, eb);
  const auto ta = types(ea);
  ASSERT_FALSE(ta.empty());
  EXPECT_EQ(ta.front(), "delta");
  EXPECT_EQ(ta.back(), "done");
  EXPECT_THAT(ta, ::testing::Contains("usage"));
  EXPECT_THAT(ta, Not(::testing::Contains("error")));
  std::string text;
  for (const json& e : ea) {
    if (e["type"] == "delta") text += e["data"]["text"].get<std::string>();
    if (e["type"] == "usage") {
      EXPECT_TRUE(e["data"]["tokens_in"].is_number()) << e;
    }
  }
  // Only the start is fixed: the turn may ask the model again, and the peer gives the same text
  // each time.
  EXPECT_THAT(text, StartsWith("hello there"));
  EXPECT_EQ(ea.back()["data"], json::object());
  // The first turn has to be off the count before another one starts.
  wait_for_no_turns();

  // A generated id when none (or no string) is given.
  const json gen = rpc("session.prompt", {{"prompt", ""}, {"request_id", 7}});
  EXPECT_THAT(gen["result"]["request_id"].get<std::string>(), StartsWith("req-"));
}

// No client of the server can answer a permission question in this test. The turn has to take that
// as a refusal, tell the model and finish.
TEST_F(Serve, PermissionQuestionsAreDeclinedAndTheTurnGoesOn) {
  use_provider("anthropic", "[security]\npermission_mode = \"ask\"\n");
  // A write that climbs out of the working tree is asked about.
  const fs::path marker = outside_ / "made-by-tool";
  // The first model request gets this call to write outside the project; the next one gets the
  // standing text, which lets the turn end.
  peer_.push_reply(testkit::Reply::sse(testkit::anthropic_sse::tool_round(
      "t1", "write", {{"path", marker.string()}, {"content", "x"}})));
  start();
  auto r = reader("done", "tool");
  rpc("session.prompt", {{"prompt", "make it"}, {"request_id", "tool"}});
  const auto t = types(events_of(*r, "tool"));
  ASSERT_FALSE(t.empty());
  // The refusal of a tool is not the failure of the turn, so the last event is done and not error.
  EXPECT_EQ(t.back(), "done");
  EXPECT_FALSE(fs::exists(marker));
  // The model was asked again, with the refusal as the tool's result.
  ASSERT_TRUE(peer_.wait_for_requests(2, std::chrono::seconds(30)));
  bool declined = false;
  // The refusal goes back to the model inside the next request's body, so all recorded bodies are
  // searched for it.
  for (const auto& req : peer_.requests())
    declined |= req.body.find("tool call declined by user") != std::string::npos;
  EXPECT_TRUE(declined);
}

TEST_F(Serve, InterruptingAStalledTurn) {
  use_provider("anthropic");
  testkit::Reply stall = testkit::Reply::sse(testkit::anthropic_sse::text_round("never"));
  // The reply is held from its very start, so the turn stays in flight until the test acts.
  stall.stall_at = 0;
  peer_.push_reply(stall);
  start();
  // The reader stops at the later turn's end. The interrupted turn sends no done event that it
  // could wait for.
  auto r = reader("done", "after");
  rpc("session.prompt", {{"prompt", "wait"}, {"request_id", "slow"}});
  // Without this wait the interrupt could come before the turn has reached the model, and the test
  // would not show that a waiting model call can be broken off.
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(60)));
  EXPECT_EQ(rpc("session.state", nullptr)["result"]["active_turns"], 1);
  EXPECT_EQ(rpc("session.interrupt", {{"request_id", "slow"}})["result"],
            json({{"interrupted", true}}));
  // Not polled: when the interrupt has been answered, the turn is already off the count.
  EXPECT_EQ(rpc("session.state", nullptr)["result"]["active_turns"], 0);
  // A second interrupt is no error; it is answered with false and the reason.
  EXPECT_EQ(rpc("session.interrupt", {{"request_id", "slow"}})["result"],
            json({{"interrupted", false}, {"reason", "no in-flight turn for request_id"}}));
  // A later turn closes the reader; by then the interrupted one has said all it will.
  rpc("session.prompt", {{"prompt", "next"}, {"request_id", "after"}});
  std::vector<std::string> slow_types;
  for (const std::string& line : r->rest()) {
    const json frame = json::parse(line);
    if (!frame.contains("data")) continue;
    const json ev = json::parse(frame["data"].get<std::string>());
    if (ev["request_id"] == "slow") slow_types.push_back(ev["type"]);
    if (ev["type"] == "interrupted") {
      EXPECT_EQ(ev["data"], json({{"code", -32001}}));
    }
  }
  // One event and nothing else: no text, no done and no error follow the interruption.
  EXPECT_EQ(slow_types, std::vector<std::string>{"interrupted"});
}

TEST_F(Serve, TwoTurnsUnderOneIdOnlyTheLaterCanBeInterrupted) {
  use_provider("anthropic");
  testkit::Reply stall = testkit::Reply::sse(testkit::anthropic_sse::text_round("never"));
  stall.stall_at = 0;
  // One held reply for each of the two turns.
  peer_.push_reply(stall);
  peer_.push_reply(stall);
  start();
  // The earlier turn may end either way once it is let go, so both types stop the reader.
  auto r = reader("done,error", "dup");
  rpc("session.prompt", {{"prompt", "one"}, {"request_id", "dup"}});
  rpc("session.prompt", {{"prompt", "two"}, {"request_id", "dup"}});
  ASSERT_TRUE(peer_.wait_for_requests(2, std::chrono::seconds(60)));
  // Two model requests are open but one turn is counted: the second prompt has taken the first
  // one's place under the id. That is also why only the later turn can be reached by an interrupt.
  EXPECT_EQ(rpc("session.state", nullptr)["result"]["active_turns"], 1);
  EXPECT_EQ(rpc("session.interrupt", {{"request_id", "dup"}})["result"]["interrupted"], true);
  EXPECT_EQ(rpc("session.interrupt", {{"request_id", "dup"}})["result"]["interrupted"], false);
  // The earlier turn runs on: once its model's stream ends it closes.
  peer_.release_stalls();
  const auto t = types(events_of(*r, "dup"));
  ASSERT_FALSE(t.empty());
  // The later turn is interrupted while the earlier one is still held, so this event has to come
  // before anything the earlier turn sends.
  EXPECT_EQ(t.front(), "interrupted");
  // The second interrupt found no turn and must not have produced an event.
  EXPECT_EQ(std::count(t.begin(), t.end(), "interrupted"), 1);
  EXPECT_THAT(t.back(), ::testing::AnyOf("done", "error"));
  EXPECT_EQ(rpc("session.state", nullptr)["result"]["active_turns"], 0);
}

TEST_F(Serve, AnUnresolvableProviderGivesOneError) {
  // A token for a provider whose builder refuses outright, so nothing else is tried.
  use_provider("codex");
  fs::create_directories(home_.path() / ".codex");
  std::ofstream(home_.path() / ".codex" / "auth.json") << R"({"tokens":{"access_token":"t"}})";
  start();
  auto r = reader("error", "bad");
  // The prompt is accepted before the provider is worked out, so the failure comes as an event and
  // not in this reply.
  EXPECT_EQ(rpc("session.prompt", {{"prompt", "x"}, {"request_id", "bad"}})["result"]["status"],
            "started");
  const auto events = events_of(*r, "bad");
  // The error is the only event: no text before it and no done after it.
  ASSERT_EQ(types(events), std::vector<std::string>{"error"});
  EXPECT_FALSE(events[0]["data"]["message"].get<std::string>().empty());
  wait_for_no_turns();
}

// An open stream must not use up what ordinary requests need. With 64 of them open, health and RPC
// still have to answer.
TEST_F(Serve, HealthAnswersAtOnceWhileManyStreamsAreOpen) {
  start();
  std::vector<std::unique_ptr<LineReader>> streams;
  for (int i = 0; i < 64; ++i) {
    rt::Command c;
    // curl runs without the fixture's environment here, so the header is given directly; -N makes
    // it print each event as it comes.
    c.argv = {"curl", "-s", "-N", "-H", bearer(), url("/events")};
    auto child = rt::Child::spawn(c);
    ASSERT_TRUE(child.has_value());
    streams.push_back(std::make_unique<LineReader>(std::move(*child)));
  }
  // Raw stream text this time, not the python client's wrapper. Reading the first line of all the
  // streams proves that they are open before the requests below.
  for (auto& s : streams) EXPECT_EQ(s->next().value_or(""), "event: hello");
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(curl({"-m", "10", url("/health")}), EndsWith("\n200"));
    EXPECT_EQ(rpc("ping", nullptr)["result"], "pong");
  }
}

TEST_F(Serve, FilesApiOverHttpAndRpc) {
  fs::create_directories(root_ / "sub");
  std::ofstream(root_ / "a.txt") << "alpha";
  std::ofstream(outside_ / "secret.txt") << "secret";
  fs::create_symlink(outside_ / "secret.txt", root_ / "out-link");
  fs::create_directory_symlink(outside_, root_ / "out-dir");
  // Opening a FIFO for reading blocks until a writer comes. The files API has to refuse it by its
  // type, or the request would hang.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  start();
  const auto get = [&](const std::string& route, const std::string& path) {
    // -G turns the encoded data into the query of a GET, so paths with slashes or other special
    // characters arrive whole.
    return curl({"-G", url("/files/" + route), "--data-urlencode", "path=" + path});
  };
  const auto write = [&](const json& body) {
    return curl({"-X", "POST", url("/files/write"), "-H", "Content-Type: application/json", "-d",
                 body.dump()});
  };
  const std::string outside_file = (outside_ / "secret.txt").string();
  // One table serves both ways in: the HTTP body starts with `http_prefix`, and for a refusal the
  // RPC message is the route and the path followed by the same text, as in "read ..: Path escapes
  // workdir".
  struct Case {
    const char* route;
    std::string path;
    std::string http_prefix;  // body start, then the status at the end
    int status;
  } cases[] = {
      {"read", "a.txt", R"({"path":"a.txt","content":"alpha"})", 200},
      {"read", (root_ / "a.txt").string(), R"({"path":")", 200},
      {"read", "..", "Path escapes workdir", 400},
      {"list", "..", "Path escapes workdir", 400},
      {"read", outside_file, "Path escapes workdir", 400},
      {"list", outside_.string(), "Path escapes workdir", 400},
      {"read", "out-link", "Path escapes workdir", 400},
      {"list", "out-dir", "Path escapes workdir", 400},
      {"read", "missing.txt", "canonicalize: ", 400},
      {"read", "pipe", "not a regular file", 400},
      {"read", "sub", "Is a directory", 400},
  };
  for (const Case& c : cases) {
    const std::string out = get(c.route, c.path);
    EXPECT_THAT(out, StartsWith(c.http_prefix)) << c.route << " " << c.path;
    EXPECT_THAT(out, EndsWith("\n" + std::to_string(c.status))) << c.route << " " << c.path;
    // The two RPC methods name their parameter differently: `path` for reading, `dir` for listing.
    const json r = rpc(std::string("files.") + c.route,
                       {{std::string(c.route) == "read" ? "path" : "dir", c.path}});
    if (c.status == 200) {
      EXPECT_TRUE(r.contains("result")) << r;
    } else {
      // Each refusal becomes "invalid params" over RPC, whatever the cause on disk.
      EXPECT_EQ(r["error"]["code"], -32602) << r;
      EXPECT_THAT(r["error"]["message"].get<std::string>(),
                  StartsWith(std::string(c.route) + " " + c.path + ": " + c.http_prefix));
    }
  }
  EXPECT_EQ(rpc("files.read", {{"path", "a.txt"}})["result"],
            json({{"content", "alpha"}, {"path", "a.txt"}}));
  EXPECT_EQ(rpc("files.list", json::object())["error"]["message"], "missing string param: dir");

  // Listing the root: every entry, links not taken for directories.
  const std::string listed = get("list", "");
  ASSERT_THAT(listed, EndsWith("\n200"));
  const json list = json::parse(listed.substr(0, listed.rfind('\n')));
  // "entries" sorts before "path" in the parsed object, so the order the server sent can only be
  // seen in the text, which the next check looks at.
  EXPECT_EQ(list.begin().key(), "entries");  // parsed objects sort; the text keeps its order
  EXPECT_THAT(listed, StartsWith(R"({"path":"","entries":[)"));
  std::map<std::string, bool> kinds;
  for (const json& e : list["entries"]) kinds[e["name"]] = e["is_dir"];
  // The link to a directory is reported as no directory, so a client that walks the tree does not
  // follow it out of the root.
  EXPECT_EQ(kinds, (std::map<std::string, bool>{{"a.txt", false},
                                                {"out-dir", false},
                                                {"out-link", false},
                                                {"pipe", false},
                                                {"sub", true}}));
  const json names = rpc("files.list", {{"dir", "."}})["result"];
  EXPECT_EQ(names["dir"], ".");
  // The same five names as above, this time counted through RPC with "." in place of the empty
  // path.
  EXPECT_EQ(names["entries"].size(), 5u);

  // Writes: created, refused when present, replaced on request; a link planted at the
  // temporary name the server would once have used leaves its outside target alone.
  const fs::path victim = outside_ / "victim.txt";
  std::ofstream(victim) << "untouched";
  // The name is built from the server's process id, so the link can only be planted once the
  // server is running.
  const std::string planted = "new.txt." + std::to_string(server_->pid()) + ".tmp";
  fs::create_symlink(victim, root_ / planted);
  EXPECT_EQ(write({{"path", "new.txt"}, {"content", "one"}}), R"({"path":"new.txt"})"
                                                              "\n200");
  // Without `overwrite` an existing file is refused, and a null there counts as not given. Only
  // true replaces the file.
  EXPECT_EQ(write({{"path", "new.txt"}, {"content", "two"}}), "File exists\n400");
  EXPECT_EQ(write({{"path", "new.txt"}, {"content", "two"}, {"overwrite", nullptr}}),
            "File exists\n400");
  EXPECT_EQ(write({{"path", "new.txt"}, {"content", "two"}, {"overwrite", true}}),
            R"({"path":"new.txt"})"
            "\n200");
  EXPECT_EQ(get("read", "new.txt"), R"({"path":"new.txt","content":"two"})"
                                    "\n200");
  // The write did not go through the planted link.
  EXPECT_EQ(testkit::read_file(victim), "untouched");
  // Missing parent directories are not created; the message says that the parent was the problem.
  EXPECT_THAT(write({{"path", "nodir/a.txt"}, {"content", "x"}}), StartsWith("parent: "));
  // A body without `content` does not have the right form, so it is 422 and not the 400 of a file
  // error.
  EXPECT_THAT(write({{"path", "x.txt"}}), EndsWith("\n422"));
  EXPECT_THAT(write({{"path", "../escape.txt"}, {"content", "x"}}),
              StartsWith("Path escapes workdir"));
  EXPECT_FALSE(fs::exists(outside_.parent_path() / "escape.txt"));
  EXPECT_THAT(curl({url("/files/write")}), EndsWith("\n405"));
  EXPECT_THAT(curl({url("/files/read")}), EndsWith("\n400"));  // no path in the query
}

// The keep-alive comment after 15 quiet seconds; run under the `slow` label.
TEST_F(Serve, DISABLED_KeepAliveCommentAfterQuietSeconds) {
  start();
  const auto begun = std::chrono::steady_clock::now();
  auto r = reader("comment", "");
  auto frame = r->next(std::chrono::seconds(60));
  EXPECT_EQ(frame.value_or(""), R"({"comment": ""})");
  // The clock starts before the reader does, so the time measured covers the whole quiet spell;
  // the second below 15 is slack.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(14));
}

// --- the /v1 routes ---

namespace sse = testkit::anthropic_sse;

// A round that says `text` and then asks for a shell command, which serve mode refuses.
std::string text_then_tool_round(const std::string& text, int input_tokens, int output_tokens) {
  // The blocks are numbered in one row over the message: the text is block 0 and the tool call
  // block 1. The stop reason "tool_use" is what makes the turn run the call and ask again.
  return sse::message_start(input_tokens) + sse::text_block(0, {text}) +
         sse::tool_block(1, "call_1", "bash", {{"command", "echo hi"}}) +
         sse::message_end("tool_use", output_tokens);
}
std::string text_only_round(const std::vector<std::string>& deltas, int input_tokens,
                            int output_tokens) {
  // The stop reason "end_turn" and the absence of a call mark a round that asks for nothing more.
  return sse::message_start(input_tokens) + sse::text_block(0, deltas) +
         sse::message_end("end_turn", output_tokens);
}

// The ids and times of a stream's frames masked, so that the rest compares byte for byte.
std::string mask(std::string text) {
  // Replaces the run of characters after each `key` for which `keep` holds. After a replacement
  // the search goes on behind the new text, so that is never read again. "created":1712, becomes
  // "created":T, whatever the number of digits.
  const auto replace_after = [&](const std::string& key, const std::string& with, auto keep) {
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + with.size())) {
      std::size_t end = at + key.size();
      while (end < text.size() && keep(text[end])) ++end;
      text.replace(at + key.size(), end - at - key.size(), with);
      at += key.size();
    }
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The closing quote is part of the key, so this does not touch "created_at", which needs a call
  // of its own.
  replace_after("\"created\":", "T", digit);
  replace_after("\"created_at\":", "T", digit);
  // The prefix stays and only the hex digits after it are masked, so a wrong prefix still shows in
  // the comparison.
  for (const char* prefix : {"\"id\":\"chatcmpl-", "\"id\":\"resp-", "\"id\":\"msg_"})
    replace_after(prefix, "ID", hex);
  return text;
}

// The fixture for the OpenAI and Anthropic shaped routes: post() returns the raw answer,
// post_status() and post_json() the parsed one, and peer_messages() shows what the turn passed on
// to the model.
class ServeV1 : public Serve {
 protected:
  // Every round after the scripted ones answers nothing, which ends the turn.
  ServeV1() {
    // Replaces the standing "hello there", so that a reply's text is exactly what a test has
    // scripted. These rounds do report 9 input tokens and 1 output token, which the usage checks
    // have to add.
    peer_.set_reply(testkit::Reply::sse(sse::message_start(9) + sse::message_end("end_turn", 1)));
  }
  std::string post(const std::string& path, const std::string& body,
                   const std::string& type = "application/json") const {
    // -N hands the streamed events on unbuffered; the status still follows as the last line.
    return curl({"-N", "-X", "POST", url(path), "-H", "Content-Type: " + type, "-d", body});
  }
  // One user message saying hi.
  static json hi_messages() { return json::array({{{"role", "user"}, {"content", "hi"}}}); }
  // The status and the body of any answer, the body as JSON (discarded when it is none).
  std::pair<int, json> post_status(const std::string& path, const json& body) const {
    // The split is at the last newline, since an event stream has many. {0, null} stands for no
    // output at all, and a body that is no JSON becomes a discarded value instead of an exception.
    const std::string out = post(path, body.dump());
    const std::size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, nullptr};
    return {std::atoi(out.c_str() + nl + 1), json::parse(out.substr(0, nl), nullptr, false)};
  }
  // The body of a 200 answer as JSON.
  json post_json(const std::string& path, const json& body) const {
    const std::string out = post(path, body.dump());
    EXPECT_THAT(out, EndsWith("\n200")) << out;
    return json::parse(out.substr(0, out.rfind('\n')));
  }
  // The text of every user or assistant message the peer's `n`th request carried.
  std::vector<std::string> peer_messages(std::size_t n) const {
    // Empty if the peer has had n requests or fewer, so callers that index the result check it
    // first.
    std::vector<std::string> out;
    const auto reqs = peer_.requests();
    if (reqs.size() <= n) return out;
    const json body = json::parse(reqs[n].body);
    for (const json& m : body["messages"]) {
      std::string text;
      // Content may be a plain string or a list of blocks, and both give their text. The loop
      // below visits a string once as a value that is no object, so it is not added twice.
      if (m["content"].is_string()) text = m["content"];
      for (const json& b : m["content"])
        if (b.is_object() && b.value("type", "") == "text") text += b["text"].get<std::string>();
      // A message with only tool calls or results still gets an entry, with its role and nothing
      // after the colon.
      out.push_back(m["role"].get<std::string>() + ":" + text);
    }
    return out;
  }
};

TEST_F(ServeV1, ChatCompletionWholeAcrossAToolCall) {
  use_provider("anthropic");
  start();
  // The replies are used in this order: the first round asks for a command, the second answers
  // after the refusal.
  peer_.push_reply(testkit::Reply::sse(text_then_tool_round("A", 7, 2)));
  peer_.push_reply(testkit::Reply::sse(text_only_round({"B"}, 11, 4)));
  const json reply =
      post_json("/v1/chat/completions", {{"model", "m"},
                                         {"temperature", 0.5},
                                         {"tools", json::array()},
                                         {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  // The text of both rounds is joined and the tool call between them stays hidden from the API
  // client.
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "AB") << reply;
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(reply["model"], "m");
  EXPECT_EQ(reply["object"], "chat.completion");
  EXPECT_THAT(reply["id"].get<std::string>(), ::testing::MatchesRegex("chatcmpl-[0-9a-f]+"));
  // Every round's report together: the two scripted ones and each standing empty answer after
  // them (9 and 1).
  const int empty = static_cast<int>(peer_.requests().size()) - 2;
  ASSERT_GE(empty, 1);
  EXPECT_EQ(reply["usage"]["completion_tokens"], 2 + 4 + empty) << reply;
  EXPECT_EQ(reply["usage"]["prompt_tokens"], 7 + 11 + 9 * empty) << reply;
  EXPECT_EQ(reply["usage"]["total_tokens"], reply["usage"]["completion_tokens"].get<int>() +
                                                reply["usage"]["prompt_tokens"].get<int>());
  // The shell command was refused and the model told so.
  ASSERT_GE(peer_.requests().size(), 3u);
  EXPECT_THAT(peer_.requests()[1].body, HasSubstr("tool_result"));
  // A request that names no model gets "vesk" as the model of its reply.
  EXPECT_EQ(
      json::parse(
          post("/v1/chat/completions", R"({"messages":[]})")
              .substr(0, post("/v1/chat/completions", R"({"messages":[]})").rfind('\n')))["model"],
      "vesk");
}

TEST_F(ServeV1, ChatCompletionStreamBytes) {
  use_provider("anthropic");
  start();
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  const std::string out =
      post("/v1/chat/completions", R"({"stream":true,"messages":[{"role":"user","content":"x"}]})");
  const std::string chunk = R"({"choices":[{"delta":)";
  const std::string tail =
      R"(,"created":T,"id":"chatcmpl-ID","model":"vesk","object":"chat.completion.chunk"})";
  // Five frames: the role alone, one for each piece of text, an empty delta with the finish
  // reason, and [DONE]. The third newline before 200 is curl's, not the stream's.
  EXPECT_EQ(mask(out),
            "data: " + chunk + R"({"role":"assistant"},"finish_reason":null,"index":0}])" + tail +
                "\n\n" + "data: " + chunk + R"({"content":"he"},"finish_reason":null,"index":0}])" +
                tail + "\n\n" + "data: " + chunk +
                R"({"content":"llo"},"finish_reason":null,"index":0}])" + tail + "\n\n" +
                "data: " + chunk + R"({},"finish_reason":"stop","index":0}])" + tail +
                "\n\ndata: [DONE]\n\n\n200");
}

TEST_F(ServeV1, AFailingTurnIsAnErrorObjectWithStatus500) {
  use_provider("anthropic");
  start();
  const auto failing = testkit::Reply::whole(
      400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no way"}})");
  peer_.push_reply(failing);
  // A message without content passes the body check, so the failure comes from the model and not
  // from the request.
  const auto [status, whole] =
      post_status("/v1/chat/completions", {{"messages", json::array({{{"role", "user"}}})}});
  // The model's own 400 is not handed on as 400, which would tell the client that its request was
  // wrong.
  EXPECT_EQ(status, 500);
  ASSERT_TRUE(whole.contains("error")) << whole;
  EXPECT_EQ(whole["error"]["type"], "server_error");
  EXPECT_TRUE(whole["error"]["code"].is_null()) << whole;
  EXPECT_FALSE(whole["error"]["message"].get<std::string>().empty());
  EXPECT_EQ(whole.size(), 1u);
  // The turn ran its tools already: clients are told not to send it again.
  peer_.push_reply(failing);
  // The head is printed and the body thrown away, because the retry hint is a header. A failing
  // reply serves one request, which is why it is pushed again before each.
  EXPECT_THAT(curl({"-s", "-o", "/dev/null", "-D", "-", "-X", "POST", url("/v1/chat/completions"),
                    "-H", "Content-Type: application/json", "-d", R"({"messages":[]})"}),
              HasSubstr("x-should-retry: false"));
  peer_.push_reply(failing);
  const std::string streamed =
      post("/v1/chat/completions", R"({"stream":true,"messages":[{"role":"user"}]})");
  EXPECT_THAT(streamed, HasSubstr(R"(data: {"error":{"message":")"));
  // A stream has sent its status before the turn fails, so the error comes as an event. Leaving
  // out [DONE] keeps a client from taking the reply as complete.
  EXPECT_THAT(streamed, Not(HasSubstr("[DONE]")));
  EXPECT_THAT(streamed, StartsWith(R"(data: {"choices":[{"delta":{"role":"assistant"})"));
}

TEST_F(ServeV1, AnUnresolvableProviderEndsEveryFormWithItsError) {
  use_provider("codex");
  fs::create_directories(home_.path() / ".codex");
  std::ofstream(home_.path() / ".codex" / "auth.json") << R"({"tokens":{"access_token":"t"}})";
  start();
  const auto [status, whole] = post_status("/v1/chat/completions", {{"messages", json::array()}});
  EXPECT_EQ(status, 500);
  ASSERT_EQ(whole.size(), 1u) << whole;
  EXPECT_EQ(whole["error"]["type"], "server_error");
  // The message of the whole form is taken as the measure: each streamed form below has to carry
  // the same words in its own shape.
  const std::string message = whole["error"]["message"];
  EXPECT_FALSE(message.empty());
  const std::string error_event =
      "data: " + json{{"error", {{"message", message}}}}.dump() + "\n\n";
  const std::string chat = post("/v1/chat/completions", R"({"stream":true,"messages":[]})");
  EXPECT_THAT(mask(chat), EndsWith(R"("object":"chat.completion.chunk"})"
                                   "\n\n" +
                                   error_event + "\n200"));
  // The two data lines, the blank line after each, and the empty line that comes from curl's
  // newline before the status: five. The 200 itself has no newline and is not counted.
  EXPECT_EQ(lines_of(chat).size(), 5u) << chat;  // the role chunk and the error alone
  const json typed_error = {{"error", {{"message", message}}}, {"type", "error"}};
  // Compared in full: this form sends nothing before the error, while the chat form sends its role
  // chunk first.
  EXPECT_EQ(post("/v1/responses", R"({"stream":true,"input":"x"})"),
            "event: error\ndata: " + typed_error.dump() + "\n\n\n200");
  const std::string messages = post("/v1/messages", R"({"stream":true,"messages":[]})");
  EXPECT_THAT(messages, EndsWith("event: error\ndata: " +
                                 json{{"error", {{"message", message}, {"type", "server_error"}}},
                                      {"type", "error"}}
                                     .dump() +
                                 "\n\n\n200"));
  // The failure came before the model was asked.
  EXPECT_EQ(peer_.requests().size(), 0u);
}

TEST_F(ServeV1, RefusedBodiesNeverStartATurn) {
  use_provider("anthropic");
  start();
  const std::string no_role = post("/v1/chat/completions", R"({"messages":[{"content":"x"}]})");
  EXPECT_THAT(no_role, EndsWith("\n422"));
  // The refusal says which message is at fault and which member it lacks.
  EXPECT_THAT(no_role, HasSubstr("messages[0]"));
  EXPECT_THAT(no_role, HasSubstr("role"));
  EXPECT_THAT(post("/v1/chat/completions", R"({"messages":[]})", "text/plain"), EndsWith("\n415"));
  EXPECT_THAT(post("/v1/chat/completions", R"({"messages":[],"stream":"yes"})"), EndsWith("\n422"));
  // A negative or fractional limit does not fit the type, hence 422. A limit of 0 fits the type
  // but makes no sense and is 400, as the next test shows.
  EXPECT_THAT(post("/v1/messages", R"({"messages":[],"max_tokens":-1})"), EndsWith("\n422"));
  EXPECT_THAT(post("/v1/messages", R"({"messages":[],"max_tokens":256.5})"), EndsWith("\n422"));
  EXPECT_THAT(post("/v1/responses", R"({"model":"m"})"), EndsWith("\n422"));
  // The method is checked for the pass-through routes too, so a GET never goes upstream.
  for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages",
                           "/v1/completions", "/v1/embeddings"})
    EXPECT_THAT(curl({url(path)}), EndsWith("\n405")) << path;
  EXPECT_THAT(curl({"-X", "POST", url("/v1/models"), "-d", "x"}), EndsWith("\n405"));
  EXPECT_THAT(curl({"-X", "DELETE", url("/v1/models/x")}), EndsWith("\n405"));
  EXPECT_THAT(curl({url("/v1/models"), "-H", "Origin: http://evil.example"}), EndsWith("\n403"));
  EXPECT_EQ(peer_.requests().size(), 0u);
}

// Failures answer with their own status and the error object API clients read: a model no
// listing names is 404, a request for no tokens 400, an unfit body keeps its status.
TEST_F(ServeV1, FailuresCarryTheirStatus) {
  use_provider("anthropic");
  start();
  const json hi = hi_messages();
  // `error` lists only the members that matter for a case; the answer may have more.
  struct Case {
    const char* path;
    json body;
    int status;
    json error;  // the members of "error" that must match
  } cases[] = {
      {"/v1/chat/completions",
       {{"model", "nope"}, {"messages", hi}},
       404,
       {{"code", "model_not_found"},
        {"message", "model 'nope' not found"},
        {"type", "invalid_request_error"}}},
      {"/v1/chat/completions",
       {{"model", "nope"}, {"messages", hi}, {"stream", true}},
       404,
       {{"code", "model_not_found"}}},
      {"/v1/responses", {{"model", "nope"}, {"input", "x"}}, 404, {{"code", "model_not_found"}}},
      {"/v1/messages",
       {{"model", "nope"}, {"messages", hi}},
       404,
       {{"message", "model 'nope' not found"}, {"type", "not_found_error"}}},
      {"/v1/chat/completions",
       {{"messages", hi}, {"max_tokens", 0}},
       400,
       {{"code", "invalid_value"}, {"message", "`max_tokens` must be at least 1"}}},
      {"/v1/responses",
       {{"input", "x"}, {"max_output_tokens", 0}},
       400,
       {{"message", "`max_output_tokens` must be at least 1"}}},
      {"/v1/chat/completions",
       {{"messages", {{{"content", "x"}}}}},
       422,
       {{"code", nullptr}, {"type", "invalid_request_error"}}},
      {"/v1/chat/completions", {{"messages", hi}, {"max_tokens", -1}}, 422, json::object()},
  };
  for (const Case& c : cases) {
    const auto [status, body] = post_status(c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body;
    // Fatal, because the loop below looks into "error".
    ASSERT_TRUE(body.is_object() && body.contains("error")) << c.path << " " << body;
    for (const auto& [key, value] : c.error.items())
      EXPECT_EQ(body["error"][key], value) << c.path << " " << c.body << " " << body;
  }
  const auto unfit = post_status("/v1/chat/completions", {{"messages", {{{"content", "x"}}}}});
  EXPECT_THAT(unfit.second["error"]["message"].get<std::string>(), HasSubstr("messages[0]"));
  EXPECT_EQ(peer_.requests().size(), 0u);
  // The names a request may use: none, "vesk" and the configured model.
  for (const char* model : {"", "vesk", "m"})
    EXPECT_EQ(post_status("/v1/chat/completions", {{"model", model}, {"messages", hi}}).first, 200)
        << model;
}

// The request's limit is the model's limit, under each name the APIs give it.
TEST_F(ServeV1, TheRequestLimitReachesTheModel) {
  use_provider("anthropic");
  start();
  const json hi = hi_messages();
  // The limit that each body should lead to in the request to the model.
  struct Case {
    const char* path;
    json body;
    int expected;
  } cases[] = {
      {"/v1/chat/completions", {{"messages", hi}, {"max_tokens", 3}}, 3},
      {"/v1/chat/completions", {{"messages", hi}, {"max_tokens", 3}, {"stream", true}}, 3},
      {"/v1/chat/completions", {{"messages", hi}, {"max_completion_tokens", 5}}, 5},
      {"/v1/chat/completions",
       {{"messages", hi}, {"max_tokens", 9}, {"max_completion_tokens", 6}},
       6},
      {"/v1/responses", {{"input", "x"}, {"max_output_tokens", 7}}, 7},
      {"/v1/messages", {{"messages", hi}, {"max_tokens", 11}}, 11},
  };
  for (const Case& c : cases) {
    // The count before the post is the index of this turn's first model request. Later rounds are
    // given what is left of the limit, so only the first one shows the full number.
    const std::size_t before = peer_.requests().size();
    post(c.path, c.body.dump());
    ASSERT_GT(peer_.requests().size(), before) << c.body;
    EXPECT_EQ(json::parse(peer_.requests()[before].body)["max_tokens"], c.expected) << c.body;
  }
  // Without a limit the provider's own default goes out, as before.
  const std::size_t before = peer_.requests().size();
  post_json("/v1/chat/completions", {{"messages", hi}});
  ASSERT_GT(peer_.requests().size(), before);
  // The limits used above must not stick to a request that has none.
  EXPECT_NE(json::parse(peer_.requests()[before].body)["max_tokens"], 3);
}

// The limit bounds the turn's whole reply, over all its rounds, and the usage is what the model
// reported for all of them. The scripted model keeps to each request's limit as a real one does:
// it ends its round there, without the call it would have made.
TEST_F(ServeV1, TheTokenLimitBoundsTheWholeReplyAndUsageSumsItsRounds) {
  use_provider("anthropic");
  // What the model was allowed and what it really sent, kept so that the reply can be checked
  // against it. The peer answers on threads of its own, hence the mutex.
  struct Sent {
    std::mutex mutex;
    std::vector<int> limits;
    std::string text;
    int tokens = 0, input = 0;
  };
  // Shared with the responder, which the peer may keep after this test body has ended.
  auto sent = std::make_shared<Sent>();
  peer_.set_responder([sent](const testkit::RecordedRequest& r) -> std::optional<testkit::Reply> {
    // What each round would say without a limit: two tokens and a call, again, then three.
    static const std::vector<std::vector<std::string>> kWanted = {
        {"a", "b"}, {"c", "d"}, {"e", "f", "g"}};
    const json body = json::parse(r.body, nullptr, false);
    std::lock_guard lock(sent->mutex);
    // One limit is stored per round, so their number is the index of the current round.
    const std::size_t round = sent->limits.size();
    // Beyond the three rounds, or without a limit, the responder has no answer and leaves the
    // request to the peer's other replies.
    if (round >= kWanted.size() || !body.contains("max_tokens")) return std::nullopt;
    const int limit = body["max_tokens"];
    sent->limits.push_back(limit);
    std::vector<std::string> pieces = kWanted[round];
    // With a limit of 1, the third round's "e", "f", "g" is cut to "e". One piece counts as one
    // token here.
    const bool cut = pieces.size() > static_cast<std::size_t>(limit);
    if (cut) pieces.resize(static_cast<std::size_t>(limit));
    // A round that was cut ends without its call, and the last round never has one.
    const bool call = !cut && round + 1 < kWanted.size();
    // 10, 20 and 30 for the three rounds, so that a missing or doubled round would show in the sum
    // of 60.
    const int input = 10 * static_cast<int>(round + 1);
    for (const std::string& p : pieces) sent->text += p;
    sent->tokens += static_cast<int>(pieces.size());
    sent->input += input;
    std::string stream = sse::message_start(input) + sse::text_block(0, pieces);
    if (call) stream += sse::tool_block(1, "call_" + std::to_string(round), "bash", {{"command", "ls"}});
    stream += sse::message_end(cut ? "max_tokens" : call ? "tool_use" : "end_turn",
                               static_cast<int>(pieces.size()));
    return testkit::Reply::sse(stream);
  });
  start();
  const json reply =
      post_json("/v1/chat/completions", {{"messages", hi_messages()}, {"max_tokens", 5}});
  // The reply is in, but the responder's data is still read under its lock.
  std::lock_guard lock(sent->mutex);
  // Five are allowed; "ab" leaves 3, "cd" leaves 1, and "e" uses the last. Giving each round the
  // full 5 would have let the reply grow to seven tokens.
  EXPECT_EQ(sent->limits, (std::vector<int>{5, 3, 1}));
  // Nothing is left after the third round, so the standing empty reply is not asked for here.
  EXPECT_EQ(peer_.requests().size(), 3u);
  const std::string content = reply["choices"][0]["message"]["content"];
  EXPECT_EQ(content, "abcde") << reply;
  EXPECT_EQ(content, sent->text);
  const json usage = {{"completion_tokens", sent->tokens},
                      {"prompt_tokens", sent->input},
                      {"total_tokens", sent->tokens + sent->input}};
  EXPECT_EQ(reply["usage"], usage) << reply;
  EXPECT_EQ(sent->tokens, 5);
  EXPECT_EQ(sent->input, 60);
}

TEST_F(ServeV1, ReplayReachesThePeer) {
  use_provider("anthropic");
  start();
  using V = std::vector<std::string>;
  post_json("/v1/chat/completions", {{"messages",
                                      {{{"role", "system"}, {"content", "S"}},
                                       {{"role", "assistant"}, {"content", "X"}},
                                       {{"role", "user"}, {"content", "Y"}}}}});
  // The system text is put in front of the last user message, with an empty line between, and the
  // earlier assistant message keeps its place.
  EXPECT_EQ(peer_messages(0), (V{"assistant:X", "user:S\n\nY"}));
  // A turn can make more than one model request, so the second turn's first one is found by
  // counting and not assumed to be 1.
  const std::size_t first_turn_requests = peer_.requests().size();
  post_json("/v1/chat/completions",
            {{"messages",
              {{{"role", "system"}, {"content", "A"}},
               {{"role", "system"}, {"content", "B"}},
               {{"role", "user"}, {"content", "C"}},
               {{"role", "tool"}, {"content", "out"}, {"tool_call_id", "t"}},
               {{"role", "system"}, {"content", "late"}}}}});
  const V second = peer_messages(first_turn_requests);
  ASSERT_FALSE(second.empty());
  // Leading system messages are joined by single newlines first, then set before the user text:
  // "A\nB", an empty line, "C".
  EXPECT_EQ(second.front(), "user:A\nB\n\nC");
  EXPECT_THAT(second.back(), HasSubstr("out"));
  // A system message that comes after the conversation has begun is dropped from every message
  // sent.
  for (const std::string& m : second) EXPECT_THAT(m, Not(HasSubstr("late")));
}

TEST_F(ServeV1, ModelRoutes) {
  // A fixture catalogue: one weights file under a model root, whose id is its path.
  const fs::path weights = home_.path() / "models" / "org" / "Model.gguf";
  fs::create_directories(weights.parent_path());
  // GGUF files begin with these four letters; the rest of the file is not needed for the listing.
  std::ofstream(weights) << "GGUF";
  fs::create_directories(home_.path() / ".vesk");
  std::ofstream(home_.path() / ".vesk" / "model-roots.toml")
      << "[[roots]]\npath = \"~/models\"\nlabel = \"M\"\n";
  testkit::LocalServerPortsLock lock;  // the catalogue asks the local runtimes' fixed ports
  start();
  const std::string listed = curl({url("/v1/models")});
  ASSERT_THAT(listed, EndsWith("\n200"));
  const json list = json::parse(listed.substr(0, listed.rfind('\n')));
  EXPECT_EQ(list["object"], "list");
  ASSERT_TRUE(list["data"].is_array());
  // The id is a path and has to fit into one segment of the URL, so its slashes are escaped.
  const auto encoded = [](const std::string& id) {
    std::string enc;
    for (char c : id) enc += c == '/' ? std::string("%2F") : std::string(1, c);
    return enc;
  };
  bool found = false;
  for (const json& m : list["data"]) {
    // Written again in sorted key order, the object is byte for byte what the route sent.
    EXPECT_NE(listed.find(m.dump()), std::string::npos) << m;
    // Each listed model can be asked for by its own id and gives the same object as in the list.
    // Models that the machine has by itself are covered too.
    EXPECT_EQ(curl({url("/v1/models/" + encoded(m["id"]))}), m.dump() + "\n200") << m["id"];
    found = found || m["id"] == weights.string();
  }
  EXPECT_TRUE(found) << listed;
  std::string other_case = weights.string();
  // "Model.gguf" has ten characters, so this turns its first five into capitals: a path that
  // differs in case only, which must not be found.
  other_case.replace(other_case.size() - 10, 5, "MODEL");
  EXPECT_EQ(curl({url("/v1/models/" + encoded(other_case))}),
            R"({"error":{"code":"model_not_found","message":"model ')" + other_case +
                R"(' not found","type":"invalid_request_error"}})"
                "\n404");
  // The tail of the path is not an id.
  EXPECT_THAT(curl({url("/v1/models/org/model")}), EndsWith("\n404"));
}

TEST_F(ServeV1, ResponsesWholeAndStreamed) {
  use_provider("anthropic");
  start();
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  const json whole = post_json("/v1/responses", {{"input", "hello"}, {"instructions", "x"}});
  EXPECT_EQ(whole["output"][0]["content"][0]["text"], "hello") << whole;
  EXPECT_EQ(whole["status"], "completed");
  EXPECT_THAT(whole["id"].get<std::string>(), ::testing::MatchesRegex("resp-[0-9a-f]+"));
  EXPECT_EQ(peer_messages(0), std::vector<std::string>{"user:hello"});
  // The same round as before, so the streamed reply has the same usage and the whole form's
  // numbers can be used for it below.
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  const std::string out = post("/v1/responses", R"({"model":"m","stream":true,"input":"q"})");
  // Each event's data names its type; the closing response holds the text streamed before it.
  const std::string response =
      "{\"created_at\":T,\"id\":\"resp-ID\",\"model\":\"m\",\"object\":\"response\","
      "\"output\":[{\"content\":[{\"text\":\"hello\",\"type\":\"output_text\"}],\"role\":"
      "\"assistant\",\"status\":\"completed\",\"type\":\"message\"}],";
  const std::string rest = "\"status\":\"completed\",";
  const std::string usage = "\"usage\":" + whole["usage"].dump();
  // The closing event carries the response twice: its members stand at the top level and again
  // under "response". Keys come out sorted, so "response" falls between "output" and "status",
  // which is why the expected text is put together from these pieces.
  EXPECT_EQ(mask(out),
            "event: response.output_text.delta\ndata: "
            "{\"delta\":\"he\",\"type\":\"response.output_text.delta\"}\n\n"
            "event: response.output_text.delta\ndata: "
            "{\"delta\":\"llo\",\"type\":\"response.output_text.delta\"}\n\n"
            "event: response.completed\ndata: " +
                response + "\"response\":" + response + rest + usage + "}," + rest +
                "\"type\":\"response.completed\"," + usage +
                "}\n\nevent: done\ndata: [DONE]\n\n\n200");
  peer_.push_reply(
      testkit::Reply::whole(400, R"({"type":"error","error":{"type":"x","message":"no"}})"));
  const std::string failing = post("/v1/responses", R"({"stream":true,"input":"q"})");
  EXPECT_THAT(failing, StartsWith("event: error\ndata: {\"error\":{\"message\":"));
  EXPECT_THAT(failing, Not(HasSubstr("response.completed")));
  // Inputs that make no conversation still run a turn.
  for (const char* input :
       {"[]", "{}", "null", R"([{"role":"user","content":"a"},{"content":"b"}])"}) {
    // The index of this input's first model request, for the look at its messages below.
    const std::size_t before = peer_.requests().size();
    const std::string r = post("/v1/responses", std::string(R"({"input":)") + input + "}");
    EXPECT_THAT(r, EndsWith("\n200")) << input;
    // One item without a role spoils the list: the good item before it does not reach the model
    // either.
    for (const std::string& m : peer_messages(before)) EXPECT_THAT(m, Not(HasSubstr("a"))) << input;
  }
}

TEST_F(ServeV1, MessagesWholeAndStreamed) {
  use_provider("anthropic");
  start();
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  const json whole =
      post_json("/v1/messages", {{"model", "m"},
                                 {"max_tokens", 256},
                                 {"system", "ignored"},
                                 {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  EXPECT_EQ(whole["content"], json::parse(R"([{"text":"hello","type":"text"}])")) << whole;
  EXPECT_EQ(whole["stop_reason"], "end_turn");
  EXPECT_TRUE(whole["stop_sequence"].is_null());
  // Every round's report together: the scripted one and each standing empty answer (9 and 1).
  const int empty = static_cast<int>(peer_.requests().size()) - 1;
  EXPECT_EQ(whole["usage"], json({{"input_tokens", 5 + 9 * empty}, {"output_tokens", 3 + empty}}))
      << whole;
  EXPECT_EQ(whole["model"], "m");
  EXPECT_THAT(whole["id"].get<std::string>(), ::testing::MatchesRegex("msg_[0-9a-f]+"));
  ASSERT_GE(peer_.requests().size(), 1u);
  EXPECT_EQ(json::parse(peer_.requests()[0].body)["max_tokens"], 256);
  // The request's system text does not appear anywhere in what the model gets.
  EXPECT_THAT(peer_.requests()[0].body, Not(HasSubstr("ignored")));

  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  const std::string out =
      post("/v1/messages", R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  std::vector<std::string> names;
  std::string text;
  for (const std::string& line : lines_of(out)) {
    // The prefix "event: " has seven characters and "data: " six, which gives the two offsets.
    if (line.starts_with("event: ")) names.push_back(line.substr(7));
    if (line.starts_with("data: ")) {
      const json d = json::parse(line.substr(6));
      if (d["type"] == "content_block_delta") text += d["delta"]["text"].get<std::string>();
    }
  }
  // Both pieces come as deltas of one text block, opened and closed once, even if the turn has
  // further empty rounds.
  EXPECT_EQ(names,
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta",
                                      "message_stop"}));
  EXPECT_EQ(text, "hello");
}

TEST_F(ServeV1, PassThroughFailures) {
  testkit::ScriptedPeer upstream{testkit::Reply::whole(503, R"({"z":1,"error":"busy"})")};
  // A port that was just found free, with nothing started on it, stands for an upstream that is
  // down.
  const int nobody = testkit::free_port();
  extra_env_ = {{"VESK_MLX_HOST", "127.0.0.1"}, {"VESK_MLX_PORT", std::to_string(nobody)}};
  start();
  // The error names the full address that was tried.
  const std::string base = "http://127.0.0.1:" + std::to_string(nobody);
  const auto [down_status, down] = post_status("/v1/embeddings", {{"model", "m"}, {"input", "x"}});
  EXPECT_EQ(down_status, 502);
  EXPECT_THAT(down["error"]["message"].get<std::string>(),
              StartsWith("embeddings upstream unreachable at " + base + "/v1/embeddings: "));
  EXPECT_EQ(down["error"]["type"], "server_error");
  const auto [down2_status, down2] = post_status("/v1/completions", {{"prompt", "p"}});
  EXPECT_EQ(down2_status, 502);
  // The completions route asks the upstream's chat route, as its address in the message shows.
  EXPECT_THAT(down2["error"]["message"].get<std::string>(),
              StartsWith("completions upstream unreachable at " + base + "/v1/chat/completions: "));
  // A prompt that is not a string counts as missing, and the refusal comes without asking the
  // upstream: the answer is 400 and not 502.
  EXPECT_EQ(post_status("/v1/completions", {{"prompt", json::array({"a"})}}),
            std::pair(400, json::parse(R"({"error":{"code":null,"message":"completions request )"
                                       R"(requires `prompt`","type":"invalid_request_error"}})")));
  EXPECT_EQ(post_status("/v1/embeddings", json::object()).second["error"]["message"],
            "embeddings request requires `model`");
  EXPECT_EQ(post_status("/v1/embeddings", {{"model", "m"}}),
            std::pair(400, json::parse(R"({"error":{"code":null,"message":"embeddings request )"
                                       R"(requires `input`","type":"invalid_request_error"}})")));
  EXPECT_THAT(post("/v1/embeddings", R"({"model":"m","input":"x"})", "text/plain"),
              EndsWith("\n415"));
  // The upstream is given by the environment, which a running process does not see change, so a
  // new server is started for the second half.
  server_->kill_and_reap();
  server_.reset();

  extra_env_ = {{"VESK_MLX_HOST", "127.0.0.1"}, {"VESK_MLX_PORT", std::to_string(upstream.port())}};
  start();
  const auto busy = post_status("/v1/embeddings", {{"model", "m"}, {"input", "x"}});
  EXPECT_EQ(busy.first, 503);  // the upstream's own status
  // The upstream's body is parsed and written again, so its keys appear sorted: "z" was sent first
  // and comes last.
  EXPECT_EQ(busy.second["error"]["message"],
            R"(embeddings upstream 503 Service Unavailable: {"error":"busy","z":1})");
  // A success status does not help a body that cannot be read: the client gets 502.
  upstream.push_reply(testkit::Reply::whole(200, "not json", "text/plain"));
  const auto garbled = post_status("/v1/embeddings", {{"model", "m"}, {"input", "x"}});
  EXPECT_EQ(garbled.first, 502);
  EXPECT_THAT(garbled.second["error"]["message"].get<std::string>(),
              StartsWith("embeddings upstream returned non-JSON: "));
  upstream.push_reply(testkit::Reply::whole(200, R"({"z":[1.5],"a":{"y":1,"b":2}})"));
  // The prompt becomes the only message and takes the place of the messages sent along with it.
  EXPECT_EQ(post("/v1/completions", R"({"prompt":"P","messages":[{"role":"x"}],"model":"m"})"),
            R"({"a":{"b":2,"y":1},"z":[1.5]})"
            "\n200");
  const auto reqs = upstream.requests();
  // The busy, the garbled and the good answer, in this order. The refused bodies were sent to the
  // first server, which had no upstream.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/v1/chat/completions");
  EXPECT_EQ(json::parse(reqs[2].body),
            json::parse(R"({"messages":[{"content":"P","role":"user"}],"model":"m"})"));
  EXPECT_EQ(reqs[0].path, "/v1/embeddings");
}

// A turn that outlasts the deadline: the whole form answers with the timeout object and 504.
TEST_F(ServeV1, DISABLED_ChatCompletionTimesOutAfter120Seconds) {
  // Takes two minutes, so it is disabled in normal runs like the keep-alive test.
  use_provider("anthropic");
  start();
  testkit::Reply stalled = testkit::Reply::sse(text_only_round({"never"}, 1, 1));
  stalled.stall_at = 0;
  peer_.push_reply(stalled);
  const auto begun = std::chrono::steady_clock::now();
  const std::string out =
      curl({"-X", "POST", url("/v1/chat/completions"), "-H", "Content-Type: application/json", "-d",
            R"({"messages":[{"role":"user","content":"x"}]})"},
           std::chrono::seconds(400));
  EXPECT_EQ(out,
            R"({"error":{"code":null,"message":"request timed out after 120s","type":"timeout"}})"
            "\n504");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(119));
}

// The official clients over the same routes.
class ServeV1Sdk : public ServeV1 {
 protected:
  // The base class goes first, since it resolves the directories. A skip in SetUp keeps the test
  // body from running.
  void SetUp() override {
    ServeV1::SetUp();
    if (!fs::exists(fs::path(QETA_SOURCE_DIR) / "tests/ref/node_modules/openai"))
      GTEST_SKIP() << "tests/ref has no node_modules (scripts/deps.sh installs them)";
  }
  // Runs one named scenario of the node script and returns the JSON it prints. The token reaches
  // the script through the environment that command() gives it, so start() has to come before.
  json sdk(const std::string& scenario, const std::string& arg = "") const {
    rt::Command c =
        command({"node", (fs::path(QETA_SOURCE_DIR) / "tests/ref/serve_sdk_client.mjs").string(),
                 url(""), scenario});
    if (!arg.empty()) c.argv.push_back(arg);
    auto r = rt::run(c);
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    // Anything on standard error counts as a failure, warnings of the client included.
    EXPECT_EQ(r->err, "") << scenario;
    return json::parse(r->out);
  }
};

TEST_F(ServeV1Sdk, OpenAiChatModelsAndResponses) {
  use_provider("anthropic");
  start();
  peer_.push_reply(testkit::Reply::sse(text_then_tool_round("A", 7, 2)));
  peer_.push_reply(testkit::Reply::sse(text_only_round({"B"}, 11, 4)));
  const json chat = sdk("chat");
  // The two scripted rounds and each standing empty answer after them (9 and 1).
  const int empty = static_cast<int>(peer_.requests().size()) - 2;
  // The scripted rounds give 2 + 4 = 6, 7 + 11 = 18 and together 24; each empty round adds 1, 9
  // and 10.
  EXPECT_EQ(chat, json({{"content", "AB"},
                        {"model", "m"},
                        {"usage",
                         {{"completion_tokens", 6 + empty},
                          {"prompt_tokens", 18 + 9 * empty},
                          {"total_tokens", 24 + 10 * empty}}}}));
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  EXPECT_EQ(sdk("chat_stream"), json::parse(R"({"deltas":["he","llo"],"finish":"stop"})"));
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  EXPECT_EQ(sdk("chat_helper"), json::parse(R"({"content":"hello"})"));
  peer_.push_reply(testkit::Reply::whole(
      400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no way"}})"));
  // The error event in the middle of the stream has to surface as an exception in the client.
  EXPECT_TRUE(sdk("chat_stream").contains("raised"));
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  EXPECT_EQ(sdk("responses"), json::parse(R"({"output_text":"hello","status":"completed"})"));
  // Streamed, the client tells the events apart and collects the same text.
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  const json streamed = sdk("responses_stream");
  // The client sees three typed events; the closing [DONE] is not one of them.
  EXPECT_EQ(streamed["types"], json({"response.output_text.delta", "response.output_text.delta",
                                     "response.completed"}))
      << streamed;
  EXPECT_EQ(streamed["text"], "hello") << streamed;
  EXPECT_EQ(streamed["completed_text"], "hello") << streamed;
  EXPECT_EQ(streamed["status"], "completed") << streamed;
  EXPECT_TRUE(streamed["usage"].is_object()) << streamed;
  const json models = sdk("models");
  ASSERT_TRUE(models.contains("ids")) << models;
  // Each id from the list is asked for by itself through the client, which does its own escaping
  // of slashes.
  for (const json& id : models["ids"]) {
    const json one = sdk("models", id);
    EXPECT_EQ(one["one"]["id"], id) << one;
  }
  const json missing = sdk("models", "No-Such/Model");
  EXPECT_EQ(missing["name"], "NotFoundError") << missing;
  EXPECT_EQ(missing["status"], 404) << missing;
}

// The official client with the token as its API key: answers stream, and every failure is
// one of the client's own errors with its status, never a misread reply.
TEST_F(ServeV1Sdk, OpenAiFailuresRaiseTheirErrors) {
  use_provider("anthropic");
  start();
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  EXPECT_EQ(sdk("chat_stream_model", "vesk"), json::parse(R"({"deltas":["he","llo"]})"));
  const std::size_t before = peer_.requests().size();
  const json unknown = sdk("chat_stream_model", "no-such-model");
  EXPECT_EQ(unknown["name"], "NotFoundError") << unknown;
  EXPECT_EQ(unknown["status"], 404) << unknown;
  const json whole_unknown = sdk("chat", "no-such-model");
  EXPECT_EQ(whole_unknown["name"], "NotFoundError") << whole_unknown;
  // The unknown name is refused before the model is asked, in the streamed and in the whole form.
  EXPECT_EQ(peer_.requests().size(), before);  // no turn ran for either
  const json wrong = sdk("chat_wrong_key");
  EXPECT_EQ(wrong["name"], "AuthenticationError") << wrong;
  EXPECT_EQ(wrong["status"], 401) << wrong;
  // Pushed once only. The client repeats requests that fail with a 5xx unless told not to, and a
  // repeat would get the standing empty reply and hide the failure; the retry header is what makes
  // this test see the 500.
  peer_.push_reply(testkit::Reply::whole(
      400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no way"}})"));
  const json failed = sdk("chat");
  EXPECT_EQ(failed["name"], "InternalServerError") << failed;
  EXPECT_EQ(failed["status"], 500) << failed;
  peer_.push_reply(testkit::Reply::sse(text_only_round({"abc"}, 5, 3)));
  EXPECT_EQ(sdk("chat_limit"), json::parse(R"({"content":"abc"})"));
  // The last request still has the full limit of 3, so the reply was finished in one round.
  EXPECT_EQ(json::parse(peer_.requests().back().body)["max_tokens"], 3);
}

TEST_F(ServeV1Sdk, AnthropicMessages) {
  use_provider("anthropic");
  start();
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  const json whole = sdk("messages");
  // The scripted round and each standing empty answer after it (9 and 1).
  const int empty = static_cast<int>(peer_.requests().size()) - 1;
  json expected = json::parse(R"({"content":[{"text":"hello","type":"text"}],)"
                              R"("stop_reason":"end_turn","stop_sequence":null})");
  expected["usage"] = {{"input_tokens", 5 + 9 * empty}, {"output_tokens", 3 + empty}};
  // Compared whole, so the script must print just these members.
  EXPECT_EQ(whole, expected);
  peer_.push_reply(testkit::Reply::sse(text_only_round({"he", "llo"}, 5, 3)));
  EXPECT_EQ(sdk("messages_stream"),
            json::parse(R"({"final_text":"hello","stop_reason":"end_turn","text":"hello"})"));
}

// The real inference server behind the pass-through routes, serving a generated checkpoint.
TEST_F(ServeV1Sdk, PassThroughToTheInferenceServer) {
  const fs::path bin = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
  // The server is a separate target, so a tree without it skips the test.
  if (!fs::exists(bin)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
  const fs::path ckpt = project_.path() / "Qwen3-Tiny";
  rt::Command gen = command(
      {"/usr/bin/python3", "-c",
       "import sys; sys.path.insert(0, sys.argv[1]); import make_dense_checkpoint as g; "
       "g.Model('qwen3_bf16', seed=7, shape={'vocab': 151936}).write(sys.argv[2])",
       (fs::path(QETA_SOURCE_DIR) / "win-tarvo-server/arch/testdata").string(), ckpt.string()});
  // The checkpoint is generated for the run. If that is not possible, the test is skipped and not
  // failed.
  auto made = rt::run(gen);
  if (!made || !made->status.success() || !fs::exists(ckpt / "tokenizer.json"))
    GTEST_SKIP() << "the checkpoint generator needs tests/ref";
  const int mlx_port = testkit::free_port();
  rt::Command serve_cmd =
      command({bin.string(), "--model", ckpt.string(), "--port", std::to_string(mlx_port)});
  // Added to this command alone; the server under test does not get these settings.
  serve_cmd.env.emplace_back("QETA_EMBEDDINGS", "1");  // the server's embeddings route is opt-in
  serve_cmd.env.emplace_back("QETA_ARRAY_THREADS", "2");
  serve_cmd.timeout.reset();
  serve_cmd.out = rt::Stdio::Null;
  serve_cmd.err = rt::Stdio::Null;
  auto upstream = rt::Child::spawn(serve_cmd);
  ASSERT_TRUE(upstream.has_value());
  const std::string direct = "http://127.0.0.1:" + std::to_string(mlx_port);
  std::string listed;
  // Loading takes a while, so the model list is asked for every 200 ms for up to three minutes
  // until it answers 200.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
       !listed.ends_with("\n200") && std::chrono::steady_clock::now() < until;) {
    listed = curl({direct + "/v1/models"});
    if (!listed.ends_with("\n200")) ::usleep(200 * 1000);
  }
  ASSERT_THAT(listed, EndsWith("\n200")) << "the inference server never listed its model";
  // The id is taken from the server's own list, so the requests below name the model as it does.
  const std::string model =
      json::parse(listed.substr(0, listed.rfind('\n')))["data"][0]["id"].get<std::string>();
  extra_env_ = {{"VESK_MLX_HOST", "127.0.0.1"}, {"VESK_MLX_PORT", std::to_string(mlx_port)}};
  start();

  const json embed{{"model", model}, {"input", json::array({"Weather in Paris?", "hi"})}};
  // The same request is sent straight to the upstream first; the answer through the server has to
  // be equal in every number.
  const std::string straight = curl({"-X", "POST", direct + "/v1/embeddings", "-H",
                                     "Content-Type: application/json", "-d", embed.dump()});
  ASSERT_THAT(straight, EndsWith("\n200"));
  const json expected = json::parse(straight.substr(0, straight.rfind('\n')));
  const json through = post_json("/v1/embeddings", embed);
  EXPECT_EQ(through, expected);
  ASSERT_EQ(through["data"].size(), 2u) << through;
  const json sdk_vectors = sdk("embeddings", model);
  ASSERT_TRUE(sdk_vectors.contains("vectors")) << sdk_vectors;
  const json one{{"model", model}, {"input", "hello"}};
  const std::string one_straight = curl({"-X", "POST", direct + "/v1/embeddings", "-H",
                                         "Content-Type: application/json", "-d", one.dump()});
  // The client's decoded vector is compared with the upstream's direct answer for the same text.
  EXPECT_EQ(sdk_vectors["vectors"][0],
            json::parse(one_straight.substr(0, one_straight.rfind('\n')))["data"][0]["embedding"]);

  const json completion =
      post_json("/v1/completions", {{"model", model}, {"prompt", "Hello"}, {"max_tokens", 4}});
  // The reply is of the chat kind, because the route asks the upstream's chat route and hands the
  // answer on.
  EXPECT_EQ(completion["object"], "chat.completion") << completion;
  EXPECT_TRUE(completion["choices"][0]["message"]["content"].is_string()) << completion;
  // Stopped by hand, since TearDown only knows the server under test.
  upstream->kill_and_reap();
}

// Hostile and heavy clients: bodies nested past any stack, broken UTF-8, a crowd of slow
// senders, racing create-only writes, one kept-alive connection, several servers of one user,
// and a stop signal in the middle of every kind of stream.
class ServeHostile : public ServeV1 {
 protected:
  std::string hostile_py() const {
    return (fs::path(QETA_SOURCE_DIR) / "vesk/serve/testdata/hostile.py").string();
  }
  // The script prints one JSON value with its findings. Its own failure shows in the exit status;
  // output that cannot be parsed becomes a discarded value.
  json hostile(std::vector<std::string> args, std::chrono::seconds timeout) const {
    std::vector<std::string> argv = {"/usr/bin/python3", hostile_py()};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command c = command(std::move(argv));
    c.timeout = timeout;
    auto r = rt::run(c);
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    EXPECT_TRUE(r->status.success()) << r->err;
    return json::parse(r->out, nullptr, false);
  }
  // Sends the bytes of `body` to `path`; the answer's head, then its body, then the status.
  std::string post_bytes(const std::string& path, const std::string& body) const {
    // The bytes go through a file so that they arrive unchanged, with any length or value. The
    // file is the same for each call, so calls must not overlap.
    const fs::path file = project_.path() / "body.bin";
    std::ofstream(file, std::ios::binary) << body;
    return curl({"-D", "-", "-X", "POST", url(path), "-H", "Content-Type: application/json",
                 "--data-binary", "@" + file.string()});
  }
  static int status_of(const std::string& out) {
    // If there is no newline, npos + 1 wraps round to 0 and the number is read from the start of
    // the text.
    return std::atoi(out.c_str() + out.rfind('\n') + 1);
  }
  // What follows the head of a `post_bytes` answer, without the status line.
  static std::string body_of(const std::string& out) {
    // The first empty line ends the head. In "H\r\n\r\nno\n400" that is at 1 and the last newline
    // at 7, which leaves 7 - 1 - 4 = 2 characters: "no". The answer must have a head.
    const std::size_t head_end = out.find("\r\n\r\n");
    return out.substr(head_end + 4, out.rfind('\n') - head_end - 4);
  }
  void expect_alive() {
    EXPECT_EQ(rpc("ping", nullptr)["result"], "pong");
    EXPECT_THAT(curl({url("/health")}), EndsWith("\n200"));
  }
};

// nested(3) is "[[[]]]": correct JSON, so a refusal can only be about the depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ServeHostile, DeepBodiesAreRefusedOnEveryRouteAndTheServerStaysUp) {
  use_provider("anthropic");
  start();
  // 80,000 bytes, far below the body limit, so the answer is about the nesting and not a 413.
  const std::string deep = nested(40000);
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/rpc", R"({"id":1,"method":"ping","params":)" + deep + "}"},
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":)" + deep + "}]}"},
      {"/v1/responses", R"({"input":[{"role":"user","content":)" + deep + "}]}"},
      {"/v1/messages", R"({"max_tokens":5,"messages":[{"role":"user","content":)" + deep + "}]}"},
      {"/v1/completions", R"({"prompt":)" + deep + "}"},
      {"/v1/embeddings", R"({"model":"m","input":)" + deep + "}"},
      {"/files/write", R"({"path":"d.txt","content":"x","overwrite":)" + deep + "}"},
  };
  for (const Case& c : cases) {
    const std::string out = post_bytes(c.path, c.body);
    EXPECT_EQ(status_of(out), 400) << c.path << "\n" << out.substr(0, 400);
    EXPECT_THAT(body_of(out), HasSubstr("nesting too deep")) << c.path;
    // These routes owe their clients an error object; the others may answer in plain text.
    if (c.path.starts_with("/v1/")) {
      const json body = json::parse(body_of(out), nullptr, false);
      EXPECT_TRUE(body.contains("error")) << c.path << ": " << body_of(out);
    }
    // After each case and not just at the end, so that a crash is pinned to the route that caused
    // it.
    expect_alive();
  }
  EXPECT_TRUE(peer_.requests().empty());  // no turn started

  rt::Command stdio = command({vesk_bin(), "serve", "--stdio"});
  stdio.in = rt::Stdio::Pipe;
  // The first case's body is a single line, so it can go to the line transport as it is. The ping
  // after it shows that reading goes on.
  stdio.input = cases[0].body + "\n{\"id\":2,\"method\":\"ping\"}\n";
  auto r = rt::run(stdio);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->status.success()) << r->status.display() << r->err.substr(0, 2000);
  const auto lines = lines_of(r->out);
  ASSERT_EQ(lines.size(), 2u) << r->out;
  EXPECT_THAT(lines[0], StartsWith(R"({"id":null,"error":{"code":-32700,"message":"parse error: )"
                                   R"(nesting too deep)"));
  EXPECT_EQ(lines[1], R"({"id":2,"result":"pong"})");
}

// Broken bytes anywhere in a request are the client's fault, answered 400 in the route's own
// form; no reply ever carries the text of an exception, in a header or anywhere else.
TEST_F(ServeHostile, BrokenUtf8AndTrailingBytesAreBadRequests) {
  use_provider("anthropic");
  start();
  struct Case {
    std::string path;
    std::string body;
  };
  // Among the broken bytes are ones UTF-8 never uses, a lead byte followed by "(", an encoded
  // surrogate, the old five-byte form and a continuation byte with nothing before it. They stand
  // in names, values and paths.
  const std::vector<Case> cases = {
      {"/rpc", "{\"id\":1,\"method\":\"\xff\"}"},
      {"/v1/chat/completions", "{\"model\":\"\xff\",\"messages\":[]}"},
      {"/v1/chat/completions", "{\"messages\":[{\"role\":\"user\",\"content\":\"a\xc3(\"}]}"},
      {"/v1/responses", "{\"input\":\"\xed\xa0\x80\"}"},
      {"/v1/messages", "{\"messages\":[{\"role\":\"\xfe\",\"content\":\"x\"}]}"},
      {"/v1/completions", "{\"prompt\":\"\xf8\x88\x80\x80\x80\"}"},
      {"/v1/embeddings", "{\"model\":\"m\",\"input\":\"\x80\"}"},
      {"/files/write", "{\"path\":\"\xff.txt\",\"content\":\"x\"}"},
      // Anything after the one JSON text is not a request either.
      {"/v1/chat/completions", R"({"messages":[]} {"messages":[]})"},
      {"/v1/responses", R"({"input":"x"}garbage)"},
      {"/rpc", R"({"id":1,"method":"ping"}])"},
  };
  for (const Case& c : cases) {
    const std::string out = post_bytes(c.path, c.body);
    EXPECT_EQ(status_of(out), 400) << c.path << "\n" << out;
    // Neither the name of a header for exceptions nor the JSON library's own error type may show;
    // the head is part of the text that is searched.
    EXPECT_THAT(out, Not(HasSubstr("EXCEPTION"))) << c.path;
    EXPECT_THAT(out, Not(HasSubstr("json.exception.type_error"))) << c.path;
    if (c.path.starts_with("/v1/")) {
      const json body = json::parse(body_of(out), nullptr, false);
      ASSERT_TRUE(body.is_object()) << c.path << ": " << body_of(out);
      EXPECT_TRUE(body["error"]["message"].is_string()) << body;
    }
  }
  // The same rule for a path: "%FF" decodes to a byte that is not UTF-8.
  const std::string id = curl({"-D", "-", url("/v1/models/%FF")});
  EXPECT_EQ(status_of(id), 400) << id;
  EXPECT_THAT(id, Not(HasSubstr("EXCEPTION")));
  EXPECT_TRUE(peer_.requests().empty());
  expect_alive();
}

// The limit is read from the declared length: the refusal comes before a byte of the body.
TEST_F(ServeHostile, ABodyAboveTheLimitIsRefusedFromItsDeclaredLength) {
  start();
  for (const char* path : {"/v1/chat/completions", "/rpc"}) {
    // The script announces 3,000,000 bytes. A server that waited for them would not answer within
    // the 30 seconds allowed.
    const json got =
        hostile({"declare", url(""), token_, path, "3000000"}, std::chrono::seconds(30));
    EXPECT_EQ(got["status"], 413) << path << ": " << got;
    if (std::string_view(path) == "/rpc") {
      EXPECT_THAT(got["body"].get<std::string>(), HasSubstr("length limit exceeded"));
    } else {
      const json body = json::parse(got["body"].get<std::string>());
      EXPECT_EQ(body["error"]["type"], "invalid_request_error") << body;
    }
  }
  expect_alive();
}

// A crowd of connections that never finish their header holds no worker, and those without the
// token that do hold one (half of them here dribble a body that the health route reads) share a
// few: requests with the token are answered at once all along. By hand:
// `hostile.py flood URL TOKEN 1100 30` (and `... body`).
TEST_F(ServeHostile, SlowSendersNeverKeepATokenHolderWaiting) {
  start();
  // Of each kind more than the runtime's 1,024 threads, as many as the descriptors allow here,
  // for 15 seconds: the server drops the first senders at their 10-second deadlines and they
  // come back, so the flood never thins.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Half the hard limit on descriptors less a reserve of 100, and 2,200 at most: a limit of 4,096
  // gives 1,948, a limit of 1,048,576 gives 2,200.
  const int senders = static_cast<int>(std::min<rlim_t>(2200, lim.rlim_max / 2 - 100));
  const json got = hostile({"flood", url(""), token_, std::to_string(senders), "15", "mixed"},
                           std::chrono::seconds(120));
  EXPECT_EQ(got["failures"], 0) << got;
  // A lower bound, so that the test cannot pass because hardly any request was made.
  EXPECT_GE(got["answers"], 20) << got;
  EXPECT_LT(got["slowest_ms"], 1000) << got;
  EXPECT_EQ(got["senders"], senders) << got;
  // At least one sender was dropped and came back, which shows that the deadline was at work
  // during the flood.
  EXPECT_GE(got["reconnects"], 1) << got;
  expect_alive();
}

TEST_F(ServeHostile, CreateOnlyWritesOverHttpHaveOneWinnerPerRound) {
  start();
  const json got = hostile({"race", url(""), token_, "200"}, std::chrono::seconds(300));
  ASSERT_EQ(got["rounds"].size(), 200u) << got;
  for (std::size_t r = 0; r < 200; ++r) {
    const json& round = got["rounds"][r];
    // Each round holds both writers' status and body. If the first did not get 200, the second is
    // taken as the winner and the checks below confirm it; two winners or none fail them.
    const int winner = round[0][0] == 200 ? 0 : 1;
    EXPECT_EQ(round[winner][0], 200) << r << ": " << round;
    EXPECT_EQ(round[1 - winner][0], 400) << r << ": " << round;
    EXPECT_EQ(round[1 - winner][1], "File exists") << r << ": " << round;
    // The file holds the winner's text, so the refused writer changed nothing.
    EXPECT_EQ(testkit::read_file(root_ / ("race-" + std::to_string(r) + ".txt")),
              "writer " + std::to_string(winner));
  }
}

// One connection carries every request; by hand the same client gives the rate.
TEST_F(ServeHostile, OneKeptAliveConnectionCarriesAThousandRequests) {
  start();
  for (const char* path : {"/health", "/rpc"}) {
    const json got =
        hostile({"keepalive", url(""), token_, "1000", path}, std::chrono::seconds(120));
    // One entry for 200 with the full count: any other status would add a key and break the
    // equality.
    EXPECT_EQ(got["statuses"], json({{"200", 1000}})) << path << ": " << got;
  }
}

TEST_F(ServeHostile, EachServerOfAUserHasItsOwnPortAndToken) {
  start();
  const std::string first = token_;
  // The second asks the system for a port and names the one it got.
  rt::Command cmd = command({vesk_bin(), "serve", "--port", "0"});
  cmd.timeout.reset();
  cmd.out = rt::Stdio::Null;
  auto second = rt::Child::spawn(cmd);
  ASSERT_TRUE(second.has_value());
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The same wait for two lines as in start(), but here the port is not known beforehand and has
  // to be read from the text.
  while (std::count(err.begin(), err.end(), '\n') < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{second->stderr_pipe().get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  const std::string prefix = "vesk serve listening on http://127.0.0.1:";
  ASSERT_THAT(err, StartsWith(prefix)) << err;
  // atoi stops at the first character that is no digit, the space after the port.
  const int port = std::atoi(err.c_str() + prefix.size());
  ASSERT_GT(port, 0) << err;
  ASSERT_NE(port, port_);
  EXPECT_EQ(err,
            prefix + std::to_string(port) + "  (POST /rpc, GET /events)\nvesk serve token in " +
                token_file_of(port).string() + "  (send it as Authorization: Bearer <token>)\n");
  std::string other = testkit::read_file(token_file_of(port));
  ASSERT_TRUE(other.ends_with("\n"));
  other.pop_back();
  EXPECT_NE(other, first);
  const std::string there = "http://127.0.0.1:" + std::to_string(port);
  // Takes the address and the token separately and leaves out the fixture's header, so tokens can
  // be crossed between the servers.
  const auto ping = [&](const std::string& base, const std::string& token) {
    return curl({"-X", "POST", base + "/rpc", "-H", "Content-Type: application/json", "-H",
                 "Authorization: Bearer " + token, "-d", R"({"id":1,"method":"ping"})"},
                std::chrono::seconds(60), false);
  };
  // Each accepts its own token and only that one; the first's file was never replaced.
  EXPECT_EQ(ping(url(""), first), "{\"id\":1,\"result\":\"pong\"}\n200");
  EXPECT_EQ(ping(there, other), "{\"id\":1,\"result\":\"pong\"}\n200");
  EXPECT_THAT(ping(url(""), other), EndsWith("\n401"));
  // The refusal names the token file of the server that was asked, which tells a client with the
  // wrong token where the right one is.
  EXPECT_THAT(ping(there, first), HasSubstr("token-" + std::to_string(port)));
  EXPECT_THAT(ping(there, first), EndsWith("\n401"));
  EXPECT_EQ(testkit::read_file(token_file()), first + "\n");
  EXPECT_THAT(curl({there + "/health"}, std::chrono::seconds(60), false), EndsWith("\n200"));
  // A stop removes the stopped server's file alone; the process still ends by the signal.
  second->kill_group(SIGTERM);
  auto status = second->wait();
  ASSERT_TRUE(status.has_value());
  // The cleanup runs, yet the parent still sees a process ended by the signal and not a normal
  // exit.
  EXPECT_EQ(status->signal, SIGTERM) << status->display();
  EXPECT_FALSE(fs::exists(token_file_of(port)));
  EXPECT_EQ(testkit::read_file(token_file()), first + "\n");
  // The first server works on after the second has stopped.
  EXPECT_EQ(ping(url(""), first), "{\"id\":1,\"result\":\"pong\"}\n200");
}

// A client reading a stream while its own output is collected on a thread.
class Streaming {
 public:
  explicit Streaming(rt::Command cmd) {
    cmd.timeout.reset();
    auto child = rt::Child::spawn(cmd);
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    // The child has to be in place before the thread starts, because the thread reads from it.
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] {
      char buf[4096];
      // Ends when the client closes its output, which its exit does at the latest.
      for (ssize_t n; (n = ::read(child_->stdout_pipe().get(), buf, sizeof buf)) > 0;)
        out_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~Streaming() {
    // Killing comes before joining: the thread waits in read() and only comes back when the
    // client's end of the pipe is closed.
    if (child_) child_->kill_and_reap();
    if (reader_.joinable()) reader_.join();
  }
  // What it printed, and how it ended, once it has.
  std::pair<std::string, rt::ExitStatus> finish() {
    // Two layers: whether waiting worked, and whether the client ended within the 30 seconds.
    auto st = child_->wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(st.has_value() && st->has_value()) << "the client never ended";
    // A client that did not end is killed, as the join below would otherwise wait for ever.
    if (!st || !*st) child_->kill_and_reap();
    // After the join no other thread touches out_, so it needs no lock. A second join would throw,
    // so finish() is called once.
    reader_.join();
    return {out_, st && *st ? **st : rt::ExitStatus{}};
  }

 private:
  std::optional<rt::Child> child_;
  std::thread reader_;
  std::string out_;
};

// SIGTERM a second into long streams of every kind: each ends with its protocol's error event
// and a whole body, which curl reads without a transfer error and the official client raises
// as the server's error, not as a broken connection.
TEST_F(ServeHostile, AStopSignalEndsEveryOpenStreamWithAnErrorEvent) {
  use_provider("anthropic");
  // A 3,000-piece answer, a piece every few milliseconds: about fifteen seconds.
  std::vector<std::string> pieces(3000, "tok ");
  const std::string body = text_only_round(pieces, 5, 3000);
  std::vector<std::size_t> cuts;
  // The body is sent in pieces of 512 bytes with the delay below between them, which keeps all
  // streams open well past the signal.
  for (std::size_t at = 512; at < body.size(); at += 512) cuts.push_back(at);
  auto slow = testkit::Reply::sse(body, cuts);
  slow.delay = std::chrono::milliseconds(20);
  peer_.set_reply(slow);
  start();
  const auto stream = [&](const std::string& path, const std::string& request) {
    return std::make_unique<Streaming>(
        command({"curl", "-sS", "-N", "-H", bearer(), "-X", "POST", url(path), "-H",
                 "Content-Type: application/json", "-d", request}));
  };
  const std::string msgs = R"("messages":[{"role":"user","content":"go"}])";
  auto chat = stream("/v1/chat/completions", "{\"stream\":true," + msgs + "}");
  auto responses = stream("/v1/responses", R"({"stream":true,"input":"go"})");
  auto messages = stream("/v1/messages", "{\"stream\":true,\"max_tokens\":9000," + msgs + "}");
  auto events =
      std::make_unique<Streaming>(command({"curl", "-sS", "-N", "-H", bearer(), url("/events")}));
  std::unique_ptr<Streaming> sdk;
  if (fs::exists(fs::path(QETA_SOURCE_DIR) / "tests/ref/node_modules/openai"))
    sdk = std::make_unique<Streaming>(
        command({"node", (fs::path(QETA_SOURCE_DIR) / "tests/ref/serve_sdk_client.mjs").string(),
                 url(""), "chat_stream"}));
  // Every stream under way: the peer has been asked for each turn, and a second has passed.
  const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each of the three API streams, and the node client if it is installed, makes one model
  // request. The plain event stream makes none and is not counted.
  while (peer_.requests().size() < (sdk ? 4u : 3u) && std::chrono::steady_clock::now() < asked)
    ::usleep(50 * 1000);
  ASSERT_EQ(peer_.requests().size(), sdk ? 4u : 3u);
  ::sleep(1);

  const auto signalled = std::chrono::steady_clock::now();
  // Goes to the whole process group of the server; the clients are children of the test and carry
  // on.
  server_->kill_group(SIGTERM);
  auto status = server_->wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  // Already reaped by wait(), so TearDown must not try to stop it again.
  server_.reset();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM) << status->display();
  // The streams had much longer to run, so the server cut them short instead of letting them
  // finish.
  EXPECT_LT(took, std::chrono::seconds(5));
  // A stop by signal removes the token file as well.
  EXPECT_FALSE(fs::exists(token_file()));

  const std::string stopping = R"({"error":{"message":"the server is shutting down"}})";
  struct Expect {
    Streaming* client;
    std::string ending;
    std::string has;  // something the stream carried before the stop
  };
  const std::vector<Expect> expected = {
      {chat.get(), "data: " + stopping + "\n\ndata: [DONE]\n\n", R"({"content":"tok "})"},
      {responses.get(),
       "event: error\ndata: "
       R"({"error":{"message":"the server is shutting down"},"type":"error"})"
       "\n\nevent: done\ndata: [DONE]\n\n",
       "event: response.output_text.delta"},
      {messages.get(),
       "event: error\ndata: "
       R"({"error":{"message":"the server is shutting down","type":"server_error"},"type":"error"})"
       "\n\n",
       "event: content_block_delta"},
      {events.get(),
       "data: "
       R"({"data":{"message":"the server is shutting down"},"request_id":"","type":"error"})"
       "\n\n",
       "event: hello"},
  };
  for (const Expect& e : expected) {
    auto [out, st] = e.client->finish();
    // curl says "transfer closed with outstanding read data" (18) for a cut chunked body.
    EXPECT_TRUE(st.success()) << st.display() << "\n"
                              << out.substr(out.size() > 600 ? out.size() - 600 : 0);
    EXPECT_THAT(out, EndsWith(e.ending)) << out.substr(out.size() > 600 ? out.size() - 600 : 0);
    // Something was streamed before the end, so the stop really fell into a running stream.
    EXPECT_THAT(out, HasSubstr(e.has));
  }
  if (sdk) {
    auto [out, st] = sdk->finish();
    const json got = json::parse(out, nullptr, false);
    // The client raises the message itself, which it can only do if it has read a complete event.
    EXPECT_EQ(got["raised"], "the server is shutting down") << out;
    EXPECT_EQ(got["name"], "APIError") << out;
  }
}


// SIGTERM while whole replies wait for their turns: each is answered with 503 and its route's
// error object before the process ends by the signal, which curl reads as a whole answer and the
// official client raises as the server's error, not as a broken connection.
TEST_F(ServeHostile, AStopSignalAnswersEveryWholeReplyInFlight) {
  use_provider("anthropic");
  auto silent = testkit::Reply::sse("");
  // No byte of the reply goes out, so each request waits for its turn when the signal comes.
  silent.stall_at = 0;  // the model never answers
  peer_.set_reply(silent);
  start();
  // The Streaming class is used for its thread alone: several requests have to be open at once
  // while the test goes on.
  const auto whole = [&](const std::string& path, const std::string& request) {
    return std::make_unique<Streaming>(
        command({"curl", "-sS", "-w", "\n%{http_code}", "-H", bearer(), "-X", "POST", url(path),
                 "-H", "Content-Type: application/json", "-d", request}));
  };
  const std::string msgs = R"("messages":[{"role":"user","content":"go"}])";
  auto chat = whole("/v1/chat/completions", "{" + msgs + "}");
  auto responses = whole("/v1/responses", R"({"input":"go"})");
  auto messages = whole("/v1/messages", "{\"max_tokens\":9," + msgs + "}");
  std::unique_ptr<Streaming> sdk;
  if (fs::exists(fs::path(QETA_SOURCE_DIR) / "tests/ref/node_modules/openai"))
    sdk = std::make_unique<Streaming>(command(
        {"node", (fs::path(QETA_SOURCE_DIR) / "tests/ref/serve_sdk_client.mjs").string(), url(""),
         "chat"}));
  // Signalled only when every turn has reached the model; an earlier signal could meet requests
  // not yet taken up.
  ASSERT_TRUE(peer_.wait_for_requests(sdk ? 4u : 3u, std::chrono::seconds(60)));

  const auto signalled = std::chrono::steady_clock::now();
  server_->kill_group(SIGTERM);
  auto status = server_->wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  server_.reset();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM) << status->display();
  EXPECT_LT(took, std::chrono::seconds(5));

  // The two APIs differ in the error object: one has a null code, the other repeats the type at
  // the top level.
  const std::string openai_error =
      R"({"error":{"code":null,"message":"the server is shutting down","type":"server_error"}})";
  const std::string anthropic_error =
      R"({"error":{"message":"the server is shutting down","type":"server_error"},"type":"error"})";
  for (const auto& [client, body] : {std::pair{chat.get(), openai_error},
                                     std::pair{responses.get(), openai_error},
                                     std::pair{messages.get(), anthropic_error}}) {
    auto [out, st] = client->finish();
    EXPECT_TRUE(st.success()) << st.display() << " " << out;  // curl's 52 is an empty reply
    // Exact, so no part of a normal reply may come before the error.
    EXPECT_EQ(out, body + "\n503");
  }
  if (sdk) {
    auto [out, st] = sdk->finish();
    const json got = json::parse(out, nullptr, false);
    EXPECT_EQ(got["name"], "InternalServerError") << out;
    // The status came through whole; a broken connection would have had none.
    EXPECT_EQ(got["status"], 503) << out;
    EXPECT_THAT(got["raised"].get<std::string>(), HasSubstr("the server is shutting down")) << out;
  }
}

// Requests whose header does not say beyond doubt where the body ends, each followed by a
// request smuggled behind it: all are answered 400 at once (not at a deadline), the connection
// closes, and nothing behind them is answered. A request whose sender then shuts its side is
// still answered.
TEST_F(ServeHostile, EveryFramingFaultIsA400AtOnceAndEndsTheConnection) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n" + bearer() + "\r\n";
  // A complete request that would be answered with 200 if the server took it up, which makes a
  // mistake in framing visible.
  const std::string smuggled = "GET /health HTTP/1.1\r\n" + host + "\r\n";
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string chat = R"({"messages":[]})";  // 15 bytes
  // The framing lines are put in as they are and the empty line after them ends the header, so a
  // case can send what no HTTP client would.
  const auto post = [&](const std::string& path, const std::string& framing,
                        const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
           framing + "\r\n" + body;
  };
  const std::string v1 = "/v1/chat/completions";
  // `begins` left empty means that the library itself refuses the request and only the status, the
  // count and the close are checked.
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close = false;
    int status = 400;
    std::string begins;  // the start of the error object's message, or of the answer's body
  } cases[] = {
      {"half-closed after a whole request", post("/rpc", "Content-Length: 24\r\n", ping), true,
       200, R"({"id":1,"result":"pong"})"},
      {"half-closed after a request without a body", smuggled, true, 200,
       R"({"model":"vesk","status":"ok",)"},
      {"a length and chunked",
       post(v1, "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled),
       false, 400, "a request may not carry both Content-Length and Transfer-Encoding"},
      {"two lengths", post(v1, "Content-Length: 15\r\nContent-Length: 3\r\n", chat + smuggled),
       false, 400, "Content-Length given twice"},
      {"a length with a sign", post(v1, "Content-Length: +15\r\n", chat + smuggled), false, 400,
       "Content-Length is not a number of bytes: +15"},
      {"a length with letters after it", post(v1, "Content-Length: 15abc\r\n", chat + smuggled),
       false, 400, "Content-Length is not a number of bytes: 15abc"},
      {"a negative length", post(v1, "Content-Length: -5\r\n", smuggled), false, 400,
       "Content-Length is not a number of bytes: -5"},
      {"a length the library would skip", post(v1, "Content-Length : 15\r\n", chat + smuggled),
       false, 400, "a header name is empty or holds white space"},
      {"a coding other than chunked", post(v1, "Transfer-Encoding: gzip\r\n", smuggled), false,
       400, "Transfer-Encoding other than chunked"},
      {"bytes after the library's own 400", "NOT A REQUEST\r\n\r\n" + smuggled},
      {"a broken chunk", post(v1, "Transfer-Encoding: chunked\r\n", "zz\r\n" + smuggled)},
  };
  for (const Case& c : cases) {
    testkit::RawConnection conn(port_);
    ASSERT_TRUE(conn.connected()) << c.name;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    // Only the sending side is closed, so the answer can still come back.
    if (c.half_close) conn.shut_write();
    // Eight seconds are fewer than the body deadline, so an answer that came only at that deadline
    // would be missed.
    const auto [got, closed] = conn.receive(std::chrono::seconds(8));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_THAT(got, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << "\n"
                                                                              << got;
    // One answer, and nothing of what was smuggled behind it.
    std::size_t answers = 0;
    // Counts the status lines: a second one would be the answer to the request behind the first.
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1))
      ++answers;
    EXPECT_EQ(answers, 1u) << c.name << "\n" << got;
    // The connection has to close, because nobody can tell where the next request would begin.
    EXPECT_TRUE(closed) << c.name;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;  // the body deadline is 10 s
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name;
    const std::string body = got.substr(head_end + 4);
    if (c.status == 200) {
      EXPECT_THAT(body, StartsWith(c.begins)) << c.name;
      continue;
    }
    // The client is told of the close in the head, not just cut off.
    EXPECT_THAT(got.substr(0, head_end), HasSubstr("\r\nConnection: close")) << c.name;
    if (c.begins.empty()) continue;  // the library's own refusal
    const json object = json::parse(body, nullptr, false);
    ASSERT_TRUE(object.is_object()) << c.name << ": " << body;
    EXPECT_EQ(object["error"]["type"], "invalid_request_error") << body;
    EXPECT_THAT(object["error"]["message"].get<std::string>(), StartsWith(c.begins)) << body;
  }
  // Routes whose refusals are plain text refuse the same way, and the server serves on.
  testkit::RawConnection rpc_conn(port_);
  // The declared 24 is the true length of the body and the 3 is not; the refusal comes from there
  // being two.
  ASSERT_TRUE(rpc_conn.send(post("/rpc", "Content-Length: 24\r\nContent-Length: 3\r\n", ping)));
  const auto [got, closed] = rpc_conn.receive(std::chrono::seconds(8));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 400 "));
  // The plain text names both values, and nothing follows it.
  EXPECT_THAT(got, EndsWith("\r\n\r\nContent-Length given twice, as 24 and 3\n"));
  EXPECT_TRUE(closed);
  expect_alive();
}
}  // namespace
}  // namespace vesk::serve
