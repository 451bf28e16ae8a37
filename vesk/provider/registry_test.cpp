// Process-wide request settings and the stream-abort registry with agent turn keys.
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/builtins.h"
#include "vesk/provider/provider.h"
#include "vesk/provider/request_settings.h"
#include "vesk/provider/sse_tally.h"
#include "vesk/provider/stream_abort.h"

namespace vesk::provider {
namespace {

using json = nlohmann::json;

TEST(ToolChoiceSetting, ParseAndDialects) {
  // The setting is shared by the whole process, so the test starts from the default, which is
  // Auto, and puts it back at the end.
  tool_choice::set({});
  EXPECT_EQ(tool_choice::get(), ToolChoice{ToolChoice::Auto{}});
  struct Case {
    const char* text;
    const char* openai;     // or the error
    const char* anthropic;  // empty for errors
  };
  // "any" is a second spelling of "required", and the Anthropic form uses "any" for both. The text
  // is not trimmed, so " none " with spaces is a tool of that name and not the keyword. Only an
  // empty text or a leading slash is refused, which keeps a command such as /help from becoming a
  // tool name.
  const Case cases[] = {
      {"none", R"("none")", R"({"type":"none"})"},
      {"auto", R"("auto")", R"({"type":"auto"})"},
      {"required", R"("required")", R"({"type":"any"})"},
      {"any", R"("required")", R"({"type":"any"})"},
      {" none ", R"({"function":{"name":" none "},"type":"function"})",
       R"({"name":" none ","type":"tool"})"},
      {"read", R"({"function":{"name":"read"},"type":"function"})",
       R"({"name":"read","type":"tool"})"},
      {"/help", "tool choice must be none|auto|required|<tool-name>, got /help", ""},
      {"", "tool choice must be none|auto|required|<tool-name>, got ", ""},
  };
  for (const auto& c : cases) {
    auto r = tool_choice::parse(c.text);
    // An empty third column marks an error row, whose second column is then the message.
    if (*c.anthropic == '\0') {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.openai);
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->openai_value().dump(), c.openai) << c.text;
    EXPECT_EQ(r->anthropic_value().dump(), c.anthropic) << c.text;
  }
  tool_choice::set(*tool_choice::parse("read"));
  EXPECT_EQ(tool_choice::get(), ToolChoice{ToolChoice::Tool{"read"}});
  tool_choice::set({});
}

TEST(OutputFormatSetting, Parse) {
  output_format::set({});
  EXPECT_EQ(output_format::get().openai_response_format(), std::nullopt);
  struct Case {
    const char* text;
    std::optional<OutputFormat> want;
    const char* error;
  };
  // Here, unlike the tool choice, outer spaces are trimmed, and the message quotes the trimmed
  // text: "schema" with trailing spaces is reported as "schema". No space is needed before the
  // JSON, and an array passes because only the syntax is checked.
  const Case cases[] = {
      {"text", OutputFormat{OutputFormat::Text{}}, ""},
      {"  json_object ", OutputFormat{OutputFormat::Json{}}, ""},
      {"json", OutputFormat{OutputFormat::Json{}}, ""},
      {"schema{}", OutputFormat{OutputFormat::Schema{json::object()}}, ""},
      {"schema [1]", OutputFormat{OutputFormat::Schema{json::array({1})}}, ""},
      {"JSON", std::nullopt, "output format must be text|json|schema <json>, got JSON"},
      {"schema", std::nullopt, "output format must be text|json|schema <json>, got schema"},
      {"schema   ", std::nullopt, "output format must be text|json|schema <json>, got schema"},
  };
  for (const auto& c : cases) {
    auto r = output_format::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Kept out of the table because the end of this message comes from the JSON library; only the
  // prefix is fixed.
  auto bad = output_format::parse("schema {");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("schema must be valid JSON: ")) << bad.error();
}

// A message exists only when events were malformed and no completion was seen. Three bad events
// followed by a completion give none, and neither does a stream that ended early without bad
// events.
TEST(SseTallyEnd, Messages) {
  EXPECT_EQ((SseTally{3, false}).end_error(),
            "SSE stream ended after 3 malformed event(s) without a completion frame");
  EXPECT_EQ((SseTally{3, true}).end_error(), std::nullopt);
  EXPECT_EQ((SseTally{0, false}).end_error(), std::nullopt);
}

TEST(CatalogueLookups, FirstEntryWins) {
  // Both entries have the id "m" but differ in image support, window and limit, so each lookup
  // shows which one it used. An answer of 1 would mean the second.
  model_catalog::install({model_catalog::ModelEntry("", "m", "a", std::nullopt, 200000, 4096, true,
                                                    true, false, false, false),
                          model_catalog::ModelEntry("", "m", "b", std::nullopt, 1, 1, true, false,
                                                    false, false, false)});
  EXPECT_TRUE(catalog_supports_images("m"));
  EXPECT_FALSE(catalog_supports_images("M"));
  EXPECT_EQ(model_catalog::ctx_window_for("m"), 200000u);
  EXPECT_EQ(model_catalog::request_max_tokens("m", 10000), 4096u);
  // For an id outside the catalogue the caller's own number comes back.
  EXPECT_EQ(model_catalog::request_max_tokens("unknown", 10000), 10000u);
  model_catalog::install({});
}

TEST(ProviderSpecs, ReadFromTheWorkingDirectory) {
  testkit::TempDir dir;
  // The specs are found relative to the working directory, which belongs to the whole process. It
  // is put back before the first ASSERT, so a failure there cannot leave later tests inside the
  // temporary directory.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // A missing configuration directory gives an empty list and no error.
  EXPECT_TRUE(builtins::builtins().empty());
  // b is written before a, yet a comes first in the result, so the order does not follow creation.
  // Both .yaml and .yml are read, the broken file is skipped without losing the others, and the
  // .txt file is ignored.
  testkit::write_file(dir.path() / "src/provider/configs/b.yaml",
                      "id: b\ndisplay_name: B\ntransport: http\n");
  testkit::write_file(dir.path() / "src/provider/configs/a.yml",
                      "id: a\ndisplay_name: A\ntransport: sse\n");
  testkit::write_file(dir.path() / "src/provider/configs/bad.yaml", "id: [\n");
  testkit::write_file(dir.path() / "src/provider/configs/c.txt", "id: c\n");
  auto specs = builtins::builtins();
  std::filesystem::current_path(old);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].id, "a");
  EXPECT_EQ(specs[1].transport, "http");
}

}  // namespace
}  // namespace vesk::provider
