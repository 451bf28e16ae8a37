// The transcription route of the real server program: curl -F and the official OpenAI client
// upload a spoken WAV while the language model is still loading (its configuration is a FIFO
// that nobody writes) and get the torch transcription's text; failures answer their bodies and
// leave no temporary file; without QETA_STT the path does not exist.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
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
