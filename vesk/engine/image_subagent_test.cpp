// The image sub-agent's pieces: which calls are image calls, the model it picks, the marker
// and the reading of the child's output.
#include "vesk/engine/image_subagent.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"

namespace vesk::engine::image_subagent {
namespace {
using model_catalog::ModelEntry;
using nlohmann::json;

// Checks the helpers around the child run with fixed inputs and starts no child: the one call of
// spawn_image_subagent finds no usable model and returns its error first. The model test replaces
// the process-wide catalogue several times and puts the saved copy back at its end. The marker
// test changes the environment inside small blocks, so each setting is gone before the next is
// tried.
TEST(ImageSubagentPieces, ImageCallsAndPrompts) {
  EXPECT_FALSE(tool_involves_image("read", {{"path", "notes.md"}}));
  EXPECT_TRUE(tool_involves_image("read", {{"path", "Logo.PNG"}}));
  // The name starts with a two-byte UTF-8 letter, so the extension test must cope with text
  // outside ASCII.
  EXPECT_TRUE(tool_involves_image("view_image", {{"path", "\xc3\x84.HEIF"}}));
  // Tool names are compared exactly, unlike extensions: "Read" is no image call although
  // "Logo.PNG" is an image.
  EXPECT_FALSE(tool_involves_image("Read", {{"path", "a.png"}}));
  // The path is taken for the three names whatever its extension.
  EXPECT_EQ(extract_image_path("image_view", {{"path", "notes.md"}}), "notes.md");
  EXPECT_EQ(extract_image_path("write", {{"path", "a.png"}}), std::nullopt);
  EXPECT_EQ(extract_image_path("read", {{"path", 1}}), std::nullopt);
}

TEST(ImageSubagentPieces, VisionModelChoice) {
  // Takes the provider before the id, the reverse of ModelEntry's constructor; available and local
  // are set afterwards as fields.
  auto entry = [](const char* provider, const char* id, bool images, bool available, bool local) {
    ModelEntry e("", id, provider, std::nullopt, 0, 0, true, images, false, false, false);
    e.available = available;
    e.local = local;
    return e;
  };
  // In order: a local model wins over an earlier cloud one; a local model without image support is
  // passed over and the first of two cloud models taken; an unavailable local model is passed
  // over; an unavailable cloud model alone gives nothing, as does an empty list.
  struct Row {
    std::vector<ModelEntry> entries;
    std::optional<std::string> model;
  } rows[] = {
      {{entry("openai", "cloud-eyes", true, true, false),
        entry("mlx", "local-eyes", true, true, true)},
       "local-eyes"},
      {{entry("mlx", "local-blind", false, true, true),
        entry("openai", "cloud-eyes", true, true, false),
        entry("anthropic", "cloud-eyes-2", true, true, false)},
       "cloud-eyes"},
      {{entry("mlx", "local-eyes-off", true, false, true),
        entry("openai", "cloud-eyes", true, true, false)},
       "cloud-eyes"},
      {{entry("openai", "cloud-eyes", true, false, false)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = pick_vision_model(r.entries);
    EXPECT_EQ(got ? std::optional(got->model_id) : std::nullopt, r.model);
  }
  // auto makes a copy here, so the saved entries survive the installs below.
  auto saved = model_catalog::catalog();
  model_catalog::install({entry("Anthropic API", "claude-eyes", true, true, false)},
                         {{"Anthropic API", "anthropic"}});
  EXPECT_EQ(find_image_capable_model(),
            (std::pair<std::string, std::string>{"anthropic", "claude-eyes"}));
  // No identifier is mapped to this provider name, and the expected result is then "openrouter".
  model_catalog::install({entry("Unmapped", "m", true, true, false)});
  EXPECT_EQ(find_image_capable_model(), (std::pair<std::string, std::string>{"openrouter", "m"}));
  // The sole entry is unavailable, so no model is picked and the error comes back before a program
  // is started.
  model_catalog::install({entry("Unmapped", "m", true, false, false)});
  EXPECT_EQ(spawn_image_subagent("a.png", "q", {}),
            tool::ToolOutput::err("Image subagent failed: No image-capable model available. "
                                  "Please configure a model with vision support (e.g., "
                                  "claude-3-5-sonnet, gpt-4o)."));
  model_catalog::install(saved);
}

TEST(ImageSubagentPieces, MarkerAndOutput) {
  {
    testkit::ScopedEnv empty("VESK_IMAGE_SUBAGENT", "");
    EXPECT_TRUE(in_image_subagent());
  }
  {
    // The byte 0xff cannot occur in valid UTF-8, so the variable is treated as unset.
    testkit::ScopedEnv bad("VESK_IMAGE_SUBAGENT", "\xff");
    EXPECT_FALSE(in_image_subagent());
  }
  {
    testkit::ScopedEnv unset("VESK_IMAGE_SUBAGENT", nullptr);
    EXPECT_FALSE(in_image_subagent());
  }
  // The "done" line also has a content string; its type keeps the "x" out of the answer.
  EXPECT_EQ(parse_json_text("{\"type\":\"text\",\"content\":\"Hel\"}\n"
                            "{\"type\":\"text\",\"content\":\"lo\"}\n"
                            "{\"type\":\"done\",\"content\":\"x\"}\n"),
            "Hello");
  EXPECT_EQ(parse_json_text("not json\n"), "");
}

}  // namespace
}  // namespace vesk::engine::image_subagent
