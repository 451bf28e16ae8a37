// The hybrid family's embedding lookup: every table format against expanding the whole table
// and taking the rows, the rows-first gather, image rows spliced in, and the failures.
#include "win-tarvo-server/arch/qwen35/embed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/backend/lowbit_kernels.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/stage_profiler.h"
#include "win-tarvo-server/generate/engine/vision_splice.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon::qwen35 {
namespace {

// The test writes its weights under this prefix and also uses it as the key of the per-tensor
// entry, so it has to match the base name the lookup searches for.
const std::string kBase = "language_model.model.embed_tokens";
constexpr int kVocab = 40;
// The width is a multiple of 32, 64 and 128, so a row splits evenly into 4, 2 or 1 groups for the
// group sizes used here. At 4 bits a row packs into 128 * 4 / 32 = 16 words.
constexpr int kHidden = 128;

// Copies out the element bytes in row-major order. The array may be a lazy node or a strided view,
// so it is made contiguous and evaluated before its buffer is read.
std::vector<uint8_t> raw(mx::array a) {
  a = mx::contiguous(a);
  a.eval();
  const auto* p = static_cast<const uint8_t*>(a.raw_data());
  return std::vector<uint8_t>(p, p + a.nbytes());
}

// Same shape, same element type, same bytes.
bool same_bits(const mx::array& a, const mx::array& b) {
  // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, while NaNs
  // with the same bits count as equal.
  return a.shape() == b.shape() && a.dtype() == b.dtype() && raw(a) == raw(b);
}

// A repeatable table of varied values between -1 and 1, with no random source. The cast comes
// last, so the bf16 table is the f32 one rounded.
mx::array table(mx::Dtype dtype) {
  mx::array t = mx::reshape(
      mx::sin(mx::multiply(mx::arange(0, kVocab * kHidden, mx::float32), mx::array(0.37f))),
      {kVocab, kHidden});
  return mx::astype(t, dtype);
}

// Cleared again when the test ends, however it ends.
struct SpliceGuard {
  explicit SpliceGuard(VisionSplice* s) { g_vision_fwd = s; }
  // The destructor stores null rather than the earlier pointer, so two guards must not be nested.
  ~SpliceGuard() { g_vision_fwd = nullptr; }
};

// Whether any node of the graph under `a` is a whole expanded table.
bool expands_whole_table(const mx::array& a, std::set<std::uintptr_t>& seen) {
  // Graph nodes can be shared, so ids already visited are cut short. Returning false loses
  // nothing, because a match found on the first visit has already ended the search.
  if (!seen.insert(a.id()).second) return false;
  // Packed words are excluded by their uint32 type, and leaves by having no primitive: only a
  // computed array of the full 40 x 128 shape counts as an expansion.
  if (a.shape() == mx::Shape{kVocab, kHidden} && a.dtype() != mx::uint32 && a.has_primitive()) {
    return true;
  }
  for (const mx::array& in : a.inputs()) {
    if (expands_whole_table(in, seen)) return true;
  }
  return false;
}

struct Format {
  const char* name;
  mx::Dtype dtype;
  int bits;  // 0: dense
  int group;
  bool biases;
  // When this is false, config_of adds no entry and the lookup has to work out bits and group size
  // from the widths of the words and scales.
  bool per_tensor;  // a per-tensor entry names the format instead of the shapes
  const char* mode;
};

WeightMap weights_of(const Format& f) {
  WeightMap w;
  mx::array t = table(f.dtype);
  if (f.bits == 0) {
    w.insert_or_assign(kBase + ".weight", t);
    return w;
  }
  // Affine quantization returns the words, the scales and the biases, in that order. The scales
  // and biases take the table's element type, which is why one dtype describes both the input and
  // the expected output.
  std::vector<mx::array> q = mx::quantize(t, f.group, f.bits);
  w.insert_or_assign(kBase + ".weight", q[0]);
  w.insert_or_assign(kBase + ".scales", q[1]);
  // Without its biases the expansion no longer approximates the original table. That does no harm
  // here, since the tests compare two expansions of the same stored arrays and never the source
  // values.
  if (f.biases) w.insert_or_assign(kBase + ".biases", q[2]);
  return w;
}

ModelConfig config_of(const Format& f) {
  ModelConfig c;
  c.hidden_size = kHidden;
  c.quant_mode = f.mode;
  // The entry lists bits first and group size second, the reverse of the pair the lookup unpacks
  // from infer_group_bits.
  if (f.per_tensor) c.quant_tensors[kBase] = {f.bits, f.group};
  return c;
}

// The whole table expanded in the format's own way, then the rows taken.
mx::array whole_then_rows(const Format& f, const WeightMap& w, const mx::array& ids) {
  const mx::array& t = w.at(kBase + ".weight");
  if (f.bits == 0) return mx::take(t, ids, 0);
  std::optional<mx::array> b;
  if (f.biases) b = w.at(kBase + ".biases");
  const mx::array& s = w.at(kBase + ".scales");
  // The 1-bit case takes the same affine routine as the lookup, and the other widths are expanded
  // as "affine" whatever f.mode says. A 2-bit ternary format therefore cannot use this helper; it
  // has its own test with a host reference.
  mx::array full = f.bits == 1 ? affine1_dequant(t, s, b, f.group)
                               : mx::dequantize(t, s, b, f.group, f.bits, "affine");
  full.eval();  // a leaf, so that take cannot fold the expansion into the gather
  return mx::take(full, ids, 0);
}

TEST(EmbedLookup, FormatsTable) {
  // Where a row relies on the shapes, they determine the format. For 4 bits in groups of 64, a row
  // has 16 words and 2 scales: 128 / 2 = 64 per group and 16 * 32 / 128 = 4 bits.
  const std::vector<Format> formats = {
      {"dense f32", mx::float32, 0, 0, false, false, "affine"},
      {"dense bf16", mx::bfloat16, 0, 0, false, false, "affine"},
      {"dense table of a ternary checkpoint", mx::float32, 0, 0, false, false, "ternary"},
      {"4 bits, groups of 64, from the shapes", mx::float32, 4, 64, true, false, "affine"},
      {"4 bits with bf16 scales", mx::bfloat16, 4, 64, true, false, "affine"},
      {"4 bits without biases", mx::float32, 4, 64, false, false, "affine"},
      {"8 bits, groups of 128, from the shapes", mx::float32, 8, 128, true, false, "affine"},
      {"8 bits, groups of 32, from a per-tensor entry", mx::bfloat16, 8, 32, true, true, "affine"},
      {"1 bit, groups of 32", mx::float32, 1, 32, true, false, "affine"},
      {"1 bit in ternary mode: still affine", mx::float32, 1, 32, true, false, "ternary"},
      {"1 bit, groups of 64, no biases, bf16", mx::bfloat16, 1, 64, false, false, "affine"},
      {"1 bit from a per-tensor entry in ternary mode", mx::float32, 1, 128, true, true, "ternary"},
  };
  // The ids are out of order, repeat row 3 and include the first and last rows. Their count, 5,
  // must differ from kVocab, or the gathered result would itself look like a whole expanded table.
  const std::vector<int32_t> picked = {3, 0, kVocab - 1, 3, 17};
  const int T = static_cast<int>(picked.size());
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const WeightMap w = weights_of(f);
    const ModelConfig c = config_of(f);
    const mx::array ids32(picked, {T}, mx::int32);
    // This has to come before the graph check below. For packed formats it evaluates the stored
    // arrays, which detaches them from the 40 x 128 source table they were quantized from;
    // otherwise the search would reach that table and report it as an expansion.
    const mx::array want = whole_then_rows(f, w, ids32);
    const std::vector<std::pair<mx::Dtype, const char*>> id_types = {
        {mx::int32, "int32"}, {mx::int64, "int64"}, {mx::uint32, "uint32"}};
    for (const auto& [id_type, id_name] : id_types) {
      SCOPED_TRACE(id_name);
      mx::array e = embed_lookup(mx::astype(ids32, id_type), w, c);
      std::set<std::uintptr_t> seen;
      // A dense table is itself a computed 40 x 128 node here, so the search would find it
      // although nothing was expanded.
      if (f.bits != 0) {
        // The graph is inspected before same_bits evaluates e, because evaluation drops the inputs
        // that the search walks through.
        EXPECT_FALSE(expands_whole_table(e, seen));
      }
      EXPECT_EQ(e.shape(), (mx::Shape{T, kHidden}));
      EXPECT_EQ(e.dtype(), f.dtype);
      EXPECT_TRUE(same_bits(e, want));
    }
  }
}

// A ternary checkpoint may pack its embedding too; the framework's expansion knows no ternary
// format, so the rows are expanded here: {-1, 0, +1, 0}[code] times the group's scale, as the
// host kernel expands the whole table.
TEST(EmbedLookup, TwoBitTableInTernaryModeExpandsItsCodes) {
  // A 32-bit word holds 16 two-bit codes, so a row of 128 values takes 8 words.
  constexpr int kGroup = 32, kWords = kHidden / 16;
  std::vector<uint32_t> words(static_cast<size_t>(kVocab) * kWords);
  uint32_t x = 12345;
  for (uint32_t& w : words) {
    w = 0;
    for (int i = 0; i < 16; ++i) {
      // A fixed seed gives the same codes on each run, and unsigned overflow simply wraps. The
      // code is taken from bits 16 and 17 because the lowest bits of such a generator repeat after
      // very few steps.
      x = x * 1103515245u + 12345u;
      w |= ((x >> 16) % 4u) << (2 * i);  // code 3 too: it means 0 like code 1
    }
  }
  std::vector<float> scales(static_cast<size_t>(kVocab) * (kHidden / kGroup));
  // Scales run from 0.01 to 0.37 and are never zero, so a wrong code cannot hide behind a zero
  // product. Group 0 of row 3 has index 12 and gets 0.13.
  for (size_t i = 0; i < scales.size(); ++i) scales[i] = 0.01f * static_cast<float>(i % 37 + 1);
  std::vector<float> whole(static_cast<size_t>(kVocab) * kHidden);
  ternary_dequant_host(whole.data(), words.data(), scales.data(), kVocab, kHidden, kGroup);

  WeightMap w;
  w.insert_or_assign(kBase + ".weight", mx::array(words.data(), {kVocab, kWords}, mx::uint32));
  for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(dtype == mx::float32 ? "f32 scales" : "bf16 scales");
    const mx::array s =
        mx::astype(mx::array(scales.data(), {kVocab, kHidden / kGroup}, mx::float32), dtype);
    w.insert_or_assign(kBase + ".scales", s);
    // No per-tensor entry is made, so the 2 bits and the group of 32 come from the shapes: 8 * 32
    // / 128 = 2 and 128 / 4 = 32. The "ternary" mode then selects the ternary expansion.
    ModelConfig c = config_of({"ternary", mx::float32, 2, kGroup, false, false, "ternary"});
    const std::vector<int32_t> picked = {3, 0, kVocab - 1, 3};
    const int T = static_cast<int>(picked.size());
    mx::array e = embed_lookup(mx::array(picked, {T}, mx::int64), w, c);
    std::set<std::uintptr_t> seen;
    EXPECT_FALSE(expands_whole_table(e, seen));
    EXPECT_EQ(e.dtype(), dtype);
    ASSERT_EQ(e.shape(), (mx::Shape{T, kHidden}));
    // The host kernel works in f32: a bf16 result is its value in the scales' type.
    const mx::array want =
        mx::astype(mx::take(mx::array(whole.data(), {kVocab, kHidden}, mx::float32),
                            mx::array(picked, {T}, mx::int32), 0),
                   dtype);
    // Exact equality holds for bf16 too, although the lookup starts from rounded scales and the
    // reference rounds at the end. The factors are only -1, 0 and 1, so the multiplication adds no
    // rounding of its own.
    EXPECT_TRUE(same_bits(e, want));
  }
}

TEST(EmbedLookup, ImageRowsReplaceOnlyTheirPositions) {
  for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(dtype == mx::float32 ? "f32 table" : "bf16 table, f32 image rows");
    const Format f{"4 bits", dtype, 4, 64, true, false, "affine"};
    const WeightMap w = weights_of(f);
    const ModelConfig c = config_of(f);
    // Token 9 stands at positions 1 and 2, but only position 1 is replaced. This shows that the
    // splice goes by position and not by token id.
    const mx::array ids(std::vector<int32_t>{5, 9, 9, 1, 30, 2}, {6}, mx::int32);
    // Built before the guard installs the splice. The lookup reads the global pointer while it
    // builds the graph, so evaluating this array later still yields the plain rows.
    const mx::array plain = embed_lookup(ids, w, c);
    VisionSplice splice;
    // Image row 0 holds 0 to 127 and row 1 holds 128 to 255, so swapped rows would show. These
    // integers are all exact in bf16.
    splice.rows = mx::reshape(mx::arange(0, 2 * kHidden, mx::float32), {2, kHidden});
    splice.positions = {1, 4};
    // Declared after the splice and so destroyed before it: the global pointer is cleared while
    // its target still exists.
    SpliceGuard guard(&splice);
    const mx::array e = embed_lookup(ids, w, c);
    ASSERT_EQ(e.shape(), plain.shape());
    // The image rows are f32, yet the result must keep the table's type; the splice converts the
    // rows and does not promote the table.
    EXPECT_EQ(e.dtype(), dtype);
    for (int r = 0; r < 6; ++r) {
      const mx::array row = mx::take(e, mx::array({r}, {1}, mx::int32), 0);
      const mx::array expected =
          r == 1   ? mx::astype(mx::take(splice.rows, mx::array({0}, {1}, mx::int32), 0), dtype)
          : r == 4 ? mx::astype(mx::take(splice.rows, mx::array({1}, {1}, mx::int32), 0), dtype)
                   : mx::take(plain, mx::array({r}, {1}, mx::int32), 0);
      EXPECT_TRUE(same_bits(row, expected)) << "row " << r;
    }
    // The pointer belongs to the engine: the lookup leaves it set.
    EXPECT_EQ(g_vision_fwd, &splice);
  }
}

TEST(EmbedLookup, MarksTheEmbedStageWhileProfiling) {
  const Format f{"dense", mx::float32, 0, 0, false, false, "affine"};
  // Stage counts are global to the process. They are cleared first so that earlier work is not
  // counted, and again at the end so that nothing is left for later tests.
  prof::reset();
  prof::set_enabled(true);
  embed_lookup(mx::array({1, 2, 3}, {3}, mx::int32), weights_of(f), config_of(f));
  prof::set_enabled(false);
  int64_t calls = 0;
  for (const prof::StageRow& r : prof::rows()) {
    // Summing over the matching rows makes a missing "embed" stage read as 0 calls, which fails
    // the check below.
    if (r.name == "embed") calls += r.calls;
  }
  prof::reset();
  EXPECT_EQ(calls, 1);
}

TEST(EmbedLookup, FailuresTable) {
  const mx::array ids({1, 2}, {2}, mx::int32);
  const ModelConfig affine = config_of({"", mx::float32, 4, 64, true, false, "affine"});
  struct Row {
    const char* why;
    WeightMap weights;
    ModelConfig config;
    const char* text;
  };
  WeightMap none;
  // Scales are present but the table is not: the lookup must report the missing weight before it
  // looks at the scales.
  none.insert_or_assign("language_model.model.embed_tokens.scales", mx::zeros({kVocab, 2}));
  WeightMap scalar_words;
  // An array without axes has no last dimension, so asking for its row width throws inside the
  // array library. The next case does the same with the scales.
  scalar_words.insert_or_assign(kBase + ".weight", mx::array(7u, mx::uint32));
  scalar_words.insert_or_assign(kBase + ".scales", mx::zeros({kVocab, 2}));
  WeightMap scalar_scales;
  scalar_scales.insert_or_assign(kBase + ".weight", mx::zeros({kVocab, 16}, mx::uint32));
  scalar_scales.insert_or_assign(kBase + ".scales", mx::array(1.0f));
  WeightMap no_groups;
  no_groups.insert_or_assign(kBase + ".weight", mx::zeros({kVocab, 0}, mx::uint32));
  no_groups.insert_or_assign(kBase + ".scales", mx::zeros({kVocab, 0}));
  ModelConfig no_width = affine;
  no_width.hidden_size = 0;
  WeightMap odd_group = weights_of({"", mx::float32, 1, 32, true, false, "affine"});
  ModelConfig wide_group = affine;
  // The per-tensor entry bypasses the shape rule and passes a group of 96 on to the 1-bit
  // expansion, which refuses it because 128 is not a multiple of 96.
  wide_group.quant_tensors[kBase] = {1, 96};
  const std::vector<Row> rows = {
      {"no table", none, affine, "weight missing: language_model.model.embed_tokens.weight"},
      {"words without axes", scalar_words, affine, "SmallVector out of range."},
      {"scales without axes", scalar_scales, affine, "SmallVector out of range."},
      {"1-bit group that does not divide the row", odd_group, wide_group,
       "affine1_dequant: K must divide group"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    try {
      // The result is dropped without being evaluated: these errors are raised while the graph is
      // being built.
      embed_lookup(ids, r.weights, r.config);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), r.text);
    }
  }
  // Zero widths leave the shape rule nothing to divide by: named, not a division by zero.
  try {
    embed_lookup(ids, no_groups, no_width);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind from position 0 tests for a prefix. Only the base name that the lookup puts in front
    // is fixed here, not the wording of the shape rule behind it.
    EXPECT_EQ(std::string(e.what()).rfind(kBase + ": ", 0), 0u) << e.what();
  }
}

TEST(EmbedLookup, ImageRowsOutsideTheCallAreRefused) {
  const Format f{"dense", mx::float32, 0, 0, false, false, "affine"};
  VisionSplice splice;
  splice.rows = mx::ones({1, kHidden});
  // With three tokens the valid positions are 0 to 2, so 3 is the first one past the end and -1
  // lies just below the start.
  for (int32_t at : {3, -1}) {
    splice.positions = {at};
    SpliceGuard guard(&splice);
    try {
      embed_lookup(mx::array({1, 2, 3}, {3}, mx::int32), weights_of(f), config_of(f));
      ADD_FAILURE() << "position " << at << " was written";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "image row position " + std::to_string(at) + " outside the 3 embedding rows");
    }
  }
}

TEST(EmbedLookup, ImageRowsWithoutAFeatureAxisFail) {
  const Format f{"dense", mx::float32, 0, 0, false, false, "affine"};
  VisionSplice splice;
  // With a single axis, reading the feature width throws before the positions are examined.
  // Position 0 is valid for the one token, so it cannot be the cause of the error.
  splice.rows = mx::zeros({kHidden});
  splice.positions = {0};
  SpliceGuard guard(&splice);
  try {
    embed_lookup(mx::array({1}, {1}, mx::int32), weights_of(f), config_of(f));
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SmallVector out of range.");
  }
}

// The generator's checkpoints in the published layout, their rows expanded independently by
// numpy from the stored files.
class EmbedCheckpoint : public ::testing::TestWithParam<const char*> {};

TEST_P(EmbedCheckpoint, RowsMatchNumpyBitForBit) {
  // A nonzero status covers both a missing interpreter and a missing numpy; either one skips the
  // test instead of failing it.
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "/usr/bin/python3 with numpy not found";
  }
  const std::filesystem::path testdata = testkit::source_dir() / "win-tarvo-server/arch/testdata";
  testkit::TempDir tmp(std::string("qwen35-embed-") + GetParam());
  const std::filesystem::path dir = tmp.path() / "model";
  const std::string gen = "/usr/bin/python3 " +
                          testkit::shell_quote((testdata / "make_qwen35_checkpoint.py").string()) +
                          " " + GetParam() + " " + testkit::shell_quote(dir.string()) +
                          " --no-expected";
  ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
  const std::vector<int32_t> picked = {0, 7, 383, 7, 200, 1};
  std::string list;
  // Joins the ids as "0,7,383,7,200,1", without spaces, so that the shell passes them on as one
  // argument.
  for (int32_t id : picked) list += (list.empty() ? "" : ",") + std::to_string(id);
  const std::filesystem::path out = tmp.path() / "rows.json";
  const std::string ref =
      "/usr/bin/python3 " + testkit::shell_quote((testdata / "embed_rows.py").string()) + " " +
      testkit::shell_quote(dir.string()) + " " + list + " > " + testkit::shell_quote(out.string());
  ASSERT_EQ(std::system(ref.c_str()), 0) << ref;
  const json::Value want = json::parse_file(out.string());

  const ModelConfig config = load_config(dir.string());
  const WeightMap weights = load_weights(dir.string());
  const int T = static_cast<int>(picked.size());
  mx::array e = embed_lookup(mx::array(picked, {T}, mx::int32), weights, config);
  EXPECT_EQ(e.dtype(), want["dtype"].str == "BF16" ? mx::bfloat16 : mx::float32);
  // Widening bf16 to f32 is exact, so both element types can be compared as f32 bit patterns. The
  // contiguous copy makes the flat row-and-column index below valid.
  e = mx::contiguous(mx::astype(e, mx::float32));
  e.eval();
  ASSERT_EQ(e.shape(), (mx::Shape{T, config.hidden_size}));
  ASSERT_EQ(want["rows"].arr.size(), picked.size());
  const auto* bits = static_cast<const uint32_t*>(e.raw_data());
  int differ = 0;
  for (int r = 0; r < T; ++r) {
    const json::Value& row = want["rows"][r];
    ASSERT_EQ(row.arr.size(), static_cast<size_t>(config.hidden_size));
    for (int c = 0; c < config.hidden_size; ++c) {
      // The reference stores each value's 32-bit pattern as an integer. Mismatches are counted, so
      // a broken expansion gives one failure with a total rather than one per element.
      if (bits[r * config.hidden_size + c] != static_cast<uint32_t>(row[c].num)) ++differ;
    }
  }
  EXPECT_EQ(differ, 0);
}

// The parameter doubles as the test name's suffix, so it may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Variants, EmbedCheckpoint,
                         ::testing::Values("f32", "bf16_q4", "embed1", "ternary", "lm_head"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quon::qwen35
