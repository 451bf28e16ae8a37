// Layered configuration files read into partial records: presence, the choice of reader, and
// the readers' error texts with their places.
#include "vesk/config/partial.h"

#include <gtest/gtest.h>

namespace vesk::config {
namespace {

// Feeds short documents to read_partial under made-up file names and checks what the resulting
// record or error holds. No file is created, because the name only selects the reader by its
// extension. The first test pins which inputs count as present, absent or skipped, which the
// overlay step relies on to decide what to replace. The second is a table of faulty documents with
// the expected message and position, so a change in the reader's wording shows up here.
std::expected<PartialAppConfig, rec::ReadError> read(const char* name, std::string_view text) {
  return read_partial(name, text);
}

TEST(PartialRead, PresenceFollowsTheFile) {
  auto only_model = read("c.toml", "[provider]\nmodel = \"m\"\n");
  ASSERT_TRUE(only_model);
  // A section can be present while keys in it are absent, so the two levels are checked
  // separately.
  ASSERT_TRUE(only_model->provider);
  EXPECT_FALSE(only_model->provider->default_);
  EXPECT_EQ(only_model->provider->model, "m");
  EXPECT_FALSE(only_model->identity);

  auto empty = read("c.toml", "");
  // Empty TOML is a valid document with no keys; empty YAML and JSON are errors, as the table
  // below shows.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->provider || empty->memory || empty->user_context || empty->toggles);

  // Three ways to write null (`~`, nothing, `null`) all leave the key absent, whereas `{}` gives a
  // present section with nothing in it.
  auto nulls = read("c.yaml", "memory: ~\nmlx:\nsearch: {}\nuser_context: null\n");
  ASSERT_TRUE(nulls) << nulls.error().text;
  EXPECT_FALSE(nulls->memory);
  EXPECT_FALSE(nulls->mlx);
  ASSERT_TRUE(nulls->search);
  EXPECT_FALSE(nulls->search->backend);
  EXPECT_FALSE(nulls->user_context);

  auto json = read("c.json", R"({"provider": {"default": null, "model": ""}, "user_context": []})");
  ASSERT_TRUE(json) << json.error().text;
  ASSERT_TRUE(json->provider);
  EXPECT_FALSE(json->provider->default_);
  // An empty string and an empty list are present values, unlike the null beside them.
  EXPECT_EQ(json->provider->model, "");
  ASSERT_TRUE(json->user_context);
  EXPECT_TRUE(json->user_context->empty());

  // Unknown, misspelt and per-model keys are skipped with their values.
  auto skipped =
      read("c.toml", "Provider = 1\n[toggles_by_model.x]\na = 1\n[mlx]\nnope = [1]\nport = 9\n");
  ASSERT_TRUE(skipped) << skipped.error().text;
  // Keys match by exact case, so `Provider = 1` neither fills the section nor fails for being a
  // number.
  EXPECT_FALSE(skipped->provider);
  EXPECT_EQ(skipped->mlx->port, 9);

  // YAML scalars read as text where a string is wanted; plain `true` is a toggle value too.
  auto texts = read("c.yml", "mlx: {model: 7}\ntoggles: {a: true}\n");
  ASSERT_TRUE(texts) << texts.error().text;
  EXPECT_EQ(texts->mlx->model, "7");
  EXPECT_EQ(texts->toggles->at("a"), "true");

  auto backends = read("c.yaml", "memory:\n  backends:\n    fts:\n    vec: {enabled: true}\n");
  ASSERT_TRUE(backends) << backends.error().text;
  // Nothing after the colon reads as an empty record here, while an explicit `fts: ~` is an error
  // in the table below.
  EXPECT_FALSE(backends->memory->backends->at("fts").enabled);
  EXPECT_EQ(backends->memory->backends->at("vec").enabled, true);

  // An array fills a section in the order its fields are described. Surplus elements are ignored,
  // but too few are an error, as with `provider = ["p"]` below.
  auto positional = read("c.toml", "provider = [\"p\", \"m\", \"ignored\"]\n");
  ASSERT_TRUE(positional) << positional.error().text;
  EXPECT_EQ(positional->provider->default_, "p");
  EXPECT_EQ(positional->provider->model, "m");
}

// One faulty document. `message` is the bare fault compared in full, and a null pointer means that
// only the failure itself is checked. Positions count from 1: in `a = true` the value follows four
// characters, so it is at column 5.
struct Case {
  const char* file;
  const char* doc;
  const char* message;
  // Where the reader's text places the fault (a prefix for TOML, a part of it for YAML).
  const char* place;
};

TEST(PartialRead, ErrorTable) {
  const Case cases[] = {
      // invalid type
      {"c.toml", "[toggles]\na = true\n", "invalid type: boolean `true`, expected a string",
       "TOML parse error at line 2, column 5"},
      {"c.yaml", "checkpoint:\n  enabled: yes\n",
       "invalid type: string \"yes\", expected a boolean",
       "checkpoint.enabled: invalid type: string \"yes\", expected a boolean at line 2 column 12"},
      {"c.yaml", "mlx: {port: \"80\"}\n", "invalid type: string \"80\", expected u16",
       "mlx.port: "},
      {"c.toml", "[identity]\nsystem_rules = \"one\"\n",
       "invalid type: string \"one\", expected a sequence",
       "TOML parse error at line 2, column 16"},
      {"c.yaml", "- a\n", "invalid type: sequence, expected struct PartialAppConfig", ""},
      {"c.yaml", "memory:\n  backends:\n    fts: ~\n",
       "invalid type: unit value, expected struct PartialBackendToggle", "memory.backends.fts: "},
      {"c.toml", "[memory.backends]\nfts = true\n",
       "invalid type: boolean `true`, expected struct PartialBackendToggle",
       "TOML parse error at line 2, column 7"},
      {"c.toml", "[performance]\nmax_parallel_tools = 1.5\n",
       "invalid type: floating point `1.5`, expected u64", "TOML parse error at line 2"},
      // invalid value
      {"c.yaml", "mlx:\n  port: 70000\n", "invalid value: integer `70000`, expected u16",
       "mlx.port: invalid value: integer `70000`, expected u16 at line 2 column 9"},
      {"c.toml", "[performance]\nstartup_budget_ms = -1\n",
       "invalid value: integer `-1`, expected u64", "TOML parse error at line 2, column 21"},
      // invalid length
      {"c.toml", "checkpoint = []\n",
       "invalid length 0, expected struct PartialCheckpointConfig with 1 element",
       "TOML parse error at line 1, column 14"},
      {"c.toml", "provider = [\"p\"]\n",
       "invalid length 1, expected struct PartialProviderConfig with 2 elements",
       "TOML parse error at line 1"},
      // duplicate field
      {"c.yaml", "search:\n  backend: a\n  backend: b\n", "duplicate field `backend`",
       "search: duplicate field `backend` at line 3 column 3"},
      {"c.json", R"({"tips": {}, "tips": {}})", "duplicate field `tips`", ""},
      {"c.toml", "[mlx]\nport = 1\nport = 2\n", "duplicate key `port` in table `mlx`",
       "TOML parse error at line 3"},
      // documents
      {"c.yaml", "", "EOF while parsing a value", ""},
      {"c.json", "", "EOF while parsing a value", ""},
      {"c.yaml", "a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported", ""},
      {"c.TOML", "[provider]\nmodel = \"m\"\n", nullptr, ""},
  };
  for (const Case& c : cases) {
    // The rows have no title, so the file name and document identify a failing one.
    SCOPED_TRACE(std::string(c.file) + ": " + c.doc);
    auto got = read(c.file, c.doc);
    ASSERT_FALSE(got);
    // Null for the `c.TOML` row, which shows that valid TOML under an upper-case extension is
    // handed to the YAML reader and fails.
    if (c.message != nullptr) {
      EXPECT_EQ(got.error().message, c.message);
    }
    const std::string place = c.place;
    // TOML texts open with the position, so the place must be a prefix.
    if (place.rfind("TOML", 0) == 0) {
      EXPECT_EQ(got.error().text.rfind(place, 0), 0u) << got.error().text;
    } else {
      // YAML texts put the key path in front and the position at the end, so a match anywhere will
      // do. An empty place matches every text.
      EXPECT_NE(got.error().text.find(place), std::string::npos) << got.error().text;
    }
  }
}

}  // namespace
}  // namespace vesk::config
