// The catalogue: keys, provider files, the final order, duplicate removal, the live listing,
// LM Studio's listing (a stand-in `lms`, also one that hangs), the whole build and the queries.
#include "vesk/model_catalog/catalog.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/loader.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/raziduvo/config.h"

namespace vesk::model_catalog {
namespace {

namespace fs = std::filesystem;
using loader::dedupe;

// With no path given, duplicate removal works from the id: one starting with "/" is taken as a
// place on disk, any other falls back to the provider and id as a name.
ModelEntry local(std::string name, std::string id, std::string provider,
                 std::optional<std::string> path = std::nullopt) {
  return ModelEntry(std::move(name), std::move(id), std::move(provider), std::move(path), 0, 0,
                    true, false, true, false, true);
}
// The entry is not local, so it merges with another only when provider and id are both equal;
// similar names are not enough.
ModelEntry keyed(std::string name, std::string id, std::string provider) {
  return ModelEntry(std::move(name), std::move(id), std::move(provider), std::nullopt, 0, 0, true,
                    false, false, false, false);
}

void make_mlx(const fs::path& dir) {
  testkit::write_file(dir / "config.json", "{}");
  // The length 10 is given because the data holds zero bytes: built from the bare literal, the
  // string would end after its first byte. The first eight bytes are the little-endian header
  // length, 2, and the two-byte header {} follows.
  testkit::write_file(dir / "model.safetensors", std::string("\x02\0\0\0\0\0\0\0{}", 10));
}
// The four magic bytes are enough for discovery to list the file, as the whole-build test shows.
void make_gguf(const fs::path& file) { testkit::write_file(file, "GGUF"); }

// Every field of every entry, one line each: what the tests compare lists by.
std::string dump(const std::vector<ModelEntry>& list) {
  std::string out;
  for (const ModelEntry& e : list) {
    // A missing path prints as "-", while an empty one prints as nothing, so the two stay
    // distinct. Flags keep fixed places, upper case for set: AiTrL is available, no images, tools,
    // no reasoning, local.
    out += e.display_name + "|" + e.model_id + "|" + e.provider + "|" + e.path.value_or("-") + "|" +
           std::to_string(e.ctx_window) + "|" + std::to_string(e.max_output) + "|" +
           (e.available ? "A" : "a") + (e.supports_images ? "I" : "i") +
           (e.supports_tools ? "T" : "t") + (e.supports_reasoning ? "R" : "r") +
           (e.local ? "L" : "l") + "\n";
  }
  return out;
}

// A private HOME with no outside model folders, no local server on the MLX port and no `lms`.
class CatalogTest : public ::testing::Test {
 protected:
  // The overrides live in env_, not in local variables, so they outlast this method and hold for
  // the whole test body.
  void SetUp() override {
    for (const char* v : {"HF_HUB_CACHE", "HF_HOME", "OLLAMA_MODELS", "XDG_DATA_HOME"})
      env_.emplace_back(std::make_unique<testkit::ScopedEnv>(v, nullptr));
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("VESK_MLX_PORT", refused_.str()));
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("PATH", "/usr/bin:/bin"));
    // Comes after the environment changes, so that roots worked out under an earlier test's
    // settings are not used in this one.
    roots::invalidate();
  }
  // GoogleTest calls this before the fixture's members are destroyed, so the private home and the
  // overrides still hold here. Dropping the roots keeps this test's folders out of the next one.
  void TearDown() override { roots::invalidate(); }
  fs::path home() const { return home_.path(); }
  // The extension in `name` decides whether the file is read and by which parser, so callers pass
  // the full file name.
  void provider_file(const std::string& name, const std::string& text) {
    testkit::write_file(home() / ".vesk" / "models" / name, text);
  }
  void roots_file(const std::string& text) {
    testkit::write_file(home() / ".vesk" / "model-roots.toml", text);
    // Must follow the write: roots already worked out would otherwise hide the new file.
    roots::invalidate();
  }
  // A stand-in for LM Studio's command-line program.
  fs::path lms(const std::string& body) {
    // The place is fixed, so a second call overwrites the first script. The deadline test uses
    // this to turn a working listing into one that hangs.
    const fs::path p = home() / "bin" / "lms";
    testkit::write_file(p, "#!/bin/sh\n" + body + "\n");
    // A freshly written file has no execute permission, and the script could not be started
    // without it.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // Members are destroyed in reverse order, so the environment overrides end before the refused
  // port and the private home go away.
  testkit::TempHome home_;
  testkit::RefusedPort refused_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

TEST(ModelKeyTest, TextFormAndBack) {
  EXPECT_EQ(ModelKey("openrouter", "anthropic/claude-3").config_key(),
            "openrouter/anthropic/claude-3");
  // An empty `parts` means that the text must be refused.
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // The split is at the first slash, and both sides must be non-empty. So "x/y/m" gives provider x
  // and model y/m, and "a//b" keeps the second slash in the model, while "a/" and "/b" are
  // refused.
  for (const Case& c :
       std::vector<Case>{{"openrouter/anthropic/claude-3", {{"openrouter", "anthropic/claude-3"}}},
                         {"a//b", {{"a", "/b"}}},
                         {"x/y/m", {{"x", "y/m"}}},
                         {"a/", {}},
                         {"/b", {}},
                         {"ab", {}},
                         {"", {}},
                         {"/", {}}}) {
    auto k = ModelKey::from_config_key(c.text);
    // An assertion, not an expectation: on a mismatch the test stops here, before *c.parts could
    // be read from an empty optional.
    ASSERT_EQ(k.has_value(), c.parts.has_value()) << c.text;
    if (k) {
      EXPECT_EQ(std::pair(k->provider, k->model), *c.parts) << c.text;
    }
  }
  // Writing a key does no checking, so the text form of an empty key is one that from_config_key
  // refuses.
  EXPECT_EQ(ModelKey("", "").config_key(), "/");
  const ModelEntry e = keyed("N", "m", "P");
  EXPECT_EQ(ModelKey::from_entry(e), ModelKey("P", "m"));
}

// Rejection covers the whole file: a single bad row, a wrongly typed value or a repeated key loses
// the good rows too. Unknown fields such as `note` and `extra` do no harm.
TEST_F(CatalogTest, ProviderFileRules) {
  struct Case {
    const char* what;
    bool toml;
    std::string text;
    int models;  // -1: rejected
  };
  // The smallest valid header. Cases append to it, so that one thing at a time is wrong.
  const std::string head = "provider_name = \"Acme\"\nfactory_id = \"acme\"\n";
  // The two formats differ in one point: a row may be a positional list in TOML, but in YAML it
  // must be a map. Numbers and booleans in quotes are refused rather than converted.
  const std::vector<Case> cases = {
      {"empty models", true, head + "models = []\n", 0},
      {"tables", true, head + "[[models]]\ndisplay_name = \"A\"\nmodel_id = \"a\"\nnote = 1\n", 1},
      {"positional two", true, head + "models = [[\"A\", \"a\"]]\n", 1},
      {"positional one", true, head + "models = [[\"A\"]]\n", -1},
      {"quoted number", true,
       head + "[[models]]\ndisplay_name = \"A\"\nmodel_id = \"a\"\nctx_window = \"4\"\n", -1},
      {"negative", true,
       head + "[[models]]\ndisplay_name = \"A\"\nmodel_id = \"a\"\nmax_output = -1\n", -1},
      {"one bad row", true,
       head + "[[models]]\ndisplay_name = \"A\"\nmodel_id = \"a\"\n[[models]]\ndisplay_name = "
              "\"B\"\n",
       -1},
      {"string for list", true, head + "key_vars = \"K\"\nmodels = []\n", -1},
      {"no factory", true, "provider_name = \"Acme\"\nmodels = []\n", -1},
      {"no models", true, head, -1},
      {"toml duplicate", true, head + "factory_id = \"x\"\nmodels = []\n", -1},
      {"yaml", false,
       "provider_name: Acme\nfactory_id: acme\nextra: 1\nmodels:\n  - display_name: A\n    "
       "model_id: a\n    supports_images: true\n",
       1},
      {"yaml duplicate", false,
       "provider_name: Acme\nprovider_name: B\nfactory_id: a\nmodels: []\n", -1},
      {"yaml positional", false, "provider_name: A\nfactory_id: a\nmodels:\n  - [A, a]\n", -1},
      {"yaml quoted bool", false,
       "provider_name: A\nfactory_id: a\nmodels:\n  - {display_name: A, model_id: a, "
       "supports_tools: \"true\"}\n",
       -1},
  };
  for (const Case& c : cases) {
    auto f = loader::parse(c.text, c.toml);
    // Mapping a refused file to -1 keeps it apart from a valid file with an empty model list,
    // which gives 0.
    EXPECT_EQ(f ? static_cast<int>(f->models.size()) : -1, c.models) << c.what;
  }
}

// One set key variable makes a provider available, even when another listed one is empty. A
// provider that lists no key variables is both available and local.
TEST_F(CatalogTest, ProviderFilesListingKeysAndAvailability) {
  testkit::ScopedEnv k1("ACME_KEY_ONE", "");
  testkit::ScopedEnv k2("ACME_KEY_TWO", "set");
  testkit::ScopedEnv k3("ZED_KEY", nullptr);
  // A positional row runs name, id, images, tools, reasoning, context window, output limit, which
  // gives 100|50|AITrl in the dump.
  provider_file(
      "acme.toml",
      "provider_name = \"Acme\"\nfactory_id = \"acme\"\nkey_vars = [\"ACME_KEY_ONE\", "
      "\"ACME_KEY_TWO\"]\nmodels = [[\"Acme One\", \"a1\", true, true, false, 100, 50]]\n");
  // Both .yml and .yaml are read as YAML; the next file uses the longer form.
  provider_file("zed.yml",
                "provider_name: Zed\nfactory_id: zed\nkey_vars: [ZED_KEY]\nmodels:\n  - "
                "{display_name: Z, model_id: z}\n");
  provider_file("free.yaml",
                "provider_name: Free\nfactory_id: free\nmodels: [{display_name: F, "
                "model_id: f}]\n");
  // Not read, because the extension is matched by case. The next one is skipped too: to
  // std::filesystem, ".toml" is a name without an extension.
  provider_file("ignored.TOML", "provider_name = \"X\"\nfactory_id = \"x\"\nmodels = []\n");
  provider_file(".toml", "provider_name = \"Y\"\nfactory_id = \"y\"\nmodels = []\n");
  provider_file("notes.json", "{}");
  // A directory whose name looks like a provider file must be passed over, not opened.
  fs::create_directories(home() / ".vesk" / "models" / "dir.toml");
  loader::Sources s = loader::read_all();
  // Directory iteration has no defined order, so the entries are sorted by id before they are
  // compared.
  std::sort(s.entries.begin(), s.entries.end(),
            [](const ModelEntry& a, const ModelEntry& b) { return a.model_id < b.model_id; });
  // Rows F and Z show the defaults for fields left out: sizes 0, no images, tools on, no
  // reasoning.
  EXPECT_EQ(dump(s.entries),
            "Acme One|a1|Acme|-|100|50|AITrl\n"
            "F|f|Free|-|0|0|AitrL\n"
            "Z|z|Zed|-|0|0|aitrl\n");
  EXPECT_EQ(s.providers, (ProviderMap{{"Acme", "acme"}, {"Free", "free"}, {"Zed", "zed"}}));
  // Free is missing here, although it is in the provider map, because its file names no key
  // variables.
  EXPECT_EQ(s.key_vars,
            (KeyVarsMap{{"Acme", {"ACME_KEY_ONE", "ACME_KEY_TWO"}}, {"Zed", {"ZED_KEY"}}}));
}

TEST(FinalizeTest, SyntheticEntriesAndByteOrder) {
  struct Case {
    const char* what;
    std::vector<ModelEntry> in;
    std::vector<std::string> order;  // model ids
  };
  // Names compare as bytes, so provider "Zed" comes before "anthropic" ('Z' is 0x5A, 'a' is 0x61).
  // An Auto-Route entry goes to the very front, ahead of Acme, and the detect entry follows the
  // first of them: q (id 3), detect, r (id 2), then Acme. Equal names keep their input order.
  const std::vector<Case> cases = {
      {"nothing", {}, {"auto-route", "__detect__"}},
      {"bytes", {keyed("b", "1", "anthropic"), keyed("a", "2", "Zed")}, {"__detect__", "2", "1"}},
      {"auto-route file first",
       {keyed("x", "1", "Acme"), keyed("r", "2", "Auto-Route"), keyed("q", "3", "Auto-Route")},
       {"3", "__detect__", "2", "1"}},
      {"stable",
       {keyed("same", "1", "P"), keyed("same", "2", "P"), keyed("a", "3", "P")},
       {"__detect__", "3", "1", "2"}},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, as finalize may add to it.
    ProviderMap map;
    std::vector<std::string> got;
    for (const ModelEntry& e : loader::finalize(c.in, map)) got.push_back(e.model_id);
    EXPECT_EQ(got, c.order) << c.what;
    // Auto-Route is registered just for the empty list, where finalize supplies that entry itself.
    // Entries passed in under the same provider name do not register it.
    EXPECT_EQ(map.contains("Auto-Route"), c.in.empty()) << c.what;
  }
}

TEST(NormTest, CoresAndServedIds) {
  // The part up to the last slash goes, then the punctuation, then the case. An id ending in a
  // slash has nothing left, as the next line shows.
  EXPECT_EQ(loader::norm("mlx-community/Qwen2.5-7B-Instruct-4bit"), "qwen257binstruct4bit");
  EXPECT_EQ(loader::norm("a/"), "");
  // The cores are "qwen257b" and "qwen25", and one is a prefix of the other.
  EXPECT_TRUE(loader::same_core("Qwen2.5-7B", "qwen2.5"));
  EXPECT_FALSE(loader::same_core("Llama-3", "Qwen"));
  // "--" has an empty core. As a prefix, the empty string would match everything, so an empty core
  // matches nothing.
  EXPECT_FALSE(loader::same_core("x", "--"));
  // The ending -r<digits>-base is cut off, provided something stands before it. "x-r-base" has no
  // digits, "model-r1a-base" has a letter among them and "-r5-base" would leave nothing, so these
  // three stay whole.
  for (auto [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"qwen3-8b-r12-base", "qwen3-8b"},
                                                        {"qwen3-8b-base", "qwen3-8b-base"},
                                                        {"x-r-base", "x-r-base"},
                                                        {"-r5-base", "-r5-base"},
                                                        {"model-r1a-base", "model-r1a-base"},
                                                        {"plain", "plain"}})
    EXPECT_EQ(loader::clean_served_id(in), out) << in;
}

TEST_F(CatalogTest, DedupeKeepsDistinctModelsAndMergesCopies) {
  const fs::path m = home() / "models";
  // The models are real files because two local entries are kept apart by place only when their
  // ids name paths that exist.
  make_mlx(m / "Llama-3-8B");
  make_mlx(m / "Qwen-3-8B");
  make_gguf(m / "q" / "model-Q4_K_M.gguf");
  make_gguf(m / "q" / "model-Q8_0.gguf");
  make_mlx(m / "Qwen2.5-7B");
  make_mlx(m / "archive" / "Qwen2.5-7B");
  // The folder both GGUF files share. It is the `path` of both entries, so it gives them a common
  // alias, "q".
  const std::string q = (m / "q").string();
  struct Case {
    const char* what;
    std::vector<ModelEntry> in;
    std::vector<std::string> live;
    std::string kept;  // model ids joined by ","
  };
  auto ids = [](const std::vector<ModelEntry>& l) {
    std::string s;
    for (const ModelEntry& e : l) s += (s.empty() ? "" : ",") + e.model_id;
    return s;
  };
  // Both names give the alias "38b", the part after the first dash. By names alone the two folders
  // would count as one model.
  const std::string llama = (m / "Llama-3-8B").string(), qwen = (m / "Qwen-3-8B").string();
  const std::string g4 = q + "/model-Q4_K_M.gguf", g8 = q + "/model-Q8_0.gguf";
  const std::string q25 = (m / "Qwen2.5-7B").string(), arch = (m / "archive/Qwen2.5-7B").string();
  // Where copies merge, the higher rank stays. An absolute id ranks 2 and a plain key 3, so
  // "qwen2.5-7b-instruct" beats its folder; an archive copy ranks 1 and a live id 5. Ids such as
  // "x/" have an empty core and no identity, so even identical entries both stay.
  const std::vector<Case> cases = {
      {"two quantisations in one folder",
       {local("model-Q4_K_M", g4, "LM Studio", q), local("model-Q8_0", g8, "LM Studio", q)},
       {},
       g4 + "," + g8},
      {"folders sharing an alias",
       {local("Llama-3-8B", llama, "MLX", llama), local("Qwen-3-8B", qwen, "MLX", qwen)},
       {},
       llama + "," + qwen},
      {"same keyed model twice", {keyed("M", "m1", "acme"), keyed("M2", "m1", "acme")}, {}, "m1"},
      {"keyed providers apart", {keyed("M", "m1", "acme"), keyed("M", "m1", "other")}, {}, "m1,m1"},
      {"LM Studio key inside the folder wins by rank",
       {local("Qwen2.5-7B", q25, "MLX", q25),
        local("Qwen2.5 7B Instruct", "qwen2.5-7b-instruct", "MLX", q25 + "/sub")},
       {},
       "qwen2.5-7b-instruct"},
      {"archive copy loses",
       {local("Qwen2.5-7B", arch, "MLX", arch), local("x", "qwen2.5-7b", "MLX")},
       {},
       "qwen2.5-7b"},
      {"live replaces through the display name",
       {local("Qwen2.5-7B", q25, "MLX", q25), local("Qwen2.5-7B", "served-thing", "MLX")},
       {"served-thing"},
       "served-thing"},
      {"no identity kept", {local("a", "x/", "MLX"), local("a", "x/", "MLX")}, {}, "x/,x/"},
  };
  // The build computes identities and aliases once per entry; the answers are those of the
  // pairwise rule asked afresh.
  auto naive = [](const std::vector<ModelEntry>& in, const std::vector<std::string>& live) {
    std::vector<ModelEntry> out;
    for (const ModelEntry& e : in) {
      // Starting at the end means "no match", so an entry without an identity is appended with no
      // search.
      auto it = out.end();
      if (loader::key(e).kind != loader::Identity::Kind::none)
        it = std::find_if(out.begin(), out.end(),
                          [&](const ModelEntry& r) { return loader::same_key(r, e); });
      if (it == out.end()) {
        out.push_back(e);
      } else if (loader::rank(*it, live) < loader::rank(e, live)) {
        *it = e;
      }
    }
    return out;
  };
  // Both ways must give the written answer, not just agree with each other, so a mistake common to
  // both still shows.
  for (const Case& c : cases) {
    EXPECT_EQ(ids(dedupe(c.in, c.live)), c.kept) << c.what;
    EXPECT_EQ(ids(naive(c.in, c.live)), c.kept) << c.what;
  }
  // A path that does not exist comes back as it was given, not as an empty result.
  EXPECT_EQ(loader::canonicalize("/no/such/path"), fs::path("/no/such/path"));
  // The file named by the id wins over the folder in `path`; the folder would be the same for both
  // quantisations.
  EXPECT_EQ(loader::weights_path(local("q", g4, "LM Studio", q)), fs::canonical(g4));
  // The archive folder is looked for before the leading slash of the id, so this gives 1 and not
  // 2.
  EXPECT_EQ(loader::rank(local("a", arch, "MLX", arch), {}), 1);
  EXPECT_EQ(loader::rank(local("a", "/x", "MLX"), {}), 2);
  EXPECT_EQ(loader::rank(local("a", "k", "MLX"), {}), 3);
  EXPECT_EQ(loader::rank(local("a", "k", "MLX"), {"k"}), 5);
}

TEST_F(CatalogTest, StagingLaneReadsTheLaunchAgent) {
  // The folder is not created: these checks go by the text of the path in the agent file.
  const fs::path root = home() / ".vesk-raziduvo";
  const std::string served = (root / "3_final" / "active").string();
  // The model path is the string element after the --model one. The spaces around the flag and the
  // line break between the elements must not prevent the match.
  testkit::write_file(loader::agents_dir() / "com.x.serve.plist",
                      "<plist><array><string>serve</string><string> --model </string>\n<string>" +
                          served + "</string></array></plist>");
  EXPECT_EQ(loader::served_run("com.x.serve"), served);
  EXPECT_EQ(loader::served_run_under(root), served);
  EXPECT_EQ(loader::served_run_under(home() / "elsewhere"), std::nullopt);
  // No agent has this label, yet the entry is found, with the path of the run served under the
  // root.
  auto e = loader::staging_entry("qwen", std::string("missing.label"), root);
  ASSERT_TRUE(e);
  EXPECT_EQ(dump({*e}), "qwen|" + served + "|MLX|" + served + "|0|0|AiTrL\n");
  EXPECT_TRUE(loader::raziduvo_discover().empty());  // staging is off
}

TEST_F(CatalogTest, StagingLaneServesTheSavedActiveModelsLink) {
  const fs::path root = home() / "stage-root";
  testkit::ScopedEnv at("VESK_RAZIDUVO_ROOT", root.c_str());
  // Cleared so that a value from the outer environment cannot decide; the `enabled` line in the
  // file must.
  testkit::ScopedEnv on("VESK_RAZIDUVO_ENABLED", nullptr);
  const fs::path weights = root / "3_final" / "qwen" / "weights" / "v1";
  fs::create_directories(weights);
  // The link has to exist: the case with active_model "other", which has no such link, gives no
  // entry.
  fs::create_directory_symlink(weights, root / "3_final" / "qwen" / "active");
  // The entry must carry the link itself, not the v1 folder it leads to.
  const std::string link = (root / "3_final" / "qwen" / "active").string();
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"enabled = true\nactive_model = \"qwen\"\n",
       "qwen|" + link + "|MLX|" + link + "|0|0|AiTrL\n"},
      {"enabled = false\nactive_model = \"qwen\"\n", ""},
      {"enabled = true\n", ""},
      {"enabled = true\nactive_model = \"other\"\n", ""},
      {"enabled = [\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testkit::write_file(root / "raziduvo.toml", c.file);
    // Needed after each write, or the settings of the previous case would still be in use.
    raziduvo::config::invalidate::invalidate();
    EXPECT_EQ(dump(loader::raziduvo_discover()), c.want);
  }
  // Drops the settings read from this test's root, so that later tests do not start with them.
  raziduvo::config::invalidate::invalidate();
}

TEST_F(CatalogTest, LmStudioListingAndItsDeadline) {
  const fs::path store = home() / "lms-store";
  // Four rows, two survivors: the embedding row and the one without a modelKey are dropped. "odd"
  // shows the fallbacks: its key serves as the name, an unknown format gives provider "Local", and
  // a context length of -1 becomes 0.
  const fs::path bin = lms(
      "cat <<'J'\n[{\"type\":\"llm\",\"modelKey\":\"qwen3-8b\",\"displayName\":\"Qwen3 8B\","
      "\"format\":\"gguf\",\"path\":\"q/qwen3.gguf\",\"maxContextLength\":32768,\"vision\":true,"
      "\"trainedForToolUse\":true},{\"type\":\"embedding\",\"modelKey\":\"e\"},{\"type\":\"llm\"},"
      "{\"type\":\"llm\",\"modelKey\":\"odd\",\"format\":\"weird\",\"maxContextLength\":-1}]\nJ");
  roots_file("lmstudio_dir = \"~/lms-store\"\nlms_bin = \"~/bin/lms\"\n");
  // The listing's path is relative and is joined to lmstudio_dir from the roots file.
  EXPECT_EQ(dump(loader::lmstudio_discover()), "Qwen3 8B|qwen3-8b|LM Studio|" +
                                                   (store / "q/qwen3.gguf").string() +
                                                   "|32768|0|AITrL\n"
                                                   "odd|odd|Local|-|0|0|AitrL\n");
  // A listing that never ends is cut off; the build goes on with every other source.
  lms("sleep 600");
  // Gives the build something to find, so that the check below proves the other sources survived
  // the cut-off.
  provider_file("p.toml", "provider_name = \"P\"\nfactory_id = \"p\"\nmodels = [[\"M\", \"m\"]]\n");
  testkit::LocalServerPortsLock lock;
  const auto start = std::chrono::steady_clock::now();
  const loader::Sources b = loader::build();
  // Waiting for the script would take 600 seconds, so 60 tells a cut-off from a wait and leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(dump(b.entries), "Detect all models|__detect__||-|0|0|Aitrl\nM|m|P|-|0|0|AitrL\n");
  (void)bin;
}

// A stand-in for a local server's model list on a free port, named as the "MLX" endpoint.
class ModelsServer {
 public:
  explicit ModelsServer(std::string body) : body_(std::move(body)) {
    // The handler keeps `this`, so the object must stay where it was built while the server runs.
    server_.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/json");
    });
    // Bound here, before the thread starts, so the port number is known as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The loop after it
    // waits for the server to run, so a test cannot ask too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ModelsServer() {
    // Stopping comes first, since it is what lets the thread's function return. The join must
    // follow: destroying a thread that is still joinable ends the program.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CatalogTest, ServedModels) {
  ModelsServer s(R"({"data":[{"id":"qwen2.5-7b-instruct-4bit","capabilities":{"vision":true}},
                    {"id":7},{"id":"/models/llama"},{"id":"m-r3-base","capabilities":1}]})");
  // The extra slashes check that the base address is trimmed before the request path is added.
  auto got = loader::served_models(s.base() + "//");
  // Three of four rows: the one whose id is a number is dropped. Asserted, because the lines below
  // index the list.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].vision);
  // In this row `capabilities` is a number, not an object. That counts as no vision and does not
  // cost the row.
  EXPECT_FALSE(got[2].vision);
  EXPECT_TRUE(loader::served_models("http://127.0.0.1:" + refused_.str()).empty());
  // Valid JSON of the wrong shape, with an object where the list should be, reads as no models.
  ModelsServer bad(R"({"data":{"id":"x"}})");
  EXPECT_TRUE(loader::served_models(bad.base()).empty());

  testkit::ScopedEnv port("VESK_MLX_PORT", std::to_string(s.port()).c_str());
  testkit::LocalServerPortsLock lock;
  const auto live = loader::live_discover();
  std::string mlx;
  // Limited to MLX, the endpoint this test controls, so entries under other provider names cannot
  // affect the result.
  for (const ModelEntry& e : live)
    if (e.provider == "MLX") mlx += e.model_id + "|" + e.path.value_or("-") + ";";
  // An absolute id also becomes the path, and "m-r3-base" is listed under its cleaned form, "m".
  EXPECT_EQ(mlx, "qwen2.5-7b-instruct-4bit|-;/models/llama|/models/llama;m|-;");
  // Served ids match by core: "qwen257binstruct" is a prefix of "qwen257binstruct4bit".
  EXPECT_TRUE(loader::is_served("Qwen2.5-7B-Instruct"));
  EXPECT_FALSE(loader::is_served("phi-4"));
}

// A server that is not running costs no curl run: its refusal of the connect is the answer
// curl would have come to. A server that accepts is still asked through curl.
TEST_F(CatalogTest, ARefusedEndpointIsNotAskedThroughCurl) {
  const fs::path bin = home() / "fake-bin";
  const fs::path ran = home() / "curl-ran";
  // The script records its arguments and then fails with 7, curl's code for a failed connection.
  // The file it writes is the evidence that it ran.
  testkit::write_file(bin / "curl", "#!/bin/sh\necho \"$@\" >> " + ran.string() + "\nexit 7\n");
  fs::permissions(bin / "curl", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  testkit::ScopedEnv on_path("PATH", path.c_str());
  EXPECT_TRUE(loader::served_models("http://127.0.0.1:" + refused_.str()).empty());
  EXPECT_FALSE(fs::exists(ran));
  ModelsServer up(R"({"data":[{"id":"x"}]})");
  EXPECT_TRUE(loader::served_models(up.base()).empty());  // the stand-in curl fails
  // Without this, the empty result above could also mean that curl was never started.
  EXPECT_NE(testkit::read_file(ran).find(up.base() + "/v1/models"), std::string::npos);
}

TEST_F(CatalogTest, WholeBuildFromEverySource) {
  testkit::LocalServerPortsLock lock;
  const fs::path m = home() / "models";
  make_mlx(m / "Qwen2.5-7B-Instruct-4bit");  // the live server serves it
  make_mlx(m / "Llama-3-8B");
  make_gguf(m / "gguf" / "tiny-Q4.gguf");
  make_gguf(m / "gguf" / "tiny-Q8.gguf");
  // Lies below the root's depth of 2, so it must not be listed. The two folders after it are
  // skipped for their names, which start with "." and "_".
  make_gguf(m / "a" / "b" / "c" / "too-deep.gguf");
  make_mlx(m / ".hidden" / "H");
  make_mlx(m / "_scratch" / "S");
  // Its core starts with that of Llama-3-8B, so by alias they match. Both ids name existing,
  // separate folders, which keeps them as two entries.
  make_mlx(m / "archive" / "Llama-3-8B-old");
  // The key variable is expected to be unset, so the model is listed but not available: a small
  // "a" in its line.
  provider_file(
      "cloud.toml",
      "provider_name = \"Cloud\"\nfactory_id = \"cloudy\"\nkey_vars = [\"NO_SUCH_KEY_61\"]"
      "\nmodels = [[\"Big\", \"big-1\", false, true, true, 200000, 4096]]\n");
  roots_file("[[roots]]\npath = \"~/models\"\nlabel = \"M\"\ndepth = 2\n");
  ModelsServer s(R"({"data":[{"id":"qwen2.5-7b-instruct-4bit"}]})");
  testkit::ScopedEnv port("VESK_MLX_PORT", std::to_string(s.port()).c_str());
  loader::Sources b = loader::build();
  const std::string g = (m / "gguf").string();
  // The Qwen folder ranks 2 and the live entry 5. The live one names no place on disk, so the
  // shared alias merges them and the folder's path is gone from the result.
  EXPECT_EQ(dump(b.entries),
            "Detect all models|__detect__||-|0|0|Aitrl\n"
            "Big|big-1|Cloud|-|200000|4096|aiTRl\n"
            "tiny-Q4|" +
                g + "/tiny-Q4.gguf|LM Studio|" + g +
                "|0|0|AiTrL\n"
                "tiny-Q8|" +
                g + "/tiny-Q8.gguf|LM Studio|" + g +
                "|0|0|AiTrL\n"
                "Llama-3-8B|" +
                (m / "Llama-3-8B").string() + "|MLX|" + (m / "Llama-3-8B").string() +
                "|0|0|AiTrL\n"
                "Llama-3-8B-old|" +
                (m / "archive/Llama-3-8B-old").string() + "|MLX|" +
                (m / "archive/Llama-3-8B-old").string() +
                "|0|0|AiTrL\n"
                "qwen2.5-7b-instruct-4bit|qwen2.5-7b-instruct-4bit|MLX|-|0|0|AiTrL\n")
      << "the served folder gives way to the live entry; the archive copy lies elsewhere on "
         "disk and stays";
  // The map takes display names to factory ids; "cloudy" differs from the name so that a mix-up
  // would show.
  EXPECT_EQ(b.providers.at("Cloud"), "cloudy");
  EXPECT_EQ(b.providers.at("LM Studio"), "lmstudio");
  EXPECT_EQ(b.providers.at("MLX"), "mlx");
}

TEST_F(CatalogTest, QueriesAndReload) {
  testkit::LocalServerPortsLock lock;
  // Three kinds of limits: q1 has both a context window and an output limit, mlx/QWEN-x has
  // neither, and z has a context window alone.
  provider_file("a.toml",
                "provider_name = \"Acme\"\nfactory_id = \"acme-f\"\nmodels = [[\"Qwen 2.5\", "
                "\"q1\", false, false, false, 32768, 4096], [\"Other\", \"mlx/QWEN-x\"], "
                "[\"Ä Grosses\", \"z\", false, false, false, 2048]]\n");
  ensure_loaded();
  const std::uint64_t n = reload::reload();
  // reload returns the number of entries in the new list, the detect entry included.
  EXPECT_EQ(n, catalog().size());
  EXPECT_EQ(query::filter::filter("").size(), n);
  // One hit is by name, "Qwen 2.5", and the other by id, "mlx/QWEN-x": both are searched, without
  // regard to case.
  EXPECT_EQ(query::filter::filter("QWEN").size(), 2u);
  // Case is also ignored outside ASCII, or "ä" would not find "Ä".
  EXPECT_EQ(query::filter::filter("ä gro").size(), 1u);
  EXPECT_EQ(query::filter::filter("detect").front().model_id, "__detect__");
  // The request is cut to the model's output limit. With no output limit the context window caps
  // it, so z gives 2048. A model with neither, or an unknown id, gets the 8192 asked for.
  EXPECT_EQ(request_max_tokens("q1", 8192), 4096u);
  EXPECT_EQ(request_max_tokens("z", 8192), 2048u);
  EXPECT_EQ(request_max_tokens("mlx/QWEN-x", 8192), 8192u);
  EXPECT_EQ(request_max_tokens("unknown", 8192), 8192u);
  EXPECT_EQ(ctx_window_for("q1"), 32768u);

  // A reference, not a copy, held across the next reload: it must still be readable afterwards and
  // show the old list.
  const std::vector<ModelEntry>& before = catalog();
  provider_file("b.toml",
                "provider_name = \"Later\"\nfactory_id = \"later\"\nmodels = "
                "[[\"L\", \"l1\"]]\n");
  reload::reload();
  EXPECT_TRUE(find("l1").has_value());
  EXPECT_FALSE(std::any_of(before.begin(), before.end(), [](const ModelEntry& e) {
    return e.model_id == "l1";
  })) << "a list handed out stays as it was";
  // find sees the new entry after a reload, but its provider is not in the maps, so the answer is
  // the same "openrouter" as for an unregistered name.
  EXPECT_EQ(provider_id("Later"), "openrouter");  // the maps belong to the first build
  EXPECT_EQ(provider_id("never-registered"), "openrouter");
}

}  // namespace
}  // namespace vesk::model_catalog
