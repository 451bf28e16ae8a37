// The weight-streaming stage of a chat request: when a request streams, through which persister,
// with which settings, and the line each staged request logs.
#include "win-tarvo-server/chat/request_stream_stage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/stream_forward.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/split_dir.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"
#include "win-tarvo-server/stream/persisters.h"
#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/tiered_persister.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// Checks the stage builder against small checkpoints on disk. The Model helper writes one shard,
// points the split root into its own temporary directory and fills the server state; a test then
// parses an override from JSON, builds the stage with standard error captured, and compares the
// persister's type, the context's fields and the logged line. Tests of the unbounded path assume
// process settings with streaming off, as the override is merged over them. The last test needs
// other process settings and therefore runs itself again in a child process.
StreamOverride override_of(const std::string& member) {
  return parse_stream_override(json::parse("{\"weight_stream\":" + member + "}")["weight_stream"]);
}

// Each name gets a 2 by 4 tensor of float32 zeros, 32 bytes of data. The tests depend on the names
// and the file size, not on the values.
void write_shard(const fs::path& path, const std::vector<std::string>& names) {
  std::unordered_map<std::string, mx::array> t;
  for (const std::string& n : names) t.insert_or_assign(n, mx::zeros({2, 4}, mx::float32));
  mx::save_safetensors(path.string(), t);
}

// A model directory with one small checkpoint shard of the generic Llama names, its split
// directory under a private split root, and the server state that names it.
struct Model {
  // Declaration order matters: the environment guards below take paths under root, so it is built
  // before them and destroyed after them.
  testkit::TempDir root{"stage"};
  testkit::ScopedEnv split_root{"QETA_SPLIT_DIR", (root.path() / "splits").c_str()};
  // This directory is never created; naming it keeps a packs directory from the surrounding
  // environment out of the layout detection.
  testkit::ScopedEnv packs{"QETA_ARCH_PACKS_DIR", (root.path() / "packs").c_str()};
  ServerState state;
  uint64_t weight_bytes = 0;
  std::string split;

  explicit Model(int layers = 2) {
    // The server links the architectures whole, which registers their streamed forwards; this
    // program links only the one it names.
    arch_register_stream("LlamaForCausalLM", &stream_forward);
    const fs::path dir = root.path() / "model-m";
    fs::create_directories(dir);
    std::vector<std::string> names = {"model.embed_tokens.weight", "model.norm.weight",
                                      "lm_head.weight"};
    for (int i = 0; i < layers; ++i) {
      names.push_back("model.layers." + std::to_string(i) + ".input_layernorm.weight");
    }
    write_shard(dir / "model.safetensors", names);
    testkit::write_file(dir / "config.json", "{}");
    // Measured from the written file, header included, so that a test can put a budget exactly at
    // the model's size or one byte below it.
    weight_bytes = fs::file_size(dir / "model.safetensors");
    state.model_dir = dir.string();
    state.config.arch = "LlamaForCausalLM";
    state.config.num_hidden_layers = layers;
    // Computed while split_root is in force, but not created: until make_split runs, nothing
    // exists at this path and an unbounded request stays resident.
    split = split_dir_for(state.model_dir);
  }
  // An empty directory is enough to get a stage; shard files matter only once a group is loaded.
  void make_split() { fs::create_directories(split); }

  // The stage and what it wrote to standard error.
  std::pair<RequestStreamStage, std::string> stage(const StreamOverride& o) {
    testing::internal::CaptureStderr();
    try {
      RequestStreamStage s = build_request_stream_stage(o, state);
      return {std::move(s), testing::internal::GetCapturedStderr()};
    } catch (...) {
      // The capture has to be ended on this path as well, because the test library allows one
      // standard error capture at a time and the next call would abort the program.
      testing::internal::GetCapturedStderr();
      throw;
    }
  }
  // Callers compare this with the whole captured text, so a match also shows that nothing else was
  // logged.
  std::string staged_line(const std::string& fields) const {
    return "[weight-stream] STAGED " + fields + " split=" + split + "\n";
  }
};

// An empty result means that nothing was thrown. An exception not derived from std::exception
// passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Checks both members, so a persister left behind without its context does not count as empty.
bool empty_stage(const RequestStreamStage& s) { return !s.persister && !s.context; }

// Skips its tests when the environment already turned streaming on, since cases such as a null
// override would then stream. The bounded tests do without this fixture because their path never
// reads the process settings.
class RequestStage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (weight_stream_settings().mode != WeightStreamMode::Off) {
      GTEST_SKIP() << "the process streaming settings are not the defaults";
    }
  }
};

// The split directory exists, so the mode alone decides. A value that is not an object, an empty
// object and an unknown mode leave the default of off, and naming the RAM tier does not switch
// streaming on.
TEST_F(RequestStage, ResidentWhenNothingAsksForStreaming) {
  Model m;
  m.make_split();
  for (const char* member : {"null", "\"on\"", "[\"on\"]", "{}", "{\"mode\":\"sometimes\"}",
                             "{\"mode\":\"OFF\",\"tier\":\"ram\"}"}) {
    auto [stage, log] = m.stage(override_of(member));
    EXPECT_TRUE(empty_stage(stage)) << member;
    EXPECT_EQ(log, "") << member;
  }
}

// Even mode on falls back quietly to the resident path when the split is absent.
TEST_F(RequestStage, NoSplitDirectoryMeansResident) {
  Model m;
  auto [stage, log] = m.stage(override_of(R"({"mode":"on"})"));
  EXPECT_TRUE(empty_stage(stage));
  EXPECT_EQ(log, "");
}

TEST_F(RequestStage, AnyEntryAtTheSplitPathCounts) {
  Model m;
  // Only the parent is created, which leaves the split path free for a regular file. The builder
  // asks whether an entry exists, not what kind it is.
  fs::create_directories(fs::path(m.split).parent_path());
  testkit::write_file(m.split, "not a directory");
  auto [stage, log] = m.stage(override_of(R"({"mode":"on"})"));
  EXPECT_TRUE(stage.context.has_value());
}

TEST_F(RequestStage, AutoStreamsOnlyAModelLargerThanTheBudget) {
  Model m;
  m.make_split();
  struct Case {
    std::string member;
    bool streams;
  };
  // The size comparison is strict: a budget equal to the weight bytes keeps the model resident,
  // and one byte less streams it. A missing or negative budget behaves like 0.
  const std::vector<Case> cases = {
      {R"({"mode":"auto","budget_bytes":0})", true},
      {R"({"mode":"auto"})", true},
      {R"({"mode":"auto","budget_bytes":)" + std::to_string(m.weight_bytes) + "}", false},
      {R"({"mode":"auto","budget_bytes":)" + std::to_string(m.weight_bytes - 1) + "}", true},
      {R"({"mode":"auto","budget_bytes":-5})", true},
  };
  for (const Case& c : cases) {
    auto [stage, log] = m.stage(override_of(c.member));
    EXPECT_EQ(stage.context.has_value(), c.streams) << c.member;
    EXPECT_EQ(stage.persister != nullptr, c.streams) << c.member;
    EXPECT_EQ(log.empty(), !c.streams) << c.member;
  }
  auto [stage, log] = m.stage(override_of(R"({"mode":"auto","budget_bytes":0})"));
  EXPECT_EQ(log, m.staged_line("mode=auto prefetch=0 budget=0 tier=ssd resident_embed=1 "
                               "compress=none streamable=1"));
  ASSERT_TRUE(stage.context);
  // The forced flag separates mode on from auto; here streaming came from the size comparison.
  EXPECT_FALSE(stage.context->forced);
  EXPECT_TRUE(stage.context->enabled);
  EXPECT_EQ(stage.context->persister, stage.persister.get());
  EXPECT_EQ(stage.current(), &*stage.context);
  auto* plain = dynamic_cast<SafetensorsPersister*>(stage.persister.get());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->dir(), m.split);
}

TEST_F(RequestStage, AutoNeverStreamsADirectoryWithoutWeightFiles) {
  Model m;
  m.make_split();
  // The split directory is still there, so only the missing weights can turn streaming down.
  fs::remove(fs::path(m.state.model_dir) / "model.safetensors");
  auto [stage, log] = m.stage(override_of(R"({"mode":"auto"})"));
  EXPECT_TRUE(empty_stage(stage));
  EXPECT_EQ(log, "");
}

TEST_F(RequestStage, CompressionTurnsPrefetchOffAndPicksTheCompressedShards) {
  Model m;
  m.make_split();
  // INT8 in the request is logged as int8, so the format name is read without regard to case. The
  // prefetch asked for must come out as 0.
  auto [stage, log] =
      m.stage(override_of(R"({"mode":"on","compress":"INT8","prefetch":true,"budget_bytes":5,)"
                          R"("resident_embeddings":false})"));
  EXPECT_EQ(log, m.staged_line("mode=on prefetch=0 budget=5 tier=ssd resident_embed=0 "
                               "compress=int8 streamable=1"));
  ASSERT_TRUE(stage.context);
  EXPECT_TRUE(stage.context->forced);
  EXPECT_FALSE(stage.context->stream.prefetch);
  EXPECT_FALSE(stage.context->stream.resident_embed);
  EXPECT_EQ(stage.context->stream.budget_bytes, 5u);
  auto* compressed = dynamic_cast<CompressedPersister*>(stage.persister.get());
  ASSERT_NE(compressed, nullptr);
  EXPECT_EQ(compressed->format(), CompressFormat::Int8);
  EXPECT_EQ(compressed->dir(), m.split);
  // Plain shards keep the prefetch the request asked for.
  auto [plain, plain_log] = m.stage(override_of(R"({"mode":"on","prefetch":true})"));
  ASSERT_TRUE(plain.context);
  EXPECT_TRUE(plain.context->stream.prefetch);
  EXPECT_NE(plain_log.find(" prefetch=1 "), std::string::npos) << plain_log;
}

TEST_F(RequestStage, RamTierCachesEveryLayerAndTheThreeOuterGroups) {
  Model m(40);
  m.make_split();
  // 44 groups on disk: one more than the cache may hold.
  std::vector<std::string> groups = {"embed", "norm", "head"};
  // Layers 0 to 40 make 41 files although the config says 40 layers, so with the three outer
  // groups there are 44.
  for (int i = 0; i < 41; ++i) groups.push_back("layer." + std::to_string(i));
  for (const std::string& g : groups) {
    write_shard(fs::path(m.split) / (g + ".safetensors"), {g + ".w"});
  }
  auto [stage, log] = m.stage(override_of(R"({"mode":"on","tier":"Ram"})"));
  EXPECT_EQ(log, m.staged_line("mode=on prefetch=0 budget=0 tier=ram resident_embed=1 "
                               "compress=none streamable=1"));
  ASSERT_TRUE(stage.context);
  EXPECT_EQ(stage.context->stream.tier, StreamTier::Ram);
  auto* tiered = dynamic_cast<TieredPersister*>(stage.persister.get());
  ASSERT_NE(tiered, nullptr);
  for (const std::string& g : groups) {
    WeightMap w = tiered->load_layer(g);
    EXPECT_EQ(w.count(g + ".w"), 1u) << g;
  }
  // Loading 44 groups into a cache of 40 + 3 entries must evict one. With only 43 groups on disk,
  // this size would not tell a capped cache from an unlimited one.
  EXPECT_EQ(tiered->cache_size(), 43u);
}

TEST_F(RequestStage, AnUnrecognisedArchitectureIsStagedAndReportedNotStreamable) {
  Model m;
  m.make_split();
  m.state.config.arch = "SomethingElse";
  auto [stage, log] = m.stage(override_of(R"({"mode":"on"})"));
  ASSERT_TRUE(stage.context);
  EXPECT_FALSE(stage.context->layout.streamable);
  EXPECT_EQ(log, m.staged_line("mode=on prefetch=0 budget=0 tier=ssd resident_embed=1 "
                               "compress=none streamable=0"));
  // The request then fails on the model thread, where the path is chosen.
  EXPECT_EQ(error_of([&] {
              // Searching backwards from position 0 can match only at the start, so this checks
              // the beginning of the message and leaves the rest free.
              select_forward_path(stage.current());
            }).rfind("weight-streaming unsupported: architecture 'SomethingElse'", 0),
            0u);
}

TEST_F(RequestStage, AStageMovesWithItsPersister) {
  Model m;
  m.make_split();
  auto [stage, log] = m.stage(override_of(R"({"mode":"on"})"));
  ModelPersister* p = stage.persister.get();
  // The context refers to the persister by raw pointer. Moving the owner does not move the object
  // on the heap, so the address must be the same afterwards.
  RequestStreamStage moved = std::move(stage);
  ASSERT_TRUE(moved.context);
  EXPECT_EQ(moved.context->persister, p);
  EXPECT_EQ(moved.persister.get(), p);
}

// --- bounded server ------------------------------------------------------------------------

TEST(BoundedStage, TheOverrideIsOnlyValidated) {
  Model m;
  // No split directory is made in this test: a bounded server reads the model's own shards and
  // must stage without one.
  m.state.bounded = true;
  m.state.hard_ceiling = 12345;
  m.state.config.tie_word_embeddings = false;
  const std::string refused = "bounded server requires streaming, SSD tier, no recompression";
  // One forbidden field is enough for a refusal, even beside an allowed one, as with nf4 and mode
  // on.
  for (const char* member : {R"({"tier":"ram"})", R"({"mode":"off"})", R"({"compress":"int8"})",
                             R"({"compress":"nf4","mode":"on"})"}) {
    EXPECT_EQ(error_of([&] { m.stage(override_of(member)); }), refused) << member;
  }
  // Mode auto passes because only off is refused. Its prefetch and its budget of 1 are then
  // ignored, and the context shows no prefetch and a budget of 12345.
  for (const char* member : {R"({"mode":"auto","prefetch":true,"budget_bytes":1})",
                             R"({"compress":"none"})", R"(null)", R"({"tier":"ssd"})"}) {
    auto [stage, log] = m.stage(override_of(member));
    EXPECT_EQ(log, "[weight-stream] STAGED indexed checkpoint; hard ceiling=12345; prefetch=0\n")
        << member;
    ASSERT_TRUE(stage.context) << member;
    const WeightStreamContext& c = *stage.context;
    EXPECT_TRUE(c.forced);
    EXPECT_FALSE(c.stream.prefetch);
    EXPECT_EQ(c.stream.budget_bytes, 12345u);
    EXPECT_EQ(c.stream.tier, StreamTier::Ssd);
    EXPECT_FALSE(c.stream.resident_embed);
    auto* indexed = dynamic_cast<IndexedCheckpointPersister*>(stage.persister.get());
    ASSERT_NE(indexed, nullptr);
    // There is no file for this group; it is found because the checkpoint shard holds a tensor
    // named under model.layers.1.
    EXPECT_TRUE(indexed->split_exists("layer.1"));
  }
  // Resident embeddings follow the model's tied flag.
  m.state.config.tie_word_embeddings = true;
  auto [tied, log] = m.stage({});
  ASSERT_TRUE(tied.context);
  EXPECT_TRUE(tied.context->stream.resident_embed);
}

TEST(BoundedStage, AnUnreadableCheckpointFailsTheRequest) {
  Model m;
  m.state.bounded = true;
  // The same removal gives an unbounded auto request an empty stage. Here it must throw, whatever
  // the message, because there is no resident fallback.
  fs::remove(fs::path(m.state.model_dir) / "model.safetensors");
  EXPECT_NE(error_of([&] { m.stage({}); }), "");
}

// --- server-wide settings in auto mode -----------------------------------------------------

// Runs in a child process of this test program whose environment says auto, since the process
// settings are read once.
TEST(StageUnderAutoSettings, TheRequestOverridesFieldByField) {
  // In the first process the variable is not auto, so the test starts the child and judges it by
  // its exit status. The child finds auto and goes on to the checks, which also ends the
  // recursion.
  const char* mode = std::getenv("QETA_WEIGHT_STREAM");
  if (mode == nullptr || std::string(mode) != "auto") {
    // The process id is written out because /proc/self inside the command would refer to the
    // shell, not to this test program.
    const std::string cmd =
        "QETA_WEIGHT_STREAM=auto /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=StageUnderAutoSettings.TheRequestOverridesFieldByField "
        ">/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return;
  }
  // Confirms that the child's settings really came from the variable before anything is concluded
  // from them.
  ASSERT_EQ(weight_stream_settings().mode, WeightStreamMode::Auto);
  Model m;
  m.make_split();
  struct Case {
    const char* member;
    bool streams;
  };
  // A member that is not an object is no override at all: "off" as a bare string does not
  // switch streaming off.
  for (const Case& c : {Case{"null", true}, Case{R"("off")", true}, Case{R"(["off"])", true},
                        Case{R"({"mode":"OFF"})", false}, Case{R"({"mode":"sometimes"})", true},
                        Case{R"({"budget_bytes":-5})", true}, Case{R"({"tier":"flash"})", true}}) {
    auto [stage, log] = m.stage(override_of(c.member));
    EXPECT_EQ(stage.context.has_value(), c.streams) << c.member;
    // The streaming rows share one expected line: an unknown mode or tier and a negative budget
    // leave auto, ssd and 0 in place. Only a recognised off, in capitals here, stops streaming.
    if (c.streams) {
      EXPECT_EQ(log, m.staged_line("mode=auto prefetch=0 budget=0 tier=ssd resident_embed=1 "
                                   "compress=none streamable=1"))
          << c.member;
    }
  }
}

}  // namespace
}  // namespace quon
