/*
 * Exercises the quantiser and the expert pruner end to end on small safetensors files built in
 * temporary directories. The lower tests pin the shard writer's exact bytes and the
 * weight-selection rules; the checkpoint tests then run whole directories through quantisation or
 * pruning and read the results back with the header reader, the tensor loader or the JSON parser.
 * The plan tests feed text profiles or scale tensors in and compare the kept expert ids. Failures
 * are checked by message text, so rewording an error in the library breaks tests here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tensor/safetensors.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/quant/prune.h"
#include "win-tarvo-server/quant/prune_plan.h"
#include "win-tarvo-server/quant/quantize_checkpoint.h"
#include "win-tarvo-server/quant/shard_writer.h"
#include "win-tarvo-server/quant/weight_quant.h"
#include "win-tarvo-server/stream/st_header.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using qck::OutBlob;

std::string slurp(const fs::path& p) { return testkit::read_file(p); }

// Turns a throw into its message so that a test can compare text. Only exceptions derived from
// std::exception are caught; a call that returns normally gives the marker "(no error)", which
// then shows up in the failed comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The byte count is passed apart from the shape and nothing checks that they agree, so the caller
// has to work it out: four BF16 values need 8 bytes.
OutBlob blob(const std::string& name, const std::string& dtype, std::vector<uint64_t> shape,
             size_t bytes, uint8_t fill = 0) {
  return OutBlob{name, dtype, std::move(shape), std::vector<uint8_t>(bytes, fill)};
}

TEST(ShardWriter, WritesTheFixedFormByteForByte) {
  testkit::TempDir dir;
  qck::ShardMap map;
  const fs::path one = dir.path() / "sub" / "one.safetensors";
  fs::create_directories(one.parent_path());
  std::vector<OutBlob> blobs = {blob("model.norm.weight", "BF16", {4}, 8, 0x3f)};
  qck::write_shard(one.string(), blobs, &map);
  const std::string file = slurp(one);
  ASSERT_EQ(file.size(), 120u);
  // The length prefix is 0x68, or 104, in little-endian order. The explicit count of 8 is needed
  // because the literal holds NUL bytes, which would otherwise end the string after one character.
  EXPECT_EQ(file.substr(0, 8), std::string("\x68\0\0\0\0\0\0\0", 8));
  // The JSON itself is 102 characters, so two spaces bring it to 104. With the 8-byte prefix the
  // data starts at 112, and 8 bytes of data give the 120 checked above.
  EXPECT_EQ(file.substr(8, 104),
            R"({"model.norm.weight":{"dtype":"BF16","shape":[4],"data_offsets":[0,8]},)"
            R"("__metadata__":{"format":"pt"}}  )");
  // The header is padded with spaces, so that the data starts at a multiple of 8.
  EXPECT_EQ(file.substr(112), std::string(8, '\x3f'));
  EXPECT_EQ(map.at("model.norm.weight"), "one.safetensors");  // last path component only

  const fs::path empty = dir.path() / "empty.safetensors";
  qck::write_shard(empty.string(), {}, &map);
  EXPECT_EQ(slurp(empty).size(), 40u);  // 32 bytes of header need no padding
  EXPECT_EQ(slurp(empty).substr(8), R"({"__metadata__":{"format":"pt"}})");
  // The shard without tensors adds no entry, so the map still holds only the norm from the first
  // write.
  EXPECT_EQ(map.size(), 1u);

  // A scalar, an empty record and a later write of the same name.
  const fs::path two = dir.path() / "two.safetensors";
  qck::write_shard(two.string(),
                   {blob("s", "F32", {}, 4), blob("z", "F32", {0}, 0),
                    blob("model.norm.weight", "BF16", {4}, 8)},
                   &map);
  const std::vector<StTensorEntry> back = read_st_header(two.string());
  // Three entries come back for three records: the reader does not report "__metadata__" as a
  // tensor.
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(back[0].shape.empty());
  EXPECT_EQ(back[1].begin, back[1].end);
  EXPECT_EQ(map.at("model.norm.weight"), "two.safetensors");

  qck::write_shard((dir.path() / "nomap.safetensors").string(), blobs);  // no map: nothing kept
  // The parent directory does not exist and write_shard does not create it. The system's reason is
  // part of the expected message.
  EXPECT_EQ(error_of([&] { qck::write_shard((dir.path() / "no/such/x").string(), blobs, &map); }),
            "write_shard: cannot create " + (dir.path() / "no/such/x").string() +
                ": No such file or directory");
}

TEST(ShardWriter, EscapedNamesRoundTripThroughBothReaders) {
  testkit::TempDir dir;
  // Quotes and a backslash must be escaped in the JSON header and restored on reading; otherwise
  // the header is malformed or the tensor is stored under a different name.
  const std::string odd = "layer.\"quoted\"\\back.weight";
  const fs::path p = dir.path() / "odd.safetensors";
  std::vector<OutBlob> blobs = {blob(odd, "F32", {2}, 8), blob("plain.weight", "F32", {1}, 4)};
  float v[2] = {1.5f, -2.0f};
  std::memcpy(blobs[0].data.data(), v, 8);
  qck::write_shard(p.string(), blobs);
  const std::vector<StTensorEntry> e = read_st_header(p.string());
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, odd);
  EXPECT_EQ(e[1].name, "plain.weight");
  auto [arrays, meta] = tensor::load_safetensors(p.string());
  ASSERT_TRUE(arrays.count(odd));
  // Reads the second element only, which shows that the loader found the right offset as well as
  // the right name.
  EXPECT_EQ(mx::slice(arrays.at(odd), {1}, {2}).item<float>(), -2.0f);
  EXPECT_EQ(meta.at("format"), "pt");
}

TEST(ShardWriter, IndexIsCompactAndItsWriteIsChecked) {
  testkit::TempDir dir;
  // An empty map still produces an index file, with an empty "weight_map" object.
  qck::write_checkpoint_index(dir.path().string(), {});
  EXPECT_EQ(slurp(dir.path() / "model.safetensors.index.json"), R"({"weight_map":{}})");
  // The pairs are given with b first and are expected with a first, so the index text does not
  // depend on insertion order.
  qck::write_checkpoint_index(dir.path().string(), {{"b", "2.safetensors"}, {"a", "1.safetensors"}});
  EXPECT_EQ(slurp(dir.path() / "model.safetensors.index.json"),
            R"({"weight_map":{"a":"1.safetensors","b":"2.safetensors"}})");
  // A destination where the index cannot be created fails naming the file.
  fs::create_directories(dir.path() / "blocked" / "model.safetensors.index.json");
  const std::string err =
      error_of([&] { qck::write_checkpoint_index((dir.path() / "blocked").string(), {}); });
  EXPECT_NE(err.find("blocked/model.safetensors.index.json"), std::string::npos) << err;
}

// The cases come in near pairs that mark the edges of the rules. "mlp.gate" is skipped but
// "mlp.gate_proj" is not, so the router name must match as a whole component. The conv1d weight
// and the stacked switch_mlp weight both have three dimensions, yet only the first is skipped, so
// rank alone does not decide. "x.biases.weight" is skipped although it ends in ".weight", and a
// bare "weight" is skipped too.
TEST(WeightQuant, SkipRulesInOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> shape;
    bool skip;
  };
  const Case cases[] = {
      {"model.norm.weight", {64, 64}, true},
      {"model.layers.0.input_layernorm.weight", {64, 64}, true},
      {"model.layers.0.mlp.gate.weight", {8, 64}, true},
      {"model.layers.0.mlp.gate_proj.weight", {128, 64}, false},
      {"model.layers.0.linear_attn.conv1d.weight", {64, 4, 1}, true},
      {"model.layers.0.mlp.switch_mlp.up_proj.weight", {8, 128, 64}, false},
      {"model.layers.0.self_attn.q_proj.weight", {64}, true},
      {"model.layers.0.self_attn.q_proj.bias", {64, 64}, true},
      {"model.layers.0.self_attn.q_proj.scales", {64, 1}, true},
      {"x.biases.weight", {64, 64}, true},
      {"weight", {64, 64}, true},
      {"model.embed_tokens.weight", {256, 64}, false},
      {"lm_head.weight", {256, 64}, false},
  };
  // The name is streamed into the failure text because the loop would otherwise not tell which
  // case failed.
  for (const Case& c : cases) EXPECT_EQ(qck::skip_quant(c.name, c.shape), c.skip) << c.name;
}

TEST(WeightQuant, ReadsEntriesAndLabelsOutputsWithTheirOwnType) {
  testkit::TempDir dir;
  const fs::path p = dir.path() / "w.safetensors";
  std::vector<float> w(4 * 64);
  for (size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * static_cast<float>(i));
  const mx::array f32(w.begin(), {4, 64});
  tensor::save_safetensors(p.string(), {{"a.weight", f32},
                                        {"b.weight", mx::astype(f32, mx::bfloat16)},
                                        {"c.weight", mx::astype(f32, mx::float16)},
                                        {"d.weight", mx::astype(f32, mx::float64)}});
  std::map<std::string, StTensorEntry> by;
  // Indexed by name because the order of tensors in the saved file is not something this test
  // should rely on.
  for (const StTensorEntry& e : read_st_header(p.string())) by[e.name] = e;
  for (const auto& [name, dtype] : std::vector<std::pair<std::string, std::string>>{
           {"a.weight", "F32"}, {"b.weight", "BF16"}, {"c.weight", "F16"}}) {
    const mx::array a = qck::read_entry_array(by.at(name));
    EXPECT_EQ(qck::st_dtype_name(a.dtype()), dtype);
    std::vector<OutBlob> out;
    ASSERT_TRUE(qck::quant_weight(name, a, 4, 32, "affine", out));
    ASSERT_EQ(out.size(), 3u);
    const std::string base = name.substr(0, 1);
    EXPECT_EQ(out[0].name, base + ".weight");
    EXPECT_EQ(out[0].dtype, "U32");
    // At 4 bits, 64 columns take 256 bits, which is eight 32-bit words for each of the 4 rows.
    EXPECT_EQ(out[0].shape, (std::vector<uint64_t>{4, 8}));
    EXPECT_EQ(out[1].name, base + ".scales");
    EXPECT_EQ(out[1].dtype, dtype);  // the scales' own type, not always "BF16"
    // Groups of 32 split 64 columns in two, so 4 rows have 8 scales: 32 bytes as F32, 16 bytes as
    // BF16 or F16.
    EXPECT_EQ(out[1].data.size(), 4u * 2 * mx::size_of(a.dtype()));
    EXPECT_EQ(out[2].name, base + ".biases");
    EXPECT_EQ(out[2].dtype, dtype);
  }
  EXPECT_EQ(error_of([&] { qck::read_entry_array(by.at("d.weight")); }),
            "st_read: unsupported dtype F64");
  StTensorEntry past = by.at("a.weight");
  // Moves the end about a million bytes on, far past the end of a file holding only a few
  // kilobytes, so the read must come up short instead of returning a partial tensor.
  past.end += 1 << 20;
  EXPECT_EQ(error_of([&] { qck::read_entry_array(past); }), "st_read: short read a.weight");
}

// A small checkpoint in `dir`: `shards` files of two tensors each (a quantisable matrix and a
// norm), with an index when there is more than one, plus config.json and a tokenizer file.
void write_source(const fs::path& dir, int shards) {
  fs::create_directories(dir);
  std::string map;
  for (int s = 0; s < shards; ++s) {
    // The number is one digit after four zeros, so the five-digit form holds for up to nine
    // shards.
    const std::string file =
        shards == 1 ? "model.safetensors" : "model-0000" + std::to_string(s + 1) + ".safetensors";
    const std::string p = "model.layers." + std::to_string(s) + ".";
    std::vector<float> w(32 * 64);
    // Adding the shard number shifts the wave, so the matrices differ from shard to shard.
    for (size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.11f * static_cast<float>(i + s));
    tensor::save_safetensors(
        (dir / file).string(),
        {{p + "mlp.up_proj.weight", mx::astype(mx::array(w.begin(), {32, 64}), mx::bfloat16)},
         {p + "input_layernorm.weight", mx::astype(mx::ones({64}), mx::bfloat16)}});
    // Builds the index by hand, with a comma before every pair of entries but the first.
    map += std::string(map.empty() ? "" : ",") + "\"" + p + "mlp.up_proj.weight\":\"" + file +
           "\",\"" + p + "input_layernorm.weight\":\"" + file + "\"";
  }
  if (shards > 1) {
    testkit::write_file(dir / "model.safetensors.index.json", "{\"weight_map\":{" + map + "}}");
  }
  // Holds both an old "quantization" section, which a run must replace, and a
  // "quantization_config" section, which it must leave alone.
  testkit::write_file(dir / "config.json",
                      R"({"architectures":["Qwen3ForCausalLM"],"quantization_config":{"x":1},)"
                      R"("quantization":{"bits":8},"hidden_size":64})");
  testkit::write_file(dir / "tokenizer.json", "{}");
}

TEST(QuantizeCheckpoint, FullAndProofRuns) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "src", out = dir.path() / "out";
  write_source(src, 5);
  // The limit of 2 shards is lower than the 5 in the source, so the counts below also check that
  // the run stops early.
  QuantizeCheckpointOpts opts{src.string(), out.string(), 4, 32, "affine", 2, ""};
  QuantizeCheckpointResult r = quantize_checkpoint(opts);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "quantized 2 tensors in 2 shards");
  EXPECT_EQ(r.shards, 2);
  EXPECT_TRUE(fs::exists(out / "model-00002.safetensors"));
  EXPECT_FALSE(fs::exists(out / "model-00003.safetensors"));
  const json::Value index = json::parse_file((out / "model.safetensors.index.json").string());
  // Two shards with four output tensors each give 8 entries.
  EXPECT_EQ(index["weight_map"].obj.size(), 8u);  // per shard: up_proj as 3 tensors and the norm
  EXPECT_EQ(index["weight_map"]["model.layers.1.mlp.up_proj.scales"].str, "model-00002.safetensors");
  // The source's tensors in header order, each quantised weight replaced in place.
  std::vector<std::string> names;
  for (const StTensorEntry& e : read_st_header((out / "model-00001.safetensors").string())) {
    names.push_back(e.name + ":" + e.dtype);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"model.layers.0.input_layernorm.weight:BF16",
                                             "model.layers.0.mlp.up_proj.weight:U32",
                                             "model.layers.0.mlp.up_proj.scales:BF16",
                                             "model.layers.0.mlp.up_proj.biases:BF16"}));
  // The old "bits":8 is gone, not merged with the new section. The keys come out in sorted order,
  // so "hidden_size" now stands before "quantization" although the source had it last.
  EXPECT_EQ(slurp(out / "config.json"),
            R"({"architectures":["Qwen3ForCausalLM"],"hidden_size":64,)"
            R"("quantization":{"bits":4,"group_size":32,"mode":"affine","quant_method":"mlx"},)"
            R"("quantization_config":{"x":1}})");
  EXPECT_EQ(slurp(out / "tokenizer.json"), "{}");

  // Proof mode: one tensor in a file of its own; a norm is "not found".
  opts.max_shards = 0;
  // Layer 3 is in the fourth shard, so the search has to go past three shards that do not hold the
  // tensor.
  opts.proof_tensor = "model.layers.3.mlp.up_proj.weight";
  const fs::path proof = dir.path() / "proof";
  opts.out_dir = proof.string();
  r = quantize_checkpoint(opts);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "proof tensor written");
  EXPECT_EQ(r.tensors, 1);
  EXPECT_EQ(r.shards, 1);
  // The proof file holds the packed weight, its scales and its biases.
  EXPECT_EQ(read_st_header((proof / "proof-one.safetensors").string()).size(), 3u);
  // The name exists in the source but the skip rules reject it, so it ends up the same as a name
  // that is absent.
  opts.proof_tensor = "model.layers.3.input_layernorm.weight";
  opts.out_dir = (dir.path() / "proof2").string();
  r = quantize_checkpoint(opts);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "tensor not found");
  EXPECT_EQ(r.shards, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "proof2" / "proof-one.safetensors"));
  EXPECT_FALSE(fs::exists(dir.path() / "proof2" / "model.safetensors.index.json"));
  // A proof run that finds nothing returns normally, so its sidecars are kept, unlike those of a
  // run that throws.
  EXPECT_TRUE(fs::exists(dir.path() / "proof2" / "config.json"));
}

TEST(QuantizeCheckpoint, EdgeCasesAndFailures) {
  testkit::TempDir dir;
  // An empty input directory is reported through the result, not by a throw.
  QuantizeCheckpointOpts opts{"", (dir.path() / "x").string(), 4, 32, "affine", 0, ""};
  QuantizeCheckpointResult r = quantize_checkpoint(opts);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "quantize: --in and --out required");
  // The check comes before anything is created, so even the output directory is absent.
  EXPECT_FALSE(fs::exists(dir.path() / "x"));

  // A single-file checkpoint gains an index naming it.
  const fs::path one = dir.path() / "one";
  write_source(one, 1);
  opts.in_dir = one.string();
  opts.out_dir = (dir.path() / "one_q").string();
  // The limit is 0 here, which means no limit.
  r = quantize_checkpoint(opts);
  EXPECT_EQ(r.message, "quantized 1 tensors in 1 shards");
  EXPECT_EQ(slurp(dir.path() / "one_q" / "model.safetensors.index.json"),
            R"({"weight_map":{"model.layers.0.input_layernorm.weight":"model.safetensors",)"
            R"("model.layers.0.mlp.up_proj.biases":"model.safetensors",)"
            R"("model.layers.0.mlp.up_proj.scales":"model.safetensors",)"
            R"("model.layers.0.mlp.up_proj.weight":"model.safetensors"}})");

  // No shards: the listing's error, after the sidecars were written.
  const fs::path bare = dir.path() / "bare";
  fs::create_directories(bare);
  testkit::write_file(bare / "config.json", "{}");
  opts.in_dir = bare.string();
  opts.out_dir = (dir.path() / "bare_q").string();
  EXPECT_NE(error_of([&] { quantize_checkpoint(opts); }).find("no safetensors weights found"),
            std::string::npos);
  // A failed run takes back what it wrote.
  EXPECT_FALSE(fs::exists(dir.path() / "bare_q" / "config.json"));

  // Destinations whose configuration or index cannot be written fail naming the file.
  opts.in_dir = one.string();
  const fs::path cfg_blocked = dir.path() / "cfg_blocked";
  // A directory occupying the name of the file makes the write fail without any need for
  // permission changes.
  fs::create_directories(cfg_blocked / "config.json");
  opts.out_dir = cfg_blocked.string();
  EXPECT_NE(error_of([&] { quantize_checkpoint(opts); }).find("cfg_blocked/config.json"),
            std::string::npos);
  const fs::path idx_blocked = dir.path() / "idx_blocked";
  // The index is written after the shards, so this run fails at its last write, while the one
  // above fails before any shard is read.
  fs::create_directories(idx_blocked / "model.safetensors.index.json");
  opts.out_dir = idx_blocked.string();
  EXPECT_NE(error_of([&] { quantize_checkpoint(opts); })
                .find("idx_blocked/model.safetensors.index.json"),
            std::string::npos);
}

TEST(PrunePlans, ReapRulesAndTexts) {
  testkit::TempDir dir;
  // Each call overwrites the same profile file, so the path in the expected messages stays the
  // same.
  auto plan = [&](const std::string& text, int n, int keep) {
    testkit::write_file(dir.path() / "reap.txt", text);
    return prune::plan_from_reap((dir.path() / "reap.txt").string(), n, keep);
  };
  // Scores add up whatever the counts; ties keep the lower id.
  const prune::ExpertKeepPlan p = plan(
      "0 0 1 4\n0 1 1 9\n0 2 3 9\n0 3 1 1\n1 0 1 0\n1 1 1 0\n1 2 1 5\n1 3 1 0\n2 5 1 1.0\n"
      "2 5 9 2.5\n2 0 1 3\n2 1 1 0.5\n",
      6, 2);
  // Experts 1 and 2 both have 9. Dividing by the counts would leave expert 2 with 3, below the 4
  // of expert 0, and change the result.
  EXPECT_EQ(p.at(0), (std::vector<int32_t>{1, 2}));
  // Expert 2 leads with 5 and the other three tie at 0, so the second place goes to id 0.
  EXPECT_EQ(p.at(1), (std::vector<int32_t>{0, 2}));
  // The two rows of expert 5 add up to 3.5, ahead of 3 for expert 0 and 0.5 for expert 1. The list
  // is in id order, not score order. Only three of the six experts have rows, which is enough to
  // keep two.
  EXPECT_EQ(p.at(2), (std::vector<int32_t>{0, 5}));
  // In turn: trailing text, an expert id equal to the expert count, a zero count, a negative
  // score, a score that is not a number, a blank line, a negative layer and an id that is not
  // numeric.
  for (const char* bad : {"0 1 1 2.0 extra\n", "0 4 1 1\n", "0 1 0 1\n", "0 1 1 -1\n",
                          "0 1 1 nan\n", "\n", "-1 0 1 1\n", "0 x 1 1\n"}) {
    // Drops the newline, since the message quotes the row without it.
    const std::string line(bad, std::strlen(bad) - 1);
    EXPECT_EQ(error_of([&] { plan(bad, 4, 2); }),
              "invalid REAP row 1 of " + (dir.path() / "reap.txt").string() + ": \"" + line + "\"")
        << bad;
  }
  // The row is counted from 1 over every line.
  EXPECT_EQ(error_of([&] { plan("0 0 1 1\n0 1 1 x\n", 4, 2); }),
            "invalid REAP row 2 of " + (dir.path() / "reap.txt").string() + ": \"0 1 1 x\"");
  // Three experts have rows but four are to be kept, so the plan is refused instead of being
  // filled up with experts that were never measured.
  EXPECT_EQ(error_of([&] { plan("0 0 1 1\n0 1 1 1\n0 2 1 1\n", 8, 4); }),
            "insufficient expert coverage for cut");
  EXPECT_EQ(error_of([&] { plan("", 4, 2); }), "empty or unreadable REAP profile");
  // Keeping all the experts is no cut, so the keep count must be at least 1 and below the expert
  // count.
  EXPECT_EQ(error_of([&] { plan("0 0 1 1\n", 4, 4); }), "invalid expert cut");
  EXPECT_EQ(error_of([&] { plan("0 0 1 1\n", 4, 0); }), "invalid expert cut");
  // The cut of 4 from 4 is invalid as well, but the missing file is reported first.
  EXPECT_EQ(error_of([&] { prune::plan_from_reap("/nonexistent/r", 4, 4); }),
            "cannot open REAP stats: /nonexistent/r");
}

TEST(PrunePlans, HopeSolverAndRows) {
  testkit::TempDir dir;
  auto plan = [&](const std::string& text, int n, int keep) {
    testkit::write_file(dir.path() / "hope.txt", text);
    return prune::plan_from_hope((dir.path() / "hope.txt").string(), n, keep);
  };
  // An all-zero matrix ranks by id alone: the lowest ids go.
  EXPECT_EQ(plan("E 0 0 1 1\nP 0 0 0 1 0\n", 8, 6).at(0),
            (std::vector<int32_t>{2, 3, 4, 5, 6, 7}));
  // diag(4, 1, 3, 2), keep 2: a large self-term keeps an expert.
  EXPECT_EQ(plan("P 3 0 0 1 4\nP 3 1 1 2 2\nP 3 2 2 1 3\nP 3 3 3 1 2\n", 4, 2).at(3),
            (std::vector<int32_t>{0, 2}));
  // The same matrix written out row by row, to test the solver without the parser.
  const std::vector<double> diag = {4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2};
  EXPECT_EQ(prune::hope_qp(diag, 4, 2), (std::vector<int>{0, 2}));
  // An E row alone does not make a profile; at least one P row is needed.
  EXPECT_EQ(error_of([&] { plan("E 0 1 2 3\n", 4, 2); }), "empty HOPE profile");
  // Both ids are below 8, so the row is refused for its order: the first id may not exceed the
  // second.
  EXPECT_EQ(error_of([&] { plan("P 0 5 2 1 1\n", 8, 2); }), "invalid HOPE row: P 0 5 2 1 1");
  EXPECT_EQ(error_of([&] { plan("PP 0 1 2 1 1\n", 8, 2); }), "invalid HOPE row: PP 0 1 2 1 1");
  EXPECT_EQ(error_of([&] { plan("P 0 1 2 0 1\n", 8, 2); }), "invalid HOPE row: P 0 1 2 0 1");
  EXPECT_EQ(error_of([&] { plan("P 0 1 2 1 1\n", 8, 8); }), "invalid expert cut");
  EXPECT_EQ(error_of([&] { prune::plan_from_hope("/nonexistent/h", 4, 9); }),
            "cannot open HOPE stats: /nonexistent/h");

  const std::vector<double> eq = prune::capped_simplex_proj({0.2, 0.2, 0.2}, 0.6);
  // The input already adds up to 0.6 with values between 0 and 1, so the projection leaves it as
  // it is.
  for (double v : eq) EXPECT_NEAR(v, 0.2, 1e-12);
  // Results are held between 0 and 1, so 5 becomes 1 and -5 becomes 0, which already meets the
  // total of 1.
  EXPECT_EQ(prune::capped_simplex_proj({5, -5}, 1), (std::vector<double>{1, 0}));
  EXPECT_TRUE(prune::capped_simplex_proj({}, 1).empty());
  // Lowering the values by 0.15 and clamping them to the range 0 to 1 gives 0.75, 0, 1, 0 and
  // 0.25, which add up to 2.
  const std::vector<double> cut = prune::capped_simplex_proj({0.9, -0.3, 2.5, 0.1, 0.4}, 2);
  double sum = 0;
  for (double v : cut) sum += v;
  EXPECT_NEAR(sum, 2.0, 1e-9);
}

// A stacked-expert checkpoint of `experts` experts over two layers: router gate rows, expert
// stacks with scales, a shared expert whose first dimension differs, a norm and an embedding.
void write_moe(const fs::path& dir, int experts, mx::Dtype scale_type) {
  fs::create_directories(dir);
  std::unordered_map<std::string, mx::array> a, b;
  for (int layer = 0; layer < 2; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".mlp.";
    // Layer 0 goes into the first file and layer 1 into the second, so pruning has to carry the
    // plan across shards.
    auto& t = layer == 0 ? a : b;
    // Row r starts with the value 4r, so a row can be recognised after slicing: row 7 begins with
    // 28.
    t.emplace(p + "gate.weight",
              mx::astype(mx::reshape(mx::arange(0, experts * 4, 1, mx::float32), {experts, 4}),
                         mx::bfloat16));
    t.emplace(p + "switch_mlp.up_proj.weight",
              mx::astype(mx::reshape(mx::arange(0, experts * 6, 1, mx::float32), {experts, 2, 3}),
                         mx::uint32));
    std::vector<float> s(static_cast<size_t>(experts) * 2 * 4);
    for (size_t i = 0; i < s.size(); ++i) {
      // Eight scales, 2 by 4, belong to one expert.
      const size_t e = i / 8;
      // The values are multiples of 0.125 no larger than 1.25, which BF16, F16 and F32 all hold
      // exactly.
      s[i] = static_cast<float>((e * 7 + layer * 3) % 5) * 0.25f + (i % 3) * 0.125f;
    }
    t.emplace(p + "switch_mlp.up_proj.scales",
              mx::astype(mx::array(s.begin(), {experts, 2, 4}), scale_type));
    // One row more than there are experts, so slicing this tensor by mistake would show in its
    // shape.
    t.emplace(p + "shared_expert.up_proj.weight", mx::zeros({experts + 1, 4}, mx::bfloat16));
    // The length equals the expert count on purpose: a pruner that went by the first dimension
    // alone would cut the norm, and the embedding below, as well.
    t.emplace("model.layers." + std::to_string(layer) + ".input_layernorm.weight",
              mx::ones({experts}, mx::bfloat16));
  }
  a.emplace("model.embed_tokens.weight", mx::ones({experts, 4}, mx::bfloat16));
  tensor::save_safetensors((dir / "model-00001-of-00002.safetensors").string(), a);
  tensor::save_safetensors((dir / "model-00002-of-00002.safetensors").string(), b);
  // Not a valid safetensors file, so a listing that took it for a shard would make the run fail.
  testkit::write_file(dir / "._model-00003.safetensors", "junk");
  testkit::write_file(dir / "config.json", R"({"text_config":{"num_experts":8},"num_experts":8})");
  testkit::write_file(dir / "tokenizer.json", "{}");
  // An outdated index that must not end up in the output. The other index file has a different
  // name and is expected to be copied.
  testkit::write_file(dir / "model.safetensors.index.json", "{}");
  testkit::write_file(dir / "extra.index.json", "{}");
  fs::create_directories(dir / "subdir");
  testkit::write_file(dir / "subdir" / "inner.txt", "x");
}

TEST(Prune, SlicesExpertRowsInPlanOrderAndCopiesTheRest) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "src", out = dir.path() / "out";
  write_moe(src, 8, mx::bfloat16);
  fs::create_directories(out);
  // The list for layer 0 is out of order to show that rows follow the plan, not their ids. Layer 9
  // does not exist in the checkpoint and is ignored.
  const prune::ExpertKeepPlan plan = {{0, {7, 0, 3, 4, 5, 6}}, {1, {0, 1, 2, 3, 4, 5}}, {9, {1}}};
  testing::internal::CaptureStderr();
  // The gate, the stacked weight and the scales of two layers make six sliced tensors.
  EXPECT_EQ(prune::prune_checkpoint(src.string(), out.string(), plan, 8), 6);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[prune] slice model.layers.0.mlp.gate.weight 8\u21926\n"), std::string::npos)
      << log;
  auto [arrays, meta] = tensor::load_safetensors((out / "model-00001-of-00002.safetensors").string());
  const mx::array gate = mx::astype(arrays.at("model.layers.0.mlp.gate.weight"), mx::float32);
  ASSERT_EQ(gate.shape(), (mx::Shape{6, 4}));
  EXPECT_EQ(mx::take(mx::reshape(gate, {24}), mx::array({0, 4, 8}), 0).shape(), (mx::Shape{3}));
  const std::vector<float> first = {
      mx::astype(mx::slice(gate, {0, 0}, {1, 1}), mx::float32).item<float>(),
      mx::astype(mx::slice(gate, {1, 0}, {2, 1}), mx::float32).item<float>(),
      mx::astype(mx::slice(gate, {2, 0}, {3, 1}), mx::float32).item<float>()};
  EXPECT_EQ(first, (std::vector<float>{28, 0, 12}));  // rows 7, 0, 3 in plan order
  EXPECT_EQ(arrays.at("model.layers.0.mlp.switch_mlp.up_proj.scales").shape(), (mx::Shape{6, 2, 4}));
  // Nine rows are still there: the shared expert is copied whole.
  EXPECT_EQ(arrays.at("model.layers.0.mlp.shared_expert.up_proj.weight").shape(),
            (mx::Shape{9, 4}));
  EXPECT_EQ(arrays.at("model.layers.0.input_layernorm.weight").shape(), (mx::Shape{8}));
  EXPECT_EQ(arrays.at("model.embed_tokens.weight").shape(), (mx::Shape{8, 4}));
  EXPECT_FALSE(fs::exists(out / "._model-00003.safetensors"));
  const json::Value index = json::parse_file((out / "model.safetensors.index.json").string());
  EXPECT_EQ(index["weight_map"]["model.layers.1.mlp.gate.weight"].str,
            "model-00002-of-00002.safetensors");

  prune::write_config(src.string(), out.string(), 6);
  // When "text_config" is present, its count is the one updated and the top-level count stays at
  // 8.
  EXPECT_EQ(slurp(out / "config.json"), R"({"num_experts":8,"text_config":{"num_experts":6}})");
  EXPECT_TRUE(fs::exists(out / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(out / "extra.index.json"));
  EXPECT_FALSE(fs::exists(out / "subdir"));
  // Writing the configuration after the shards must not put the source's "{}" index over the
  // rebuilt one.
  EXPECT_EQ(slurp(out / "model.safetensors.index.json").find("{}"), std::string::npos);

  // Failures: a layer missing from the plan, an id out of range, an empty list.
  const fs::path out2 = dir.path() / "out2";
  fs::create_directories(out2);
  EXPECT_EQ(error_of([&] { prune::prune_checkpoint(src.string(), out2.string(), {{0, {1}}}, 8); }),
            "no REAP stats for layer 1");
  EXPECT_EQ(
      error_of([&] {
        // Ids run from 0 to 7 for 8 rows, so 8 is the first one out of range.
        prune::prune_checkpoint(src.string(), out2.string(), {{0, {8}}, {1, {0}}}, 8);
      }),
      "expert row outside tensor: model.layers.0.mlp.gate.weight has 8 rows, asked for row 8");
  EXPECT_NE(error_of([&] {
              prune::prune_checkpoint(src.string(), out2.string(), {{0, {}}, {1, {0}}}, 8);
            }).find("empty keep list"),
            std::string::npos);
  // None of the three failed runs got as far as writing an index.
  EXPECT_FALSE(fs::exists(out2 / "model.safetensors.index.json"));
  EXPECT_NE(error_of([&] {
              prune::prune_checkpoint(src.string(), (dir.path() / "missing").string(), plan, 8);
            }).find("write_shard: cannot create "),
            std::string::npos);
  const fs::path empty = dir.path() / "empty", empty_out = dir.path() / "empty_out";
  fs::create_directories(empty);
  fs::create_directories(empty_out);
  // A source without shards is not an error here: it slices nothing and still writes an empty
  // index.
  EXPECT_EQ(prune::prune_checkpoint(empty.string(), empty_out.string(), plan, 8), 0);
  EXPECT_EQ(slurp(empty_out / "model.safetensors.index.json"), R"({"weight_map":{}})");

  testkit::write_file(dir.path() / "flat" / "config.json", R"({"hidden_size":4})");
  // Without a "text_config" section the count is added at the top level, even though the source
  // had none.
  prune::write_config((dir.path() / "flat").string(), (dir.path() / "flat_out").string(), 6);
  EXPECT_EQ(slurp(dir.path() / "flat_out" / "config.json"), R"({"hidden_size":4,"num_experts":6})");
}

TEST(Prune, LayerOfAndReadRows) {
  EXPECT_EQ(prune::layer_of("model.layers.12.mlp.gate.weight"), 12);
  // The first ".layers." is followed by no digits, so the search goes on to the second one.
  EXPECT_EQ(prune::layer_of("a.layers..layers.3.x"), 3);
  // The number must be followed by a dot; one that ends the name does not count.
  EXPECT_EQ(prune::layer_of("model.layers.7"), -1);
  EXPECT_EQ(prune::layer_of("model.norm.weight"), -1);
  EXPECT_EQ(prune::layer_of("mylayers.4.x"), -1);
  // A number too large for the result type throws instead of being reported as no layer.
  EXPECT_THROW(prune::layer_of("m.layers.99999999999.x"), std::out_of_range);

  testkit::TempDir dir;
  const fs::path p = dir.path() / "r.safetensors";
  // The second record claims 4 rows but has 3 bytes, which cannot be split evenly. The writer
  // accepts it, so the reader has to notice.
  qck::write_shard(p.string(), {OutBlob{"t", "U8", {3, 2}, {1, 2, 3, 4, 5, 6}},
                                OutBlob{"odd", "U8", {4, 1}, {1, 2, 3}}});
  const std::vector<StTensorEntry> e = read_st_header(p.string());
  const OutBlob rows = prune::read_rows(e[0], {2, 0, 2});
  EXPECT_EQ(rows.shape, (std::vector<uint64_t>{3, 2}));
  // Rows are 2 bytes wide and are copied in the order asked for, repeats included: 5 6, then 1 2,
  // then 5 6 again.
  EXPECT_EQ(rows.data, (std::vector<uint8_t>{5, 6, 1, 2, 5, 6}));
  // An empty list returns the whole tensor, which is why pruning has to refuse an empty keep list
  // before it gets here.
  EXPECT_EQ(prune::read_rows(e[0], {}).data.size(), 6u);
  EXPECT_EQ(error_of([&] { prune::read_rows(e[1], {0}); }), "invalid tensor row layout");
  StTensorEntry rev = e[0];
  std::swap(rev.begin, rev.end);
  EXPECT_EQ(error_of([&] { prune::read_rows(rev, {0}); }), "reversed tensor offsets");
}

TEST(PrunePlans, AimerReadsScalesInTheirOwnType) {
  testkit::TempDir dir;
  std::map<std::string, prune::ExpertKeepPlan> plans;
  for (const auto& [label, type] : std::vector<std::pair<std::string, mx::Dtype>>{
           {"bf16", mx::bfloat16}, {"f16", mx::float16}, {"f32", mx::float32}}) {
    const fs::path d = dir.path() / label;
    write_moe(d, 8, type);
    // Each type has its own directory, so the stored type is the only difference between the three
    // inputs.
    plans[label] = prune::plan_from_aimer(d.string(), 8, 3);
  }
  // The scale values are exact in every type, so all three score alike.
  EXPECT_EQ(plans["bf16"], plans["f16"]);
  EXPECT_EQ(plans["bf16"], plans["f32"]);
  ASSERT_EQ(plans["bf16"].size(), 2u);
  EXPECT_EQ(plans["bf16"].at(0).size(), 3u);
  // An expert whose scales are all zero scores 0; the others score mean|s| / rms(s).
  EXPECT_EQ(error_of([&] { prune::plan_from_aimer((dir.path() / "bf16").string(), 8, 8); }),
            "invalid expert cut");
  // The stacks have 8 experts, so with a count of 7 none of them is recognised as a routed-expert
  // tensor.
  EXPECT_EQ(error_of([&] { prune::plan_from_aimer((dir.path() / "bf16").string(), 7, 3); }),
            "no routed-expert scales found (wrong model layout?)");
  const fs::path i32 = dir.path() / "i32";
  write_moe(i32, 8, mx::int32);
  // The type is checked at the first scales tensor, and the message names it so that the offending
  // layer can be found.
  EXPECT_EQ(error_of([&] { prune::plan_from_aimer(i32.string(), 8, 3); }),
            "aimer: unsupported scales dtype I32 in model.layers.0.mlp.switch_mlp.up_proj.scales");
}

}  // namespace
}  // namespace quon
