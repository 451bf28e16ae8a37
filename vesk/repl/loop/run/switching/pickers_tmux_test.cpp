// The pickers as a user meets them: vesk runs in a private tmux server with a catalogue of
// provider files and one model folder in the sandboxed HOME; keys go in through tmux, and the
// files the pickers write are read back by Python's own TOML reader.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A folder the catalogue reads as one MLX model.
void make_model(const fs::path& dir) {
  fs::create_directories(dir);
  testkit::write_file(dir / "config.json", "{}");
  testkit::write_file(dir / "model.safetensors", "");
}

class PickersTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    const fs::path v = home_.path() / ".vesk";
    testkit::write_file(v / "models" / "anthropic.toml",
                        "provider_name = \"Anthropic\"\nfactory_id = \"anthropic\"\n"
                        "key_vars = [\"ANTHROPIC_API_KEY\"]\nmodels = [[\"Claude M\", \"m\"]]\n");
    testkit::write_file(v / "models" / "openai.toml",
                        "provider_name = \"OpenAI\"\nfactory_id = \"openai\"\n"
                        "key_vars = [\"OPENAI_API_KEY\"]\n"
                        "models = [[\"GPT Four\", \"gpt-4o\"], [\"O3 Mini\", \"o3-mini\"]]\n");
    testkit::write_file(v / "models" / "groq.toml",
                        "provider_name = \"Groq\"\nfactory_id = \"groq\"\n"
                        "key_vars = [\"GROQ_API_KEY\"]\nmodels = [[\"Llama G\", \"llama-g\"]]\n");
    make_model(home_.path() / "weights" / "tiny-mlx");
    make_model(home_.path() / "more" / "other-mlx");
    testkit::write_file(v / "model-roots.toml", "[[roots]]\npath = \"" +
                                                    (home_.path() / "weights").string() +
                                                    "\"\nlabel = \"weights\"\ndepth = 2\n");
    testkit::write_file(v / "favorites.json", "[\"o3-mini\"]\n");
    // A slower redraw tick keeps a toast (60 ticks) on the screen for six seconds.
    testkit::write_file(v / "tui.toml", "[tui]\nstatus_refresh_ms = 100\n");
    testkit::write_file(v / "config.toml", "# mine\n[provider]\ndefault = \"anthropic\"\n");
    testkit::write_file(
        v / "providers" / "anthropic.env",
        "ANTHROPIC_API_KEY=test-key\nANTHROPIC_BASE_URL=" + detect_.url("/v1") + "\n");
    testkit::write_file(v / "providers" / "openai.env", "# no key yet\n");
    work_ = home_.path() / "work";
    testkit::write_file(work_ / ".vesk" / "config.toml", "# project\n");
    for (const char* id : {"anthropic", "openai", "groq"})
      testkit::write_file(
          work_ / "src" / "provider" / "configs" / (std::string(id) + ".yaml"),
          std::string("id: ") + id + "\ndisplay_name: " + id + " cloud\ntransport: http\n");
    server_.emplace(home_.path(), "vesk-pick");
    ASSERT_TRUE(server_->start("PS1='$ ' /bin/sh", 160, 40));
    ASSERT_TRUE(eventually([&] { return has(screen(), "$"); }));
  }
  void TearDown() override { server_.reset(); }

  std::string run(const std::string& args) { return server_->run(args); }
  void keys(const std::string& args) { run("send-keys -t t " + args); }
  void literal(const std::string& text) { keys("-l " + testkit::shell_quote(text)); }
  std::string screen() { return run("capture-pane -p -t t"); }
  bool shows(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return has(screen(), text); }, limit);
  }
  bool gone(const std::string& text) {
    return eventually([&] { return !has(screen(), text); }, 20s);
  }
  // The screen row holding `text` carries the selection's background.
  bool selected(const std::string& text) {
    return eventually([&] {
      std::istringstream in(run("capture-pane -e -p -t t"));
      for (std::string l; std::getline(in, l);) {
        if (has(l, text)) return has(l, "48;2;50;100;180");
      }
      return false;
    });
  }
  std::string toml(const std::string& name) {
    return testkit::tomllib_json(home_.path() / ".vesk" / name);
  }
  // Types a line into the composer, waits until it shows there, then sends Enter on its own
  // (keys arriving together with Enter read as a paste).
  bool submit(const std::string& text) {
    literal(text);
    const std::string shown = text.substr(0, text.find_last_not_of(' ') + 1);
    if (!eventually([&] { return has(screen(), "▎ " + shown); })) return false;
    std::this_thread::sleep_for(120ms);
    keys("Enter");
    return true;
  }
  bool open_picker() { return submit("/model") && shows("Select model"); }
  // The screen row below the one holding `text`.
  std::string row_after(const std::string& text) {
    std::istringstream in(screen());
    for (std::string l; std::getline(in, l);) {
      if (has(l, text)) return std::getline(in, l) ? l : std::string();
    }
    return {};
  }
  // Typed into the picker's search line.
  bool type(const std::string& text) {
    literal(text);
    return eventually([&] { return has(screen(), "│" + text + "█"); });
  }

  testkit::TempHome home_;
  fs::path work_;
  testkit::ScriptedPeer peer_;
  // The OpenAI-style endpoint that the model detection tests against: 401 unless told.
  testkit::ScriptedPeer detect_{testkit::Reply::whole(401, R"({"error":"bad key"})")};
  std::optional<testkit::TmuxServer> server_;
};

TEST_F(PickersTmux, ModelPickerFavouritesFoldersAndSwitching) {
  // The catalogue asks the local servers' fixed ports; none of another test's fakes may answer.
  testkit::LocalServerPortsLock lock;
  testkit::RefusedPort mlx;
  literal("cd " + testkit::shell_quote(work_.string()) +
          " && env ANTHROPIC_BASE_URL=" + peer_.url("") + " VESK_MLX_PORT=" + mlx.str() + " " +
          testkit::shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
          " -p anthropic -m m 2>" + testkit::shell_quote((home_.path() / "err.txt").string()));
  keys("Enter");
  ASSERT_TRUE(shows("/help for commands")) << screen();
  const std::string global = testkit::read_file(home_.path() / ".vesk" / "config.toml");
  const std::string project = testkit::read_file(work_ / ".vesk" / "config.toml");

  // Opening converts the legacy favourites once; the running model carries the tick.
  ASSERT_TRUE(open_picker()) << screen();
  EXPECT_TRUE(shows("★ Favorites")) << screen();
  EXPECT_TRUE(shows("✓ Claude M")) << screen();
  EXPECT_EQ(toml("favorites.toml"), R"({"favorites": ["o3-mini"]})");
  EXPECT_TRUE(selected("★ Favorites")) << screen();
  keys("Up");
  EXPECT_TRUE(selected("+ Add model folder…")) << screen();

  // Typing filters and puts the cursor back on the first row.
  ASSERT_TRUE(type("gpt")) << screen();
  EXPECT_TRUE(gone("Claude M")) << screen();
  EXPECT_TRUE(selected("▼ OpenAI")) << screen();
  keys("Down");
  EXPECT_TRUE(selected("GPT Four")) << screen();
  keys("f");
  ASSERT_TRUE(
      eventually([&] { return toml("favorites.toml") != R"({"favorites": ["o3-mini"]})"; }));
  EXPECT_EQ(toml("favorites.toml"), R"({"favorites": ["gpt-4o", "o3-mini"]})");
  EXPECT_EQ(testkit::read_file(home_.path() / ".vesk" / "favorites.toml"),
            "favorites = [\n    \"gpt-4o\",\n    \"o3-mini\",\n]\n");
  // From now on the TOML file alone counts.
  testkit::write_file(home_.path() / ".vesk" / "favorites.json", "[\"m\"]\n");
  keys("BSpace");
  keys("BSpace");
  keys("BSpace");
  ASSERT_TRUE(shows("│Search")) << screen();

  // The folder modal adds a folder, refuses a missing one, mutes and removes.
  keys("a");
  ASSERT_TRUE(shows("Model search folders")) << screen();
  const std::string more = (home_.path() / "more").string();
  literal(more);
  ASSERT_TRUE(shows("│ " + more)) << screen();
  keys("Enter");
  // Claude M, Llama G, GPT Four, O3 Mini, the two folders' models and "Detect all models";
  // the new root is named by its label.
  EXPECT_TRUE(shows("Added \"more\" — 7 models")) << screen();
  EXPECT_EQ(toml("model-roots.toml"), R"({"roots": [{"path": ")" +
                                          (home_.path() / "weights").string() +
                                          R"(", "label": "weights", "depth": 2}, {"path": ")" +
                                          more + R"(", "label": "more", "depth": 2}]})");
  const std::string missing = (home_.path() / "nope").string();
  literal(missing);
  keys("Enter");
  EXPECT_TRUE(shows("Failed: not a folder: " + missing)) << screen();
  EXPECT_TRUE(shows("│ " + missing)) << screen();
  keys("-N " + std::to_string(missing.size()) + " BSpace");
  ASSERT_TRUE(shows("type or paste a path…")) << screen();
  keys("m");
  EXPECT_TRUE(shows("Muted — 6 models")) << screen();
  EXPECT_TRUE(shows("⦸ ~/more")) << screen();
  EXPECT_TRUE(has(toml("model-roots.toml"), R"("label": "more", "depth": 2, "enabled": false)"))
      << toml("model-roots.toml");
  keys("d");
  EXPECT_TRUE(shows("Delete " + more + "? Enter confirm · Esc cancel")) << screen();
  keys("Enter");
  EXPECT_TRUE(shows("Removed — 6 models")) << screen();
  EXPECT_FALSE(has(toml("model-roots.toml"), more)) << toml("model-roots.toml");
  keys("Escape");
  ASSERT_TRUE(gone("Model search folders")) << screen();

  // A model of another provider without a key is refused; nothing is saved.
  ASSERT_TRUE(type("gpt")) << screen();
  keys("Down");
  ASSERT_TRUE(selected("GPT Four")) << screen();
  keys("Enter");
  EXPECT_TRUE(shows("Cannot switch to OpenAI: OpenAI API key missing after loading env file"))
      << screen();
  EXPECT_EQ(testkit::read_file(home_.path() / ".vesk" / "config.toml"), global);
  EXPECT_EQ(testkit::read_file(work_ / ".vesk" / "config.toml"), project);
  ASSERT_TRUE(open_picker()) << screen();
  EXPECT_TRUE(shows("✓ Claude M")) << screen();
  // The legacy file was not read again.
  EXPECT_TRUE(has(row_after("★ Favorites"), "GPT Four")) << screen();

  // With the key in the provider's env file the switch is made and saved as the default.
  testkit::write_file(home_.path() / ".vesk" / "providers" / "openai.env",
                      "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + detect_.url("/v1") + "\n");
  ASSERT_TRUE(type("gpt")) << screen();
  keys("Down");
  ASSERT_TRUE(selected("GPT Four")) << screen();
  keys("Enter");
  EXPECT_TRUE(shows("Switched to GPT Four via openai")) << screen();
  EXPECT_EQ(testkit::read_file(home_.path() / ".vesk" / "config.toml"), global);
  EXPECT_TRUE(eventually([&] {
    return has(testkit::read_file(work_ / ".vesk" / "config.toml"),
               "[provider]\ndefault = \"openai\"\nmodel = \"gpt-4o\"\n");
  })) << testkit::read_file(work_ / ".vesk" / "config.toml");

  // The provider picker: groups in order, the running provider ticked and selected; five
  // steps down over anthropic, openai and groq end two after it.
  // The space keeps the completions, whose Enter would take "/providers", away.
  ASSERT_TRUE(submit("/provider ")) << screen();
  ASSERT_TRUE(shows("Select Provider")) << screen();
  // The list starts at the selection.
  EXPECT_TRUE(has(screen(), "│► openai cloud ✓ ")) << screen();
  EXPECT_TRUE(has(row_after("► openai cloud ✓"), "│─ Free ─ ")) << screen();
  keys("PageDown");
  ASSERT_TRUE(shows("│► anthropic cloud ")) << screen();
  EXPECT_TRUE(has(row_after("► anthropic cloud"), "│  openai cloud ✓ ")) << screen();
  EXPECT_TRUE(has(row_after("openai cloud ✓"), "│─ Free ─ ")) << screen();
  EXPECT_TRUE(has(row_after("─ Free ─"), "│  groq cloud ")) << screen();
  keys("Enter");
  EXPECT_TRUE(shows("Switched to provider: anthropic")) << screen();

  // Detection tests one model after another: Claude M answers 204, Llama G has no key and is
  // not asked, tiny-mlx is served by nothing, the two OpenAI models get 401.
  detect_.push_reply(testkit::Reply::whole(204, ""));
  ASSERT_TRUE(open_picker()) << screen();
  ASSERT_TRUE(type("detect")) << screen();
  ASSERT_TRUE(selected("Detect all models")) << screen();
  keys("Enter");
  EXPECT_TRUE(shows("Detection complete: 1/5 models working", 60s)) << screen();
  EXPECT_TRUE(shows("Select model")) << screen();
  const auto reqs = detect_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> asked;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    asked.push_back(body.value("model", "") + (body.contains("max_tokens") ? " max_tokens" : "") +
                    (body.contains("max_completion_tokens") ? " max_completion_tokens" : ""));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"m max_tokens", "gpt-4o max_tokens",
                                             "o3-mini max_completion_tokens"}));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-key");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer sk-test");
  keys("Escape");
  ASSERT_TRUE(gone("Select model")) << screen();

  ASSERT_TRUE(submit("/exit")) << screen();
  EXPECT_TRUE(eventually([&] { return run("display -p -t t '#{alternate_on}'") == "0\n"; }));
}

}  // namespace
