// The model-roots file as written (first run, rewrite, added root), read back by Python's
// TOML reader; the edits' errors; the walk; the probes; and the rescan.
#include "vesk/model_files/roots/probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/model_files/roots/edit.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/util/rt/process.h"

namespace vesk::model_catalog::roots {
namespace {

namespace fs = std::filesystem;

// What Python's own TOML reader makes of a file, as JSON.
nlohmann::json tomllib(const fs::path& p) {
  // An independent reader is used so that the writer and this program's own parser cannot agree on
  // the same mistake. The path travels as an argument, which avoids quoting it inside the script.
  rt::Command cmd{.argv = {"/usr/bin/python3", "-c",
                           "import json,sys,tomllib;print(json.dumps(tomllib.load(open(sys.argv[1],"
                           "'rb'))))",
                           p.string()}};
  auto r = rt::run(cmd);
  // A failed run answers JSON null instead of trying to parse its output.
  if (!r || !r->status.success()) return nullptr;
  return nlohmann::json::parse(r->out);
}

// The smallest folder that `is_mlx_dir` accepts. It looks at file names only, so the contents do
// not matter.
void make_mlx(const fs::path& dir) {
  testkit::write_file(dir / "config.json", "{}");
  testkit::write_file(dir / "model.safetensors", "x");
}

// Gives each test an empty home folder and a narrowed environment, so that tools installed on the
// machine do not show up in the results. `file()` answers from a cached copy that outlives a test,
// hence the invalidation before and after each one. `text()` reads the bytes on disk and `file()`
// the parsed record; the tests compare both.
class RootsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each of these would steer a probe away from its default folder. Without USER, `volume_dirs`
    // answers only /mnt.
    for (const char* v : {"HF_HUB_CACHE", "HF_HOME", "OLLAMA_MODELS", "XDG_DATA_HOME", "USER"})
      env_.emplace_back(std::make_unique<testkit::ScopedEnv>(v, nullptr));
    // Keeps `which` itself reachable while hiding an lms program installed elsewhere.
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("PATH", "/usr/bin:/bin"));
    invalidate();
  }
  void TearDown() override { invalidate(); }
  fs::path home() const { return home_.path(); }
  std::string text() const { return testkit::read_file(config_path()); }
  // Without the invalidation, `file()` could still answer from the text before this one.
  void put(const std::string& t) {
    testkit::write_file(config_path(), t);
    invalidate();
  }
  testkit::TempHome home_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

TEST_F(RootsFileTest, FirstRunTextWithNothingFound) {
  // Asking for the record is what writes the first-run text, so this call must come before
  // `text()`.
  EXPECT_TRUE(file().roots.empty());
  EXPECT_EQ(text(),
            "# Where vesk looks for models. Edit this file — no rebuild needed.\n"
            "# Paths may use `~`. Delete or set `enabled = false` to mute a root.\n"
            "\n"
            "raziduvo_root = \"~/.vesk-raziduvo\"         # the raziduvo; vesk picks the MODEL, "
            "the run is auto-resolved\n"
            "\n"
            "# Extra folders scanned for models. A directory holding config.json + *.safetensors "
            "is an MLX\n"
            "# model; a *.gguf file is a GGUF model. `depth` is how many levels below `path` to "
            "walk.\n"
            "# [[roots]]\n"
            "# path  = \"~/models/unsloth-exports\"\n"
            "# label = \"Unsloth\"\n"
            "# depth = 2\n");
  EXPECT_EQ(file().raziduvo_root, "~/.vesk-raziduvo");
}

TEST_F(RootsFileTest, FirstRunTextListsWhatTheProbesFound) {
  fs::create_directories(home() / ".ollama" / "models");
  fs::create_directories(home() / ".cache" / "huggingface" / "hub");
  // Names the same folder as the HuggingFace default. The expected text lists it once, under
  // HuggingFace, because that probe runs before the OMLX one.
  testkit::write_file(home() / ".omlx" / "settings.json",
                      "{\"modelsPath\": \"" + (home() / ".cache/huggingface/hub").string() + "\"}");
  fs::create_directories(home() / ".lmstudio" / "models" / "local");
  // An empty file is enough, since the fallback in `lms_bin` only asks for a regular file.
  testkit::write_file(home() / ".lmstudio" / "bin" / "lms", "");
  (void)file();
  const std::string want =
      "# Auto-probed on first run — edit freely; re-run `vesk catalog rescan-roots` to add new "
      "dirs.\n"
      "# Paths may use `~`. Set `enabled = false` to mute a root without deleting it.\n\n"
      "lmstudio_dir  = \"~/.lmstudio/models\"      # `lms` paths are relative to this\n"
      "lms_bin       = \"~/.lmstudio/bin/lms\"     # LM Studio CLI\n"
      "raziduvo_root = \"~/.vesk-raziduvo\"\n"
      "\n[[roots]]\npath  = \"~/.cache/huggingface/hub\"\nlabel = \"HuggingFace\"\ndepth = 2\n"
      "\n[[roots]]\npath  = \"~/.ollama/models\"\nlabel = \"Ollama\"\ndepth = 2\n"
      "\n[[roots]]\npath  = \"~/.lmstudio/models/local\"\nlabel = \"LM Studio\"\ndepth = 2\n";
  EXPECT_EQ(text(), want);
  // `probe()` passes no roots, so folders already listed in the file are reported again and the
  // text comes out the same.
  EXPECT_EQ(format_probe(probe()), want) << "what `vesk catalog probe` prints";
  EXPECT_EQ(tomllib(config_path())["roots"].size(), 3u);
}

TEST_F(RootsFileTest, RewriteLayoutReadsBackUnchanged) {
  RootsFile f;
  // Backslashes, quotes and, below, a tab exercise the escaping of TOML strings.
  f.lms_bin = "C:\\Program Files\\lms \"x\"";
  f.raziduvo_root = "~/r";
  // The first root departs from the defaults, the second does not: `enabled` and `exclude` are
  // written only for the first.
  f.roots = {Root{"~/a", "", 3, false, {"tmp", "Old \"one\""}}, Root{"/b\tc", "B", 2, true, {}}};
  // A rewrite starts from the record, so both the comment and the unknown key disappear.
  put("# comment that goes\nunknown = 1\n");
  ASSERT_TRUE(write(f));
  EXPECT_EQ(text(),
            "# Where vesk looks for models. Edit here or in vesk's model picker (press `a`).\n"
            "# Paths may use `~`. Set `enabled = false` to mute a root without deleting it.\n\n"
            "lms_bin = \"C:\\\\Program Files\\\\lms \\\"x\\\"\"\n"
            "raziduvo_root = \"~/r\"\n"
            "\n[[roots]]\npath  = \"~/a\"\nlabel = \"\"\ndepth = 3\nenabled = false\n"
            "exclude = [\"tmp\", \"Old \\\"one\\\"\"]\n"
            "\n[[roots]]\npath  = \"/b\\tc\"\nlabel = \"B\"\ndepth = 2\n");
  // Makes the comparison read the written text instead of a cached copy.
  invalidate();
  EXPECT_EQ(file(), f);
  const nlohmann::json j = tomllib(config_path());
  EXPECT_EQ(j["lms_bin"], *f.lms_bin);
  EXPECT_EQ(j["roots"][0]["exclude"][1], "Old \"one\"");
}

TEST_F(RootsFileTest, ReadingRules) {
  // An unknown key is ignored, and a root with only a path gets an empty label, depth 2 and the
  // enabled state.
  put("future = 1\n[[roots]]\npath = \"~/x\"\n");
  EXPECT_EQ(file().roots, (std::vector<Root>{Root{"~/x", "", 2, true, {}}}));
  // A root may also be an array, read by position as path, label and depth.
  put("roots = [[\"~/p\", \"L\", 1]]\n");
  EXPECT_EQ(file().roots, (std::vector<Root>{Root{"~/p", "L", 1, true, {}}}));
  // A missing path, a negative depth and a wrong type each make the whole file count as empty.
  for (const char* bad :
       {"[[roots]]\nlabel = \"x\"\n", "[[roots]]\npath = \"a\"\ndepth = -1\n", "lms_bin = 3\n"}) {
    put(bad);
    EXPECT_TRUE(file().roots.empty() && !file().lms_bin) << bad;
    EXPECT_EQ(text(), bad) << "an invalid file is not touched";
  }
  // Only "~/" is expanded; a lone "~" stays as it is.
  EXPECT_EQ(expand("~"), fs::path("~"));
  EXPECT_EQ(expand("~/"), home() / "");
}

TEST_F(RootsFileTest, AddRootAndEdits) {
  fs::create_directories(home() / "w" / "Models");
  // The text has no final newline, so `add_root` must end the last line before it appends its
  // block. The comment holds the quoted path of a folder that is not a root.
  put("# keep me: \"" + (home() / "dup").string() + "\"\nraziduvo_root = \"~/r\"");
  fs::create_directories(home() / "dup");
  // The input is trimmed and expanded, and the last path component becomes the label.
  EXPECT_EQ(add_root(" ~/w/Models\n"), "Models");
  EXPECT_EQ(add_root("~/dup").error(), "already a scan root") << "found in the comment";
  EXPECT_EQ(add_root("~/nope").error(), "not a folder: " + (home() / "nope").string());
  EXPECT_EQ(text(), "# keep me: \"" + (home() / "dup").string() +
                        "\"\nraziduvo_root = \"~/r\"\n\n[[roots]]\npath  = \"" +
                        (home() / "w/Models").string() + "\"\nlabel = \"Models\"\ndepth = 2\n");
  // `add_root` leaves the cached copy alone, while the edits by index start from it; without this
  // they would not see the new root.
  invalidate();
  EXPECT_EQ(toggle_enabled(1).error(), "no such root");
  EXPECT_EQ(set_path(0, "~/nope").error(), "not a folder: " + (home() / "nope").string());
  EXPECT_EQ(remove(3).error(), "no such root");
  ASSERT_EQ(toggle_enabled(0), false);
  invalidate();
  EXPECT_FALSE(file().roots[0].enabled);

  // A file that exists but cannot be read refuses the addition instead of being replaced.
  const std::string broken = "raziduvo_root = \"\xff\"\n";
  put(broken);
  // The folder exists, so the refusal comes from the invalid UTF-8 in the file and not from the
  // folder check.
  EXPECT_FALSE(add_root("~/w"));
  EXPECT_EQ(text(), broken);
}

TEST_F(RootsFileTest, Walk) {
  const fs::path r = home() / "m";
  make_mlx(r / "A");
  make_mlx(r / "A" / "inner");  // inside a model folder: not descended into
  testkit::write_file(r / "one.gguf", "g");
  // An upper-case extension, a leading dot and a leading underscore each keep a file out of the
  // expected lists below.
  testkit::write_file(r / "CAPS.GGUF", "g");
  testkit::write_file(r / ".hidden.gguf", "g");
  testkit::write_file(r / "_skip.gguf", "g");
  testkit::write_file(r / "d1" / "two.gguf", "g");
  testkit::write_file(r / "d1" / "d2" / "three.gguf", "g");
  testkit::write_file(r / "Tmp" / "x.gguf", "g");
  testkit::write_file(r / "cfg-only" / "config.json", "{}");
  testkit::write_file(r / "store" / "s.gguf", "g");
  // Makes store the LM Studio folder; its model is then expected neither below ~/m nor when store
  // is a root itself.
  put("lmstudio_dir = \"~/m/store\"\n");
  auto ids = [&](const Root& root) {
    std::vector<std::string> out;
    for (const ModelEntry& e : discover({root}))
      out.push_back(fs::path(e.model_id).lexically_relative(r).string());
    // Sorted because directory order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(Root{"~/m", "", 0, true, {}}), (std::vector<std::string>{"A", "one.gguf"}));
  // Depth 2 reaches d1/two.gguf but not d1/d2/three.gguf, and "tmp" also excludes the folder
  // spelled Tmp.
  EXPECT_EQ(ids(Root{"~/m", "", 2, true, {"tmp"}}),
            (std::vector<std::string>{"A", "d1/two.gguf", "one.gguf"}));
  EXPECT_TRUE(ids(Root{"~/m", "", 2, false, {}}).empty());
  EXPECT_TRUE(ids(Root{"~/m/store", "", 2, true, {}}).empty());
  const ModelEntry g = gguf_row(r / "d1" / "two.gguf");
  EXPECT_EQ(g.display_name, "two");
  // The path of a GGUF row is the folder that holds the file, not the file.
  EXPECT_EQ(g.path, (r / "d1").string());
  EXPECT_EQ(g.provider, "LM Studio");
  EXPECT_EQ(mlx_row("A", r / "A").provider, "MLX");
  EXPECT_TRUE(is_mlx_model(r / "A"));
  EXPECT_FALSE(is_mlx_model(r / "cfg-only"));
}

TEST_F(RootsFileTest, VolumeScanAndCoverage) {
  const fs::path v = home() / "vol";
  make_mlx(v / "a" / "M1");
  // This folder lies three levels below the volume, the deepest that `scan_volume` tests. The file
  // under e is not reported separately, as the search stops at d.
  testkit::write_file(v / "b" / "c" / "d" / "q.gguf", "g");
  testkit::write_file(v / "b" / "c" / "d" / "e" / "deep.gguf", "g");
  std::vector<fs::path> found;
  scan_volume(v, 0, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{v / "a" / "M1", v / "b" / "c" / "d"}));

  const Root root{"~/vol", "", 1, true, {"Skip"}};
  EXPECT_TRUE(covered_by(v, root));
  EXPECT_TRUE(covered_by(v / "a", root));
  EXPECT_FALSE(covered_by(v / "a" / "M1", root));
  EXPECT_FALSE(covered_by(v / "skip", root));
  // The root is disabled and still excludes.
  EXPECT_TRUE(excluded_by(v / "skip" / "x", Root{"~/vol", "", 1, false, {"Skip"}}));
  EXPECT_EQ(rel_depth(v, v / "a" / "b"), 2u);
  EXPECT_EQ(rel_depth(v, home()), std::nullopt);
  EXPECT_EQ(tildeify(home()), "~");
  EXPECT_EQ(tildeify(home() / "x"), "~/x");
  EXPECT_EQ(tildeify("/elsewhere"), "/elsewhere");
}

TEST_F(RootsFileTest, WhichFindsTheLmsProgram) {
  const fs::path bin = home() / "bin";
  testkit::write_file(bin / "lms", "#!/bin/sh\n");
  // `which` reports only executable files.
  fs::permissions(bin / "lms", fs::perms::owner_all);
  // The old entries stay in PATH because the `which` program must be found too.
  testkit::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(which_lms(), bin / "lms");
  EXPECT_EQ(probe().lms_bin, "~/bin/lms");
}

TEST_F(RootsFileTest, RescanMergesNewFolders) {
  fs::create_directories(home() / ".ollama" / "models");
  fs::create_directories(home() / "muted");
  // The probe finds ~/.ollama/models one level below this root, which is within its depth of 1, so
  // nothing is added.
  put("lms_bin = \"/opt/lms\"\n[[roots]]\npath = \"~/.ollama\"\ndepth = 1\nexclude = [\"x\"]\n");
  auto r = rescan_roots();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::pair<std::size_t, std::size_t>{0, 1})) << "covered by the root above";
  EXPECT_EQ(file().raziduvo_root, "~/.vesk-raziduvo");
  // No lms program was found, so the merge keeps the value from the file.
  EXPECT_EQ(file().lms_bin, "/opt/lms");

  fs::create_directories(home() / ".cache" / "huggingface" / "hub");
  r = rescan_roots();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<std::size_t, std::size_t>{1, 2}));
  EXPECT_EQ(tomllib(config_path())["roots"][1]["path"], "~/.cache/huggingface/hub");
  // Running it again adds nothing: the folder added before is now a root.
  EXPECT_EQ(rescan_roots().value(), (std::pair<std::size_t, std::size_t>{0, 2}));

  // A disabled root is not added again although it covers nothing.
  put("[[roots]]\npath = \"~/.cache/huggingface/hub\"\nenabled = false\n");
  EXPECT_EQ(rescan_roots().value().first, 1u) << "only Ollama's folder";

  const std::string malformed = "[[roots]\npath = 1\n";
  put(malformed);
  // The parse error ends the rescan before it writes, so the text stays as the user left it.
  EXPECT_FALSE(rescan_roots());
  EXPECT_EQ(text(), malformed);
}

}  // namespace
}  // namespace vesk::model_catalog::roots
