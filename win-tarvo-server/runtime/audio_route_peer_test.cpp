// The transcription route of the real server program: curl -F and the official OpenAI client
// upload a spoken WAV while the language model is still loading (its configuration is a FIFO
// that nobody writes) and get the torch transcription's text; failures answer their bodies and
// leave no temporary file; a client that leaves stops its transcription, one that only shuts
// its sending side does not; without QETA_STT the path does not exist.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/child.h"
#include "testkit/ports.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/media/audio/testdata/speech_fixture.h"

extern char** environ;

namespace quon {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

fs::path binary() { return fs::path(QETA_BINARY_DIR) / "win-tarvo-server"; }

// Runs a shell command and returns its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Server {
 public:
  // stt_model: QETA_STT_MODEL when the route is on; empty for the generated speech model.
  // extra: more environment entries ("NAME=value").
  Server(const fs::path& home, bool stt, const std::string& stt_model = {},
         const std::vector<std::string>& extra = {})
      : home_(home), port_(testkit::free_port()) {
    fs::create_directories(home / "lm");
    fs::create_directories(home / "tmp");
    ::mkfifo((home / "lm" / "config.json").c_str(), 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("QETA_STT", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 &&
          entry.rfind("HOME=", 0) != 0) {
        env.push_back(entry);
      }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    env.push_back("HOME=" + home.string());
    env.push_back("TMPDIR=" + (home / "tmp").string());
    if (stt) {
      env.push_back("QETA_STT=");
      env.push_back("QETA_STT_MODEL=" +
                    (stt_model.empty() ? speech_test::model_file().string() : stt_model));
    }
    pid_ = testkit::spawn_logged(
        {binary().string(), "--model", (home / "lm").string(), "--port", std::to_string(port_)},
        std::move(env), home);
    for (int i = 0; i < 600 && health().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string health() const { return capture("curl -s " + url() + "/health"); }
  // "<status> <body>" of a curl call with the given arguments.
  std::string post(const std::string& args) const {
    return capture("curl -s -o - -w ' %{http_code}' " + args + " " + url() +
                   "/v1/audio/transcriptions");
  }
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home_ / "tmp")) {
      if (e.path().filename().string().rfind("qeta-stt-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
  std::string log() const {
    return testkit::read_file(home_ / "out") + testkit::read_file(home_ / "err");
  }

 private:
  fs::path home_;
  int port_;
  pid_t pid_ = -1;
};

std::string expected_text() {
  return Json::parse(testkit::read_file(speech_test::fixture_dir() / "ref.json"))["text"];
}

TEST(AudioRoute, CurlAndTheOpenAIClientGetTheTranscriptWhileTheModelLoads) {
  REQUIRE_SPEECH_FIXTURES();
  const fs::path openai = testkit::source_dir() / "tests/ref/node_modules/openai";
  if (!fs::exists(openai) || std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node with the openai package not found (tests/ref)";
  }
  testkit::TempDir home("stt-route");
  Server server(home.path(), true);
  ASSERT_NE(server.health(), "") << server.log();
  EXPECT_NE(server.health().find("\"loading\""), std::string::npos) << server.health();
  const std::string wav = (speech_test::fixture_dir() / "short_16k.wav").string();
  const std::string want = "{\"text\":\"" + expected_text() + "\"} 200";

  // Two uploads at once; the first loads the speech model.
  auto upload = [&] { return server.post("-F 'file=@" + wav + "'"); };
  std::future<std::string> a = std::async(std::launch::async, upload);
  std::future<std::string> b = std::async(std::launch::async, upload);
  EXPECT_EQ(a.get(), want) << server.log();
  EXPECT_EQ(b.get(), want);

  const std::string script =
      "const OpenAI = require(process.argv[1]); const fs = require('fs');"
      "const c = new (OpenAI.default || OpenAI)({baseURL: process.argv[2] + '/v1', apiKey: 'x'});"
      "c.audio.transcriptions.create({file: fs.createReadStream(process.argv[3]), model: 'm'})"
      ".then(r => console.log(JSON.stringify(r)), e => { console.error(e); process.exit(1); });";
  const std::string out = capture("node -e \"" + script + "\" '" + openai.string() + "' '" +
                                  server.url() + "' '" + wav + "'");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(Json::parse(out)["text"], expected_text());

  // Faults of the upload are the sender's, told in its terms (never the server's temporary
  // file).
  const fs::path text = home.path() / "notes.wav";
  testkit::write_file(text, "this is not audio");
  const fs::path clip = home.path() / "clip.wav";
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 '" + clip.string() + "' trim 0 0.01").c_str()),
            0);
  EXPECT_EQ(server.post("-F 'file=@" + text.string() + "'"),
            "{\"error\":{\"message\":\"the upload is not audio ffmpeg can decode\",\"type\":"
            "\"invalid_request_error\"}} 400");
  EXPECT_EQ(server.post("-F 'file=@" + clip.string() + "'"),
            "{\"error\":{\"message\":\"audio too short: 10 ms, the shortest transcribed is 20 "
            "ms\",\"type\":\"invalid_request_error\"}} 400");
  EXPECT_TRUE(server.temp_files().empty());

  const std::string missing = "{\"error\":\"missing 'file' field\"} 400";
  EXPECT_EQ(server.post("-F 'model=x'"), missing);
  EXPECT_EQ(server.post("-H 'Content-Type: application/json' -d '{\"file\":\"x\"}'"), missing);
  // A form whose parts are not framed, or whose file part is cut before its closing boundary.
  const std::string unread = "{\"error\":\"the upload could not be read\"} 400";
  const std::string form = "-H 'Content-Type: multipart/form-data; boundary=zz' --data-binary ";
  EXPECT_EQ(server.post(form + "'not a form'"), unread);
  const fs::path cut = home.path() / "cut.form";
  testkit::write_file(
      cut,
      "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
      "\r\nRIFF");
  EXPECT_EQ(server.post(form + "'@" + cut.string() + "'"), unread);
  EXPECT_TRUE(server.temp_files().empty());
  EXPECT_NE(server.health().find("\"loading\""), std::string::npos) << server.health();
}

// A speech model that cannot load is told at start-up, naming the missing file and the
// setting that points at one, and is the answer (the server's failure) to every upload.
TEST(AudioRoute, AMissingModelFileIsToldAtStartUp) {
  REQUIRE_SPEECH_FIXTURES();
  testkit::TempDir home("stt-route-vocab");
  const fs::path weights = home.path() / "speech" / "model.safetensors";
  fs::create_directories(weights.parent_path());
  tensor::save_safetensors(weights.string(), {{"joint.enc.bias", tensor::ones({2})}});
  const std::string how =
      "; set QETA_STT_MODEL to a speech model's .safetensors file, with its token pieces in "
      "vocab.txt beside it";
  struct Case {
    std::string model, problem;
  };
  const std::vector<Case> cases = {
      {weights.string(), "speech model vocabulary file not found: " +
                             (weights.parent_path() / "vocab.txt").string() + how},
      {(home.path() / "none.safetensors").string(),
       "speech model file not found: " + (home.path() / "none.safetensors").string() +
           " (QETA_STT_MODEL)" + how},
  };
  const std::string wav = (speech_test::fixture_dir() / "short_16k.wav").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Server server(home.path(), true, c.model);
    ASSERT_NE(server.health(), "") << server.log();
    EXPECT_NE(server.log().find("[mlx-tarvo] speech: " + c.problem + "\n"), std::string::npos)
        << server.log();
    const std::string want = "{\"error\":\"" + c.problem + "\"} 500";
    EXPECT_EQ(server.post("-F 'file=@" + wav + "'"), want);
    EXPECT_EQ(server.post("-F 'file=@" + wav + "'"), want);
    EXPECT_TRUE(server.temp_files().empty());
  }
}

// Past the duration bound the upload is refused with 413, reading no more of it than the bound.
TEST(AudioRoute, ARecordingPastTheBoundIs413) {
  REQUIRE_SPEECH_FIXTURES();
  testkit::TempDir home("stt-route-bound");
  Server server(home.path(), true, {}, {"QETA_STT_MAX_SECONDS=1"});
  ASSERT_NE(server.health(), "") << server.log();
  const fs::path two = home.path() / "two.wav";
  ASSERT_EQ(
      std::system(("sox -n -r 16000 -c 1 -b 16 '" + two.string() + "' synth 2 sine 300").c_str()),
      0);
  EXPECT_EQ(server.post("-F 'file=@" + two.string() + "'"),
            "{\"error\":{\"message\":\"the recording is longer than the server transcribes (at "
            "most 1 s)\",\"type\":\"invalid_request_error\"}} 413");
  EXPECT_TRUE(server.temp_files().empty());
}

// User and system CPU seconds the process has used.
double cpu_seconds(pid_t pid) {
  const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command's closing parenthesis: state is the third, utime the 14th.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A client that gives up on a long transcription leaves no work behind: the server sees the
// closed connection before its next piece of array work and runs no more of it (the log says
// so and the process's CPU time stands still), and the next upload takes the time it takes
// alone. The client is the official OpenAI client with a 2 s timeout (curl's --max-time where
// node or the package is missing).
TEST(AudioRoute, AClientThatLeavesEndsItsTranscription) {
  REQUIRE_SPEECH_FIXTURES();
  testkit::TempDir home("stt-route-leave");
  Server server(home.path(), true);
  ASSERT_NE(server.health(), "") << server.log();
  const std::string wav = (speech_test::fixture_dir() / "short_16k.wav").string();
  const fs::path long_wav = home.path() / "long.wav";
  ASSERT_EQ(std::system(("sox '" + (speech_test::fixture_dir() / "spoken_16k.wav").string() +
                         "' '" + long_wav.string() + "' repeat 120 trim 0 300")
                            .c_str()),
            0);
  const std::string want = "{\"text\":\"" + expected_text() + "\"} 200";
  auto timed_upload = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server.post("-F 'file=@" + wav + "'"), want);
    return seconds_since(t0);
  };
  timed_upload();  // loads the speech model
  const double alone = timed_upload();

  const fs::path openai = testkit::source_dir() / "tests/ref/node_modules/openai";
  std::string leave = "curl -s -o /dev/null --max-time 2 -F 'file=@" + long_wav.string() + "' " +
                      server.url() + "/v1/audio/transcriptions; echo gone";
  if (fs::exists(openai) && std::system("node --version >/dev/null 2>&1") == 0) {
    leave =
        "node -e \""
        "const OpenAI = require(process.argv[1]); const fs = require('fs');"
        "const c = new (OpenAI.default || OpenAI)({baseURL: process.argv[2] + '/v1',"
        " apiKey: 'x', timeout: 2000, maxRetries: 0});"
        "c.audio.transcriptions.create({file: fs.createReadStream(process.argv[3]), model: 'm'})"
        ".then(r => console.log('answered'), e => console.log(e.constructor.name));\" '" +
        openai.string() + "' '" + server.url() + "' '" + long_wav.string() + "'";
  }
  const auto began = std::chrono::steady_clock::now();
  const std::string client = capture(leave);
  const auto left = std::chrono::steady_clock::now();
  EXPECT_EQ(client.find("answered"), std::string::npos) << client;
  const double client_seconds = std::chrono::duration<double>(left - began).count();
  EXPECT_LT(client_seconds, 10.0) << client;

  const std::string stopped = "[mlx-tarvo] speech: the client left; its transcription stopped";
  while (server.log().find(stopped) == std::string::npos && seconds_since(left) < 30.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double noticed = seconds_since(left);
  ASSERT_NE(server.log().find(stopped), std::string::npos) << server.log();
  EXPECT_LT(noticed, 1.0) << server.log();
  // Nothing runs any more: the process is idle.
  const double cpu0 = cpu_seconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_cpu = cpu_seconds(server.pid()) - cpu0;
  EXPECT_LT(idle_cpu, 0.2);
  const double after = timed_upload();
  EXPECT_LT(after, 2 * alone + 0.5);
  std::printf(
      "client left after %.2f s; noticed %.2f s later; CPU in the next second %.2f s; "
      "a short upload alone %.2f s, after %.2f s\n",
      client_seconds, noticed, idle_cpu, alone, after);
  EXPECT_TRUE(server.temp_files().empty());
}

// A client that has sent its whole upload and shut its sending side has not gone: its
// transcription runs to its end (the server closes the connection only then), with at most
// interim "100 Continue" answers before the final one. Whether the listener writes that final
// answer to a half-closed connection is the listener's matter; when it does, it is the text.
TEST(AudioRoute, AHalfClosedClientHasNotGone) {
  REQUIRE_SPEECH_FIXTURES();
  testkit::TempDir home("stt-route-half");
  Server server(home.path(), true);
  ASSERT_NE(server.health(), "") << server.log();
  const std::string audio = testkit::read_file(speech_test::fixture_dir() / "short_16k.wav");
  const std::string boundary = "qetaboundary7f3a";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                           audio + "\r\n--" + boundary + "--\r\n";
  const std::string request =
      "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "multipart/form-data; boundary=" +
      boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string_view rest(reply);
  while (rest.starts_with(kInterim)) rest.remove_prefix(kInterim.size());
  if (!rest.empty()) {
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_NE(rest.find("{\"text\":\"" + expected_text() + "\"}"), std::string::npos) << reply;
  }
  EXPECT_EQ(server.log().find("the client left"), std::string::npos) << server.log();
  EXPECT_TRUE(server.temp_files().empty());
}

TEST(AudioRoute, AbsentWithoutTheSwitch) {
  REQUIRE_SPEECH_FIXTURES();
  testkit::TempDir home("stt-route-off");
  Server server(home.path(), false);
  ASSERT_NE(server.health(), "") << server.log();
  const std::string reply =
      server.post("-F 'file=@" + (speech_test::fixture_dir() / "short_16k.wav").string() + "'");
  EXPECT_EQ(reply.substr(reply.size() - 3), "404");
}

}  // namespace
}  // namespace quon
