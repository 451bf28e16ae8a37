// Sidecar location keys and the architecture-pack compatibility table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/model/mtp_sidecar.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

using ScopedEnv = testkit::ScopedEnv;

// Covers how sidecar directories are named, how architecture packs are read and chosen, and when a
// checkpoint split counts as complete. The sidecar tests work from text normalising up to full
// paths. The pack tests write small files into a temporary directory and pass it along, first
// parsing single files and then resolving architectures against the whole directory. Tests of
// default locations set environment variables through scoped objects.
TEST(MtpSidecar, NamePartAndHash) {
  EXPECT_EQ(mtp_sanitize_key_part("Qwen3.5 9B (4bit)"), "Qwen3.5-9B-4bit");
  EXPECT_EQ(mtp_sanitize_key_part(std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_EQ(mtp_sanitize_key_part("  (!) @@ "), "model");
  EXPECT_EQ(mtp_sanitize_key_part(""), "model");
  EXPECT_EQ(mtp_sanitize_key_part("--a--b--"), "a-b");
  EXPECT_EQ(mtp_sanitize_key_part("mod\xC3\xA8le"), "mod-le");
  EXPECT_EQ(mtp_hex64(mtp_fnv1a64("abc")), "e71fa2190541574b");
  EXPECT_EQ(mtp_hex64(mtp_fnv1a64("")), "cbf29ce484222325");
  EXPECT_EQ(mtp_hex64(1), "0000000000000001");
}

TEST(MtpSidecar, KeyOfModelDirectory) {
  testkit::TempDir dir;
  // The key hashes the normalised path, so the expected value has to start from the canonical
  // directory.
  fs::path model = fs::canonical(dir.path()) / "Qwen3.5 9B (4bit)";
  fs::create_directories(model);
  std::string key = mtp_sidecar_model_key(model.string());
  EXPECT_EQ(key, "Qwen3.5-9B-4bit-" + mtp_hex64(mtp_fnv1a64(model.string())));
  // Relative and linked spellings of the same directory share the key.
  fs::create_directory_symlink(model, dir.path() / "link");
  EXPECT_EQ(mtp_sidecar_model_key((dir.path() / "link").string()), key);
  EXPECT_EQ(mtp_sidecar_model_key(model.string() + "/./"), key);
  // Same last name, different directory: different key.
  fs::create_directories(dir.path() / "b" / "Qwen3.5 9B (4bit)");
  EXPECT_NE(mtp_sidecar_model_key((dir.path() / "b" / "Qwen3.5 9B (4bit)").string()), key);

  ScopedEnv root("QETA_MTP_SIDECAR_DIR", "side//cars/./x/..");
  // Lexical normalising drops "x/.." but keeps the trailing slash, and path comparison tells
  // "side/cars/" from "side/cars".
  EXPECT_EQ(mtp_sidecar_root(), fs::path("side/cars/"));
  EXPECT_EQ(mtp_sidecar_path(model.string()), fs::path("side/cars/") / key / "mtp.safetensors");
}

TEST(MtpSidecar, DefaultRootBesideProgram) {
  ScopedEnv unset("QETA_MTP_SIDECAR_DIR", nullptr);
  EXPECT_EQ(mtp_sidecar_root(), os::exe_dir() / "mtp-sidecar");
  // An empty value must act like an unset one here, unlike the packs variable tested further down.
  ScopedEnv empty("QETA_MTP_SIDECAR_DIR", "");
  EXPECT_EQ(mtp_sidecar_root(), os::exe_dir() / "mtp-sidecar");
}

// Each test gets a fresh fixture and so its own empty packs directory.
class ArchPacks : public ::testing::Test {
 protected:
  void pack(const std::string& name, const std::string& text) {
    testkit::write_file(dir_.path() / name, text);
  }
  std::string dir() const { return dir_.path().string(); }
  testkit::TempDir dir_;
};

TEST_F(ArchPacks, SplitCsv) {
  using archcompat::split_csv;
  EXPECT_EQ(split_csv("A, B"), (std::vector<std::string>{"A", "B"}));
  // Empty pieces are dropped, so doubled and trailing commas do no harm.
  EXPECT_EQ(split_csv("A,,B,"), (std::vector<std::string>{"A", "B"}));
  // Spaces are trimmed before the surrounding quotes are removed.
  EXPECT_EQ(split_csv(" \"A\" , B "), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(split_csv(""), std::vector<std::string>{});
}

TEST_F(ArchPacks, LineReader) {
  // The sample mixes a section header, a '#' inside and outside quotes, an unquoted value with
  // trailing spaces and a carriage return, a line without '=' and an unknown key. None of these
  // may make the pack fail.
  pack("a.toml",
       "# comment\n"
       "[pack]\n"
       "architectures = \"FooModel, BarModel\"  # two names\n"
       "layer_prefix = \"model.decoder.layers.\"\n"
       "embed = \"model.embed#tokens\"\n"
       "final_norm=model.norm   \r\n"
       "lm_head = \"\n"
       "tied_default = \"true\"\n"
       "no equals sign here\n"
       "unknown = 5\n");
  ArchPack p;
  ASSERT_TRUE(parse_arch_pack(dir() + "/a.toml", p));
  EXPECT_EQ(p.architectures, (std::vector<std::string>{"FooModel", "BarModel"}));
  EXPECT_EQ(p.layer_prefix, "model.decoder.layers.");
  EXPECT_EQ(p.embed, "model.embed#tokens");
  EXPECT_EQ(p.final_norm, "model.norm");
  EXPECT_EQ(p.lm_head, "\"");  // one quote is not a pair
  EXPECT_TRUE(p.tied_default);
  EXPECT_EQ(p.path, dir() + "/a.toml");

  // The outer quotes are taken off the whole value before the split, so A", "B is what gets cut at
  // the comma and each name keeps one stray quote.
  pack("q.toml", "architectures = \"A\", \"B\"\nlayer_prefix = x.\n");
  ASSERT_TRUE(parse_arch_pack(dir() + "/q.toml", p));
  EXPECT_EQ(p.architectures, (std::vector<std::string>{"A\"", "\"B"}));
  // TOML arrays are not understood: the brackets stay attached to the first and last pieces, and
  // just the middle one has a matching pair of quotes to lose.
  pack("arr.toml", "architectures = [\"A\", \"B\", \"C\"]\nlayer_prefix = x.\n");
  ASSERT_TRUE(parse_arch_pack(dir() + "/arr.toml", p));
  EXPECT_EQ(p.architectures, (std::vector<std::string>{"[\"A\"", "B", "\"C\"]"}));

  pack("t.toml", "architectures = A\nlayer_prefix = x.\ntied_default = 1\n");
  ASSERT_TRUE(parse_arch_pack(dir() + "/t.toml", p));
  EXPECT_FALSE(p.tied_default);
  // A repeated key replaces the earlier value instead of adding to it.
  pack("dup.toml", "architectures = A, B\narchitectures = C\nlayer_prefix = x.\n");
  ASSERT_TRUE(parse_arch_pack(dir() + "/dup.toml", p));
  EXPECT_EQ(p.architectures, std::vector<std::string>{"C"});

  // A failed parse must leave the caller's pack as it was, which the preset prefix makes visible.
  ArchPack untouched;
  untouched.layer_prefix = "keep";
  // The byte order mark sticks to the first key, so no architectures are found. The literal is
  // split in two because the 'a' would otherwise be read as another digit of the hex escape.
  pack("bom.toml",
       "\xEF\xBB\xBF"
       "architectures = A\nlayer_prefix = x.\n");
  EXPECT_FALSE(parse_arch_pack(dir() + "/bom.toml", untouched));
  pack("noprefix.toml", "architectures = A\n");
  EXPECT_FALSE(parse_arch_pack(dir() + "/noprefix.toml", untouched));
  EXPECT_FALSE(parse_arch_pack(dir() + "/missing.toml", untouched));
  EXPECT_EQ(untouched.layer_prefix, "keep");
  EXPECT_TRUE(untouched.architectures.empty());
}

TEST_F(ArchPacks, CompatibilityDecision) {
  // The packs directory is still empty, so the name alone decides.
  LayerLayout g = resolve_arch_compat("Qwen3ForCausalLM", false, dir());
  EXPECT_TRUE(g.streamable);
  EXPECT_EQ(g.family, "generic");
  EXPECT_EQ(g.layer_prefix, "model.layers.");
  EXPECT_EQ(g.embed, "model.embed_tokens");
  EXPECT_EQ(g.final_norm, "model.norm");
  EXPECT_EQ(g.lm_head, "lm_head");
  EXPECT_FALSE(g.tied);
  EXPECT_TRUE(g.reason.empty());
  // The suffix by itself is enough for the generic layout, and the caller's tied flag passes
  // through.
  EXPECT_TRUE(resolve_arch_compat("ForCausalLM", true, dir()).tied);

  LayerLayout n = resolve_arch_compat("Qwen4ExpForConditionalGeneration", false, dir());
  EXPECT_FALSE(n.streamable);
  EXPECT_EQ(n.family, "Qwen4ExpForConditionalGeneration");
  EXPECT_TRUE(n.layer_prefix.empty());
  EXPECT_EQ(n.reason,
            "architecture 'Qwen4ExpForConditionalGeneration' is not a Llama/Mistral-family "
            "*ForCausalLM; weight streaming falls back to resident (add a packs/<family>.toml to "
            "opt this architecture in).");

  pack("b.toml",
       "architectures = Qwen4ExpForConditionalGeneration\nlayer_prefix = lm.layers.\n"
       "embed = lm.embed\ntied_default = true\n");
  // Names the same architecture as b.toml, so file order has to decide between them.
  pack("A.toml", "architectures = Qwen4ExpForConditionalGeneration\nlayer_prefix = first.\n");
  pack("c.toml", "architectures = LlamaForCausalLM\nlayer_prefix = llama.\n");
  pack("d.toml", "architectures = GemmaModel\n");  // no prefix: ignored
  // The extension is matched by case, so this file is not a pack.
  pack("e.TOML", "architectures = OtherModel\nlayer_prefix = o.\n");
  pack("[h].toml", "[section]\narchitectures = Hdr\nlayer_prefix = h.\n");

  auto packs = discover_arch_packs(dir());
  // A.toml, [h].toml, b.toml and c.toml remain, in byte order: 'A' is 0x41, '[' is 0x5B and 'b' is
  // 0x62.
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_EQ(fs::path(packs[0].path).filename(), "A.toml");
  EXPECT_EQ(fs::path(packs[1].path).filename(), "[h].toml");

  LayerLayout p = resolve_arch_compat("Qwen4ExpForConditionalGeneration", false, dir());
  EXPECT_TRUE(p.streamable);
  EXPECT_EQ(p.family, "Qwen4ExpForConditionalGeneration");
  EXPECT_EQ(p.layer_prefix, "first.");  // upper-case initial sorts first
  // A.toml sets no tied_default, and nothing is merged in from b.toml, which does.
  EXPECT_FALSE(p.tied);
  fs::remove(dir_.path() / "A.toml");
  // The directory is read again on each call, so removing A.toml takes effect at once.
  p = resolve_arch_compat("Qwen4ExpForConditionalGeneration", false, dir());
  EXPECT_EQ(p.layer_prefix, "lm.layers.");
  EXPECT_EQ(p.embed, "lm.embed");
  EXPECT_TRUE(p.tied);  // the pack's default ties the head

  // The name also fits the generic rule, but a matching pack goes first.
  EXPECT_EQ(resolve_arch_compat("LlamaForCausalLM", false, dir()).family, "LlamaForCausalLM");
  EXPECT_EQ(resolve_arch_compat("LlamaForCausalLM", false, dir()).layer_prefix, "llama.");
  EXPECT_EQ(resolve_arch_compat("Hdr", false, dir()).layer_prefix, "h.");
  EXPECT_FALSE(resolve_arch_compat("GemmaModel", false, dir()).streamable);
  EXPECT_FALSE(resolve_arch_compat("OtherModel", false, dir()).streamable);
  // Pack names must match in full; one extra letter is enough to miss.
  EXPECT_FALSE(resolve_arch_compat("Qwen4ExpForConditionalGenerationX", false, dir()).streamable);
  // A plain file or a missing directory gives an empty list, not an error.
  EXPECT_TRUE(discover_arch_packs(dir() + "/b.toml").empty());
  EXPECT_TRUE(discover_arch_packs(dir() + "/missing").empty());
}

TEST_F(ArchPacks, PacksDirectory) {
  {
    ScopedEnv unset("QETA_ARCH_PACKS_DIR", nullptr);
    EXPECT_EQ(default_arch_packs_dir(), (os::exe_dir() / "arch-packs").string());
  }
  // A set but empty variable is taken literally instead of falling back to the default, and the
  // empty directory name yields no packs.
  ScopedEnv empty("QETA_ARCH_PACKS_DIR", "");
  EXPECT_EQ(default_arch_packs_dir(), "");
  EXPECT_TRUE(discover_arch_packs(default_arch_packs_dir()).empty());
  ScopedEnv set("QETA_ARCH_PACKS_DIR", "rel/packs");
  EXPECT_EQ(default_arch_packs_dir(), "rel/packs");
}

TEST_F(ArchPacks, SplitChecks) {
  std::string shard = dir() + "/layer.0.safetensors";
  EXPECT_FALSE(split_exists(shard));
  testkit::write_file(shard, "x");
  // The shard alone does not count: a split is complete when the ".done" marker exists too, and
  // the marker alone is not enough either.
  EXPECT_FALSE(split_exists(shard));
  testkit::write_file(shard + ".done", "");
  EXPECT_TRUE(split_exists(shard));
  fs::remove(shard);
  EXPECT_FALSE(split_exists(shard));

  std::string split = dir() + "/split/a";
  // Even a request for 0 bytes creates the directory with its missing parents.
  EXPECT_NO_THROW(ensure_free_space(split, 0));
  EXPECT_TRUE(fs::is_directory(split));
  try {
    // 2^62 bytes are 4611686018.427388 GB, yet the expected message names about 0.067 GB more, so
    // the amount checked is larger than the bare request.
    ensure_free_space(split, uint64_t{1} << 62);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    std::string m = e.what();
    // rfind from position 0 tests for a prefix; the free space that follows differs between
    // machines and is left out.
    EXPECT_EQ(m.rfind("checkpoint split needs 4611686018.494496 GB but only ", 0), 0u) << m;
    EXPECT_NE(m.find(" GB free on " + split), std::string::npos) << m;
  }
  // With the largest possible request, that addition must not overflow into a small number that
  // would seem to fit.
  EXPECT_THROW(ensure_free_space(split, UINT64_MAX), std::runtime_error);  // no wrap-around
}

}  // namespace
}  // namespace quon
