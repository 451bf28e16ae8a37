// The real server program serving a tiny Qwen 3.5 vision-language checkpoint: curl and the
// official OpenAI client send a user message with text and an image (PNG, then JPEG, then GIF)
// as a data URI. The route's prompt holds the start marker, one pad per vision token and the
// end marker; the tower's rows are spliced (no mismatch line); the greedy completion equals the
// float64 reference forward fed the torch tower's rows computed on the same decoded pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "win-tarvo-server/api/chat_template.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/chat/vision_messages.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/media/vision_registry.h"
#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon::arch_peer {
namespace {

// Passed to the generator as --vocab. Token ids index this many rows, so it has to stay above the
// marker ids below, the highest of which is 151655.
constexpr int kVocab = 151936;
// Used both as the request's max_tokens and as the reference's token count. The two texts are
// compared whole, so both sides must generate the same number.
constexpr int kTokens = 8;
constexpr int32_t kPad = 151655;
constexpr int32_t kStart = 151652;
constexpr int32_t kEnd = 151653;
// Names the checkpoint directory and also the model in the request body, so the two stay in step.
constexpr const char* kName = "tiny-qwen35-vl";

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/testdata"; }

// The result goes unquoted into a shell command as one argument, hence commas without spaces: {5,
// 6, 7} gives 5,6,7.
std::string joined(const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// Packs three bytes into 24 bits and emits four 6-bit digits, writing '=' for each byte the last
// group lacks. The single byte 'M' (77) gives digits 19 and 16, so "TQ==". Empty input gives an
// empty string.
std::string base64(const std::string& data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Read as unsigned: where char is signed, a byte of 0x80 or more would sign-extend and overwrite
  // the neighbouring bytes' bits in v.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < data.size()) v |= p[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < data.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? abc[v & 63] : '=';
  }
  return out;
}

// Decodes one id per step, carrying pending between steps, because a character's bytes can be
// spread over several tokens. If the token limit leaves a character unfinished, what is still
// pending becomes a single U+FFFD.
std::string served_text(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
  std::string pending, out;
  for (int32_t id : ids) out += utf8_stream_feed(pending, tokenizer.decode({id}));
  if (!pending.empty()) out += "\xEF\xBF\xBD";
  return out;
}

// The checkpoint, the images and the in-process state are built once and shared by the tests
// through static members; each test starts its own server process with its own home directory.
// Suite setup only records why it could not finish, and SetUp turns that record into a skip or a
// failure for each test.
class Qwen35VisionServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a pipe or socket whose reader has gone would otherwise kill the whole test
    // process; with the signal ignored, the write returns an error.
    std::signal(SIGPIPE, SIG_IGN);
    skip_ = missing_peer({"tokenizer-qwen3"});
    // Each check runs only while skip_ is empty, so the first missing tool is the one reported.
    // This is the same interpreter that later runs the generator and the reference.
    if (skip_.empty() && std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") != 0) {
      skip_ = "python3 with torch not found (the reference needs it)";
    }
    if (skip_.empty() && std::system("convert -version >/dev/null 2>&1") != 0) {
      skip_ = "ImageMagick's convert not found (the test images need it)";
    }
    // Leaves root_ and state_ null. SetUp skips before looking at state_, and the resets in
    // teardown accept null pointers.
    if (!skip_.empty()) return;
    install_arch_registry_lookup();
    root_ = std::make_unique<testkit::TempDir>("qwen35-vl-server");
    model_ = root_->path() / kName;
    const std::string cmd =
        "/usr/bin/python3 '" + (testdata() / "make_qwen35_checkpoint.py").string() + "' vl_f32 '" +
        model_.string() + "' --vocab " + std::to_string(kVocab) + " --no-expected";
    // A failed ASSERT returns from this function only. state_ then stays null, which SetUp checks
    // before a test body can dereference it.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string dir = root_->path().string();
    // 60 x 90 resizes to 56 x 84: 2 x 3 merged cells, six pads.
    const std::string images = "cd '" + dir +
                               "' && convert -size 60x90 gradient:gold-navy PNG24:img.png && "
                               "convert -size 60x90 gradient:crimson-white -quality 92 img.jpg && "
                               "convert -size 60x90 gradient:teal-pink img.gif";
    ASSERT_EQ(std::system(images.c_str()), 0) << images;
    // The exception text is kept so that SetUp can report a checkpoint that does not load as a
    // test failure with its cause.
    try {
      state_ = std::make_unique<ServerState>(load_model_state(model_.string()));
    } catch (const std::exception& e) {
      load_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // The loaded state is released before the temporary directory its checkpoint was read from.
    state_.reset();
    root_.reset();
  }
  // A missing tool skips the test, but a missing server binary or an unloadable checkpoint fails
  // it. The skip must come first, since state_ is also null in that case.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    ASSERT_TRUE(state_ != nullptr) << "the checkpoint does not load: " << load_error_;
  }

  static inline std::string skip_, load_error_;
  static inline std::unique_ptr<testkit::TempDir> root_;
  static inline std::unique_ptr<ServerState> state_;
  static inline fs::path model_;
};

// For each image format the test rebuilds the prompt in-process, hands its ids and the
// preprocessed pixels to the Python reference, and then requires the server's reply to match the
// reference's text. The in-process state_ only predicts; the answers under test come from the
// separate server process.
TEST_F(Qwen35VisionServer, ChatWithAnImageAnswersAsTheReferenceFedTheTowerRows) {
  ASSERT_EQ(state_->config.vision_model_type, "qwen2_5_vl");
  const VisionSpec spec = effective_vision_spec(state_->config);
  EXPECT_FLOAT_EQ(spec.image_mean[1], 0.45f);  // from the preprocessor file
  const int rows = renderable_vocab();
  ASSERT_GT(rows, 0);
  const fs::path h = root_->path() / "home";
  fs::create_directories(h);
  ServerProcess server(model_, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();

  struct Case {
    const char* file;
    const char* media;
  };
  for (const Case& c : {Case{"img.png", "image/png"}, Case{"img.jpg", "image/jpeg"},
                        Case{"img.gif", "image/gif"}}) {
    SCOPED_TRACE(c.file);
    const std::string url = std::string("data:") + c.media + ";base64," +
                            base64(testkit::read_file(root_->path() / c.file));
    Json body = chat_body(kName);
    body["max_tokens"] = kTokens;
    // The brace depth matters: a list whose items are all pairs starting with a string becomes a
    // JSON object, any other list an array. This builds an array of one message whose content is
    // an array of two parts.
    body["messages"] = {{{"role", "user"},
                         {"content",
                          {{{"type", "text"}, {"text", "What is in the picture?"}},
                           {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}};

    // The prompt the route prefills: the messages expanded as the route expands them.
    std::vector<ProcessedImage> images;
    std::vector<int32_t> counts;
    // The body is dumped and parsed again because the server code works on its own JSON type. The
    // call also fills images and counts, one entry per image.
    const json::Value expanded =
        deep_copy_and_expand(quon::json::parse(body["messages"].dump()), spec, images, counts);
    ASSERT_EQ(images.size(), 1u);
    // One pad stands for a 28 x 28 pixel cell, so 84 x 56 pixels give 3 x 2 = 6.
    ASSERT_EQ(counts, (std::vector<int32_t>{6}));
    // Only the tools and the tool policy are taken from this parsed request; the messages come
    // from expanded, which already holds the pads.
    const ChatRequest request = parse_chat_request(quon::json::parse(body.dump()),
                                                   state_->generation_prompt, state_->chat_format);
    const GeneratePolicyParams& policy = request.generate.policy;
    const std::vector<int32_t> ids = state_->tokenizer.encode(
        apply_chat_template(expanded, request.tools, state_->generation_prompt, policy.tool_choice,
                            policy.tool_name, state_->chat_format));
    auto start = std::find(ids.begin(), ids.end(), kStart);
    ASSERT_NE(start, ids.end());
    // Start marker, six pads and end marker take eight ids. This bound must hold before the range
    // and start[7] are read below.
    ASSERT_LE(start + 8, ids.end());
    EXPECT_EQ(std::vector<int32_t>(start + 1, start + 7), std::vector<int32_t>(6, kPad));
    EXPECT_EQ(start[7], kEnd);
    // Together with the range check above, this rules out pads anywhere else in the prompt.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kPad), 6);

    // The reference on the same pixels.
    const mx::array& px = images[0].pixels;
    ASSERT_EQ(px.shape(), (mx::Shape{1, 1, 84, 56, 3}));
    // MLX arrays are lazy and may be strided views. The raw bytes are written out in order below,
    // so the data must be made contiguous and evaluated before its pointer is read.
    mx::array flat = mx::contiguous(px);
    mx::eval(flat);
    const fs::path pixels = root_->path() / "pixels.f32";
    // Raw 32-bit floats without a header: 84 x 56 x 3 = 14112 values, 56448 bytes. The shape
    // therefore travels separately, as the command's 1,1,84,56,3 argument.
    testkit::write_file(pixels, std::string(reinterpret_cast<const char*>(flat.data<float>()),
                                            flat.size() * sizeof(float)));
    const fs::path ref_out = root_->path() / "ref.json";
    const std::string cmd = "/usr/bin/python3 '" +
                            (testdata() / "qwen35_vision_reference.py").string() + "' '" +
                            model_.string() + "' '" + pixels.string() + "' 1,1,84,56,3 " +
                            joined(ids) + " " + std::to_string(kPad) + " " + std::to_string(rows) +
                            " " + std::to_string(kTokens) + " > '" + ref_out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Json ref = Json::parse(testkit::read_file(ref_out));
    EXPECT_EQ(ref["rows"].get<int>(), 6);
    const std::vector<int32_t> tokens = ref["tokens"].get<std::vector<int32_t>>();
    // An end token among the reference's choices would make the server stop early, and its shorter
    // text could not be compared with want.
    for (int32_t id : tokens) ASSERT_FALSE(state_->tokenizer.is_end(id)) << "it would stop";
    // With a smaller margin, rounding differences between the float64 reference and the server's
    // arithmetic could flip a greedy choice without either being wrong.
    EXPECT_GT(ref["margin"].get<double>(), 1e-4) << "the reference's choices are too close";
    const std::string want = served_text(state_->tokenizer, tokens);

    // The log keeps growing across the three formats, and each expects the same vision line.
    // Cutting at this offset keeps an earlier image's line from satisfying a later check.
    const size_t before = server.log().size();
    const fs::path req = root_->path() / "curl.json";
    testkit::write_file(req, body.dump());
    const std::string out =
        run("curl -sS --max-time 300 -H 'Content-Type: application/json' -d @'" + req.string() +
            "' " + server.base() + "/v1/chat/completions");
    // With exceptions off, text that is not JSON yields a discarded value, so the next assertion
    // fails and prints the raw output.
    const Json reply = Json::parse(out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << out;
    ASSERT_TRUE(reply.contains("choices")) << out;
    EXPECT_EQ(reply["choices"][0]["message"]["content"].get<std::string>(), want);
    // Ties the server's real prompt to the one rebuilt above: a different expansion or template
    // would usually change the length.
    EXPECT_EQ(reply["usage"]["prompt_tokens"].get<size_t>(), ids.size());
    const std::string log = server.log().substr(before);
    EXPECT_NE(log.find("[mlx-tarvo] vision: image 0 pixels ndim=5 [1,1,84,56,3] pads=6"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("vision mismatch"), std::string::npos) << log;

    const Json client = openai_completion(server, body, root_->path());
    EXPECT_EQ(client["whole"].get<std::string>(), want);
    EXPECT_EQ(client["streamed"].get<std::string>(), want);
  }
}

// Ordinary photos fit the checkpoint's 8 x 8 position table (a 640 x 480 photo and a
// 4000 x 3000 JPEG resize to 112 x 84 pixels: 8 x 6 patches); images the server cannot read,
// and images for a model without them, are the client's error: 400 with the error object,
// which the client's default retries send once.
TEST_F(Qwen35VisionServer, PhotosFitThePositionTableAndBadImagesAreTheClientsError) {
  const std::string dir = root_->path().string();
  // The cut files keep the start of a real image, so the format is still recognised and the
  // decoder is what fails. That separates them from the corrupt case, which has no image signature
  // at all.
  const std::string make = "cd '" + dir +
                           "' && convert -size 640x480 plasma:fractal -seed 3 PNG24:photo.png && "
                           "convert -size 4000x3000 gradient:olive-salmon -quality 90 big.jpg && "
                           "head -c 3000 photo.png > cut.png && "
                           "convert photo.png -quality 90 photo.jpg && "
                           "head -c $(( $(stat -c %s photo.jpg) / 2 )) photo.jpg > cut.jpg";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const fs::path h = root_->path() / "home-photos";
  fs::create_directories(h);
  ServerProcess server(model_, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  // The plain text message comes first so that the image sits at messages[1].content[0], the
  // position the refusals must name; an index fixed at zero would be caught. The image argument is
  // any JSON value, which lets a case send a bare string.
  auto request = [&](const Json& image) {
    Json body = chat_body(kName);
    body["max_tokens"] = 2;
    body["messages"] = {{{"role", "user"}, {"content", "Hello"}},
                        {{"role", "user"},
                         {"content",
                          {{{"type", "image_url"}, {"image_url", image}},
                           {{"type", "text"}, {"text", "What is in it?"}}}}}};
    return body;
  };
  auto file_url = [&](const char* file, const char* media) {
    return std::string("data:") + media + ";base64," +
           base64(testkit::read_file(root_->path() / file));
  };
  // Replacement starts at the comma, so the slash in the media type survives and only the payload
  // changes. The URL must contain a comma.
  auto url_safe = [](std::string url) {
    std::replace(url.begin() + static_cast<std::ptrdiff_t>(url.find(',')), url.end(), '+', '-');
    std::replace(url.begin() + static_cast<std::ptrdiff_t>(url.find(',')), url.end(), '/', '_');
    return url;
  };
  // curl appends a space and the three-digit status after the body, so the last four characters
  // are the status and the rest is the reply.
  auto curl = [&](const Json& body) {
    const fs::path req = root_->path() / "photo-curl.json";
    testkit::write_file(req, body.dump());
    return run(
        "curl -sS --max-time 300 -o - -w ' %{http_code}' -H 'Content-Type: "
        "application/json' -d @'" +
        req.string() + "' " + server.base() + "/v1/chat/completions");
  };
  for (const char* file : {"photo.png", "big.jpg"}) {
    SCOPED_TRACE(file);
    const Json body =
        request({{"url", file_url(file, file[0] == 'p' ? "image/png" : "image/jpeg")}});
    const std::string out = curl(body);
    ASSERT_EQ(out.substr(out.size() - 4), " 200") << out;
    const Json client = openai_completion(server, body, root_->path());
    EXPECT_TRUE(client["whole"].is_string()) << client.dump();
  }
  // 84 x 112 pixels make 3 x 4 cells of 28 pixels, hence 12 pads. The whole log may be searched
  // because this server has served only this test.
  EXPECT_NE(server.log().find("pixels ndim=5 [1,1,84,112,3] pads=12"), std::string::npos)
      << server.log();
  EXPECT_EQ(server.log().find("vision mismatch"), std::string::npos) << server.log();

  // The image value is placed under image_url as it stands; reason is the error message without
  // its position prefix.
  struct Case {
    const char* name;
    Json image;
    std::string reason;
  };
  // Each entry breaks a different stage. The 600 repeated bytes are valid base64 but no image, the
  // url-safe entry spoils only the encoding of a good photo, and the last gives a good data URL in
  // the wrong JSON shape.
  const std::vector<Case> cases = {
      {"corrupt",
       {{"url", "data:image/png;base64," + base64(std::string(600, '\x5a'))}},
       "not a PNG, JPEG, GIF or WebP image"},
      {"truncated",
       {{"url", file_url("cut.png", "image/png")}},
       "the image data is damaged or truncated"},
      {"truncated jpeg",
       {{"url", file_url("cut.jpg", "image/jpeg")}},
       "the image data is damaged or truncated"},
      {"url-safe base64",
       {{"url", url_safe(file_url("photo.png", "image/png"))}},
       "the data: URL's base64 is not valid (\"-\" and \"_\" are URL-safe base64, not "
       "standard base64)"},
      {"http", {{"url", "http://127.0.0.1:9/cat.png"}}, "only data: URLs are accepted"},
      {"empty", {{"url", ""}}, "the image URL is empty; only data: URLs are accepted"},
      {"string", file_url("photo.png", "image/png"),
       "image_url must be an object with a \"url\" member"},
  };
  const fs::path script =
      testkit::source_dir() / "win-tarvo-server/arch/testdata/openai_refusal.mjs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = request(c.image);
    const std::string out = curl(body);
    // Guards the substr calls below: with fewer than four characters, size() - 4 would wrap around
    // and substr would throw.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(out.size() - 4), " 400") << out;
    const Json reply = Json::parse(out.substr(0, out.size() - 4), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << out;
    EXPECT_EQ(reply["error"]["message"], "messages[1].content[0]: " + c.reason) << out;
    EXPECT_EQ(reply["error"]["type"], "invalid_request_error") << out;
    EXPECT_EQ(reply["error"]["param"], "messages[1].content[0]") << out;
    const fs::path req = root_->path() / "refusal.json";
    testkit::write_file(req, body.dump());
    // The script sends the same body through the official client and prints what the client saw as
    // JSON, so the checks below cover the error as a caller receives it, including how often it
    // was sent.
    const Json client =
        Json::parse(run("node '" + script.string() + "' '" + openai_module().string() + "' '" +
                        server.base() + "/v1' '" + req.string() + "'"));
    EXPECT_EQ(client["status"], 400) << client.dump();
    EXPECT_EQ(client["sends"], 1) << client.dump();
    EXPECT_EQ(client["error"]["param"], "messages[1].content[0]") << client.dump();
  }
}

}  // namespace
}  // namespace quon::arch_peer
