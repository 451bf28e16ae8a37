// The attention-state cache as a library: the documented rows in one table, pages against
// numpy/torch conversions, the tier flow under small budgets, persistence and crashes across
// real processes, and the cache directory's safety.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "tensor/tensor.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/backend/byte_helpers.h"
#include "win-tarvo-server/kvcache/arena/paged_arena.h"
#include "win-tarvo-server/kvcache/arena/prefix_store.h"
#include "win-tarvo-server/kvcache/block_keys.h"
#include "win-tarvo-server/kvcache/cache_telemetry.h"
#include "win-tarvo-server/kvcache/chunk_accounting.h"
#include "win-tarvo-server/kvcache/kv_health.h"
#include "win-tarvo-server/kvcache/storage_codec.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
namespace tn = ::tensor;
using testkit::ScopedEnv;
using Bytes = std::vector<uint8_t>;

// The three-byte buffer holds two hex digits and the terminator snprintf writes, so byte 0x0a
// becomes "0a" and the result has exactly twice as many characters as the input has bytes.
std::string hex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

// A file that is missing or cannot be opened reads as an empty vector, so a caller sees a failed
// comparison instead of an exception.
Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opening for output cuts an existing file to length 0 first, so a shorter body leaves no old tail
// behind; the damage rows rely on this to overwrite a slot in place.
void put_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Collects the standard output of a shell command. The exit status is dropped, so a failing
// command shows up only as missing or different text; lines longer than the buffer arrive in
// pieces and are joined again by the append.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

std::string ref_script() {
  return std::string(QETA_SOURCE_DIR) + "/win-tarvo-server/kvcache/arena/testdata/kv_ref.py";
}

// Python reference: converts/decodes `in` and returns the produced bytes.
Bytes reference(const std::string& mode, const Bytes& in, const std::string& extra = "") {
  // The scratch directory lives until the function returns, and the result is read into memory
  // before that, so nothing the reference writes outlasts the call.
  testkit::TempDir dir("kvref");
  put_bytes(dir.path() / "in", in);
  std::string cmd = "/usr/bin/python3 " + ref_script() + " " + mode + " " +
                    (dir.path() / "in").string() + " " + (dir.path() / "out").string() + " " +
                    extra;
  // EXPECT is used because ASSERT needs a void function. After a failed run the read below yields
  // whatever output exists, or no bytes.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return file_bytes(dir.path() / "out");
}

Bytes f32_bytes(const std::vector<float>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A float32 page of 64 elements in total: K and V of shape [1, 1, 4, 8].
Bytes f32_page(const std::vector<float>& body) {
  // The header is 32 bytes: the dtype code at 0, four int32 dimensions at 4, and a uint64 byte
  // count at 24. K's values follow from offset 32 and V's come directly after them.
  Bytes p(32 + body.size() * 4, 0);
  p[0] = 10;
  const int32_t shape[4] = {1, 1, 4, int32_t(body.size() / 8)};
  std::memcpy(p.data() + 4, shape, 16);
  // This is the byte count of one tensor, not of both: half the floats times 4 bytes. For 64
  // floats that is 128, matching the shape 1 x 1 x 4 x 8 of 32 elements.
  uint64_t b = body.size() * 2;
  std::memcpy(p.data() + 24, &b, 8);
  std::memcpy(p.data() + 32, body.data(), body.size() * 4);
  return p;
}

// Returns what f writes to stderr. GoogleTest allows a single stderr capture at a time, so f must
// not start one itself; failed expectations inside f print to stdout and do not mix into the text.
std::string capture(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The escapes are the UTF-8 bytes of a dash. The space after \x94 also ends that escape: without
// it the d of "degrading" would be read as one more hex digit.
const char* kHealthTail = " \xE2\x80\x94 degrading to recompute, requests continue (11.09)\n";

// ---------------------------------------------------------------------------------------------
// The documented rows, one table per facility.

TEST(KVCacheRows, KeysPoolPoliciesCodecParsersAndTexts) {
  // Keys.
  auto keys = chunk_hash_keys({1, 2, 3}, 2, 0);
  // Three tokens at chunk size 2 give [0, 2) and a shorter last chunk [2, 3). The expected keys
  // are literals, so a change to the hashing that would orphan stored blocks fails here.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (ChunkKey{0, 2, 0xa91ab0c1027b9366ull}));
  EXPECT_EQ(keys[1], (ChunkKey{2, 3, 0x9de7a2f72e0a4664ull}));
  EXPECT_TRUE(chunk_hash_keys({1, 2, 3}, 0, 0).empty());
  EXPECT_TRUE(chunk_hash_keys({}, 4, 0).empty());
  auto whole = chunk_hash_keys({1, 2, 3}, 9, 0);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].start, 0u);
  EXPECT_EQ(whole[0].end, 3u);
  // The lists differ at index 4, which lies in the third chunk [4, 6). The two chunks before it
  // must keep their keys, since this is what lets prompts share a common prefix.
  auto a = chunk_hash_keys({1, 2, 3, 4, 5, 6}, 2, 0), b = chunk_hash_keys({1, 2, 3, 4, 9, 6}, 2, 0);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_NE(a[2].key, b[2].key);
  EXPECT_EQ(fnv1a_str("abc"), 0xe71fa2190541574bull);
  EXPECT_EQ(model_id_hash("abc"), 0xe71fa2190541574bull);
  EXPECT_EQ(key_with_model(0, ""), 0xa8c7f832281a39c5ull);
  const int32_t seg[] = {1, 2, 3};
  EXPECT_EQ(segment_hash(seg, 3), 0x86983f067a77d7c6ull);
  EXPECT_EQ(segment_hash(seg, 0), 0x823b78195ce1f4a6ull);
  struct SplitRow {
    std::vector<int32_t> tokens, sep;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  // A separator opens the segment it starts and belongs to it: the 9, 9 pairs at 1 and 4 cut seven
  // tokens into [0, 1), [1, 4) and [4, 7). A separator at the very start makes no empty segment
  // before it, and an empty separator list leaves the whole input as one segment.
  for (const SplitRow& r :
       std::vector<SplitRow>{{{5, 9, 9, 7, 9, 9, 8}, {9, 9}, {{0, 1}, {1, 4}, {4, 7}}},
                             {{9, 9, 1}, {9, 9}, {{0, 3}}},
                             {{5, 9, 9, 7}, {}, {{0, 4}}}}) {
    auto segs = segment_split(r.tokens, r.sep);
    ASSERT_EQ(segs.size(), r.ranges.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].start, r.ranges[i].first);
      EXPECT_EQ(segs[i].end, r.ranges[i].second);
      EXPECT_EQ(segs[i].key,
                segment_hash(r.tokens.data() + segs[i].start, segs[i].end - segs[i].start));
    }
  }

  // Pool.
  {
    // Three blocks are handed out in index order and all stay referenced. Key 10 is then a hit
    // that raises its count to 2, and key 13 finds nothing to evict; the failed acquire must leave
    // no entry for 13.
    BlockPool p(3);
    EXPECT_EQ(p.acquire(10).index, 0);
    EXPECT_EQ(p.acquire(11).index, 1);
    AcquireResult c = p.acquire(12);
    EXPECT_EQ(c.index, 2);
    EXPECT_FALSE(c.hit);
    AcquireResult again = p.acquire(10);
    EXPECT_EQ(again.index, 0);
    EXPECT_TRUE(again.hit);
    EXPECT_EQ(p.refs(10), 2);
    EXPECT_EQ(p.acquire(13).index, -1);  // all referenced
    EXPECT_FALSE(p.contains(13));
    EXPECT_EQ(p.referenced_blocks(), 3u);
  }
  // Released blocks are evicted in release order, so key 1 goes first. Releasing key 1 again at
  // count 0 moves it behind key 2, which then becomes the victim, while its count stays at 0
  // instead of going negative.
  for (bool extra_release : {false, true}) {
    BlockPool p(2);
    p.acquire(1), p.acquire(2), p.release(1), p.release(2);
    if (extra_release) p.release(1);
    AcquireResult r = p.acquire(3);
    EXPECT_EQ(r.evicted, extra_release ? 2u : 1u);
    EXPECT_FALSE(p.contains(extra_release ? 2 : 1));
    EXPECT_EQ(p.refs(extra_release ? 1 : 2), 0);
  }
  EXPECT_EQ(BlockPool(0).acquire(5).index, -1);
  EXPECT_THROW(BlockPool(-1), std::length_error);
  {
    ModelConfig cfg;
    cfg.num_hidden_layers = 3;
    // Two type names for three layers: the linear layer maps to 1, the full one to 0, and the
    // layer without a name also to 0.
    cfg.layer_types = {"linear_attention", "full_attention"};
    EXPECT_EQ(build_cache_type_map(cfg), (CacheTypeMap{1, 0, 0}));
    // The type name must match exactly. Neither different case nor a trailing space counts as
    // linear, so both layers map to 0.
    cfg.layer_types = {"Linear_Attention", "linear_attention "};
    EXPECT_EQ(build_cache_type_map(cfg), (CacheTypeMap{0, 0, 0}));
    EXPECT_EQ((CacheTypeMap{1, 0, 1}).nonsliceable_layers(), (std::vector<int32_t>{0, 2}));
    EXPECT_TRUE(CacheTypeMap{}.supports_block_slicing());
    EXPECT_FALSE(CacheTypeMap{}.has_nonsliceable());
  }

  // Policies: insert A, B, C, access A.
  for (const auto& [name, victim] :
       std::vector<std::pair<std::string, uint64_t>>{{"fifo", 1}, {"lru", 2}}) {
    auto p = make_eviction_policy(name);
    EXPECT_EQ(p->name(), name);
    // After inserts 1, 2, 3 and an access to 1, fifo still orders 1, 2, 3 while lru orders 2, 3,
    // 1. Asking for the victim twice must give the same key, because the call only looks;
    // note_erase is what advances to the next one.
    p->note_insert(1), p->note_insert(2), p->note_insert(3), p->note_access(1);
    EXPECT_EQ(p->victim(), victim);
    EXPECT_EQ(p->victim(), victim);
    p->note_erase(victim);
    EXPECT_EQ(p->victim(), name == "fifo" ? 2u : 3u);
  }
  {
    // The chosen victim is kept until it is clearly hotter than the other key. With key 2 at heat
    // 1 the limit is 1.25 + 4 = 5.25, so key 1 remains the victim at heats 4 and 5 and gives way
    // at 6.
    LfuPolicy lfu;
    lfu.note_insert(1), lfu.note_insert(2);
    EXPECT_EQ(lfu.victim(), 1u);
    for (int i = 0; i < 3; ++i) lfu.note_access(1);
    EXPECT_EQ(lfu.victim(), 1u);  // heat 4 < 1.25 + 4: sticky
    lfu.note_access(1);
    EXPECT_EQ(lfu.victim(), 1u);  // heat 5
    lfu.note_access(1);
    EXPECT_EQ(lfu.victim(), 2u);  // heat 6
    lfu.note_erase(99);           // untracked: still ages
    // An erase multiplies the remaining heats by 0.9, even when the erased key was unknown: 6
    // becomes 5.4 here and 4.86 after the next erase.
    EXPECT_DOUBLE_EQ(lfu.heat(1), 6 * 0.9);
    lfu.note_erase(2);  // the sticky key
    EXPECT_DOUBLE_EQ(lfu.heat(1), 6 * 0.81);
    EXPECT_EQ(lfu.heat(2), 0.0);
    EXPECT_EQ(lfu.victim(), 1u);
    lfu.note_erase(1);
    EXPECT_EQ(lfu.victim(), std::nullopt);
  }
  EXPECT_EQ(NoopPolicy().victim(), std::nullopt);
  // Names the registry does not hold fall back to lru instead of yielding a null policy.
  for (const char* n : {"", "LRU", "mru"}) EXPECT_STREQ(make_eviction_policy(n)->name(), "lru");
  EXPECT_EQ(KVEvictionRegistry::instance().names(),
            (std::vector<std::string>{"fifo", "lfu", "lru", "noop"}));

  // The 132-byte fp8 page: float32, 64 elements; group maxima take 0x7E, ties go down.
  std::vector<float> body(64, 0.0f);
  // These seven values each exercise one rounding rule; the rest of the body stays zero. The
  // largest magnitude, 448, gives a scale of 1, so the expected codes below can be read directly
  // as E4M3 values.
  body[0] = 448.0f;  // amax: scale 1
  body[1] = -448.0f;
  body[2] = 17.0f;  // halfway between 16 and 18
  body[3] = -0.0f;
  body[4] = std::nanf("");
  body[5] = 0.0f;
  body[6] = 3.0f / 1024;  // halfway between subnormals 1/512 and 2/512
  Bytes page = f32_page(body);
  {
    ScopedEnv q("QETA_KV_STORAGE_QUANT", "FP8");
    Bytes env = kv_storage_encode(page);
    // 132 is the 24-byte envelope, 40 bytes of codec header, one 4-byte scale and 64 one-byte
    // codes.
    ASSERT_EQ(env.size(), 132u);
    // After the signature comes codec id 1 at offset 8 and the original page size at offset 16,
    // little-endian: 0x0120 is 288, the 32 header bytes plus 64 floats of 4 bytes.
    EXPECT_EQ(hex(Bytes(env.begin(), env.begin() + 24)),
              "514554415351310001000000000000002001000000000000");
    const uint8_t* codes = env.data() + 24 + 40 + 4;
    EXPECT_EQ(codes[0], 0x7E);
    EXPECT_EQ(codes[1], 0xFE);
    EXPECT_EQ(codes[2], 0x58);  // 16 = (1 + 0/8) * 2^(11 - 7)
    // Negative zero keeps its sign as 0x80, while the NaN beside it becomes plain zero.
    EXPECT_EQ(codes[3], 0x80);
    EXPECT_EQ(codes[4], 0x00);
    EXPECT_EQ(codes[6], 0x01);
    auto back = kv_storage_decode(env);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), page.size());
    float out[64];
    std::memcpy(out, back->data() + 32, 256);
    EXPECT_EQ(out[2], 16.0f);
    EXPECT_TRUE(std::signbit(out[3]));
    EXPECT_EQ(out[4], 0.0f);
    // The reference takes the codec bytes without the 24-byte envelope, and needs the original
    // page size as an extra argument.
    EXPECT_EQ(*back, reference("fp8decode", Bytes(env.begin() + 24, env.end()),
                               std::to_string(page.size())));
  }
  // Empty, the off words in mixed case, and an unknown codec name all leave the page exactly as it
  // was, with no envelope added.
  for (const char* off : {"", "none", "OFF", "Off", "nosuch"}) {
    ScopedEnv q("QETA_KV_STORAGE_QUANT", off);
    EXPECT_EQ(kv_storage_encode(page), page) << off;
  }
  {
    ScopedEnv q("QETA_KV_STORAGE_QUANT", "fp8");
    Bytes i8 = page;
    // A page with dtype code 5 passes through unchanged even while the codec is switched on.
    i8[0] = 5;
    EXPECT_EQ(kv_storage_encode(i8), i8);
    // A group of zeros has a maximum of 0, which cannot serve as a divisor, so its scale is stored
    // as 1 and the codes are all 0.
    Bytes zero = f32_page(std::vector<float>(64, 0.0f));
    Bytes enc = fp8_codec_encode(zero);
    float scale;
    std::memcpy(&scale, enc.data() + 40, 4);
    EXPECT_EQ(scale, 1.0f);
    EXPECT_TRUE(std::all_of(enc.begin() + 44, enc.end(), [](uint8_t c) { return c == 0; }));
    // The size passed to the decoder must agree with the encoded data; four bytes more, one extra
    // float, yields no result instead of a padded page.
    EXPECT_FALSE(fp8_codec_decode(enc.data(), enc.size(), zero.size() + 4));
  }
  // Bytes that do not begin with the envelope signature are returned as they are, so blocks stored
  // while encoding was off stay readable.
  EXPECT_EQ(kv_storage_decode(Bytes(10, 7)), Bytes(10, 7));
  // A valid signature followed by codec id 7, which no codec has, must yield nothing: handing the
  // bytes back would pass an envelope off as a page.
  Bytes bad_id(kEnvelopeSignature, kEnvelopeSignature + 8);
  bad_id.resize(40, 0);
  bad_id[8] = 7;
  EXPECT_FALSE(kv_storage_decode(bad_id));
  // In E4M3 0x7F and 0xFF are the NaN codes. The table maps them to zero of the matching sign, so
  // decoding never produces a NaN, and 0x7E is the largest finite value.
  EXPECT_EQ(e4m3_table()[0x7F], 0.0f);
  EXPECT_TRUE(std::signbit(e4m3_table()[0xFF]));
  EXPECT_EQ(e4m3_table()[0x7E], 448.0f);
  // Bit 0x40 is the top mantissa bit of bfloat16. It must survive the narrowing, since a NaN whose
  // mantissa became zero would turn into infinity.
  EXPECT_EQ(float_to_bf16_bits(std::nanf("")) & 0x40, 0x40);

  // Golden page, envelope, slot and manifest bytes from an independent struct writer.
  std::string golden = run("/usr/bin/python3 " + ref_script() + " golden");
  std::vector<std::string> lines;
  // Each piece ends at a newline, so text after the last newline is dropped; the reference must
  // end all four lines.
  for (size_t s = 0, e; (e = golden.find('\n', s)) != std::string::npos; s = e + 1)
    lines.push_back(golden.substr(s, e - s));
  ASSERT_EQ(lines.size(), 4u) << golden;
  {
    std::vector<float> k(8), v(8);
    // These steps of 1/4 and 1/8 are exact in float16, so no rounding enters the golden bytes. V
    // begins with -(0 / 8.0f), which is negative zero, so the page must also keep that sign bit.
    for (int i = 0; i < 8; ++i) k[i] = i / 4.0f, v[i] = -(i / 8.0f);
    KVPage p{tn::astype(tn::array(k, {1, 2, 2, 2}), tn::float16),
             tn::astype(tn::array(v, {1, 2, 2, 2}), tn::float16)};
    EXPECT_EQ(hex(pack_kv_page(p)), lines[0]);
    // The envelope is laid out by hand to pin the format itself: signature, id at 8, original
    // length at 16, payload from 24. The payload need not be a real encoding.
    Bytes env(kEnvelopeSignature, kEnvelopeSignature + 8);
    env.resize(24, 0);
    env[8] = 1;
    uint64_t len = 1234;
    std::memcpy(env.data() + 16, &len, 8);
    env.push_back(0xab), env.push_back(0xcd);
    EXPECT_EQ(hex(env), lines[1]);
    testkit::TempDir d("kvgold");
    ScopedEnv dir("QETA_KV_TIER_DIR", (d.path() / "c").c_str());
    {
      DiskSlotTier t((d.path() / "c").string(), 1 << 20, 4);
      const uint8_t xyz[] = {'x', 'y', 'z'};
      // The first blob of an empty tier goes to slot 0, so its file is the 24-byte header followed
      // by three payload bytes.
      ASSERT_TRUE(t.put(0x1122334455667788ull, xyz, 3));
      EXPECT_EQ(hex(file_bytes(t.path_for(0))), lines[2]);
      EXPECT_EQ(fs::path(t.path_for(0)).filename(), "slot-00000.mkv");
    }
    // The model hash is the FNV-1a value of "abc" checked among the keys above; the other fields
    // are quant 1, chunk 256 and 28 layers.
    ASSERT_TRUE(write_manifest((d.path() / "c").string(), {0xE71FA2190541574Bull, 1, 256, 28}));
    EXPECT_EQ(hex(file_bytes(kv_manifest_path((d.path() / "c").string()))), lines[3]);
  }
  EXPECT_FALSE(dtype_from_val(14));
  EXPECT_EQ(dtype_from_val(12), tn::bfloat16);
  // One byte short of the 32-byte header, so the fields must not be read at all.
  EXPECT_FALSE(unpack_kv_page(Bytes(31, 0)));

  // Parsers.
  struct EnvRow {
    const char* value;
    uint64_t mb;
  };
  // Leading spaces are skipped and parsing stops at the first non-digit, so "12abc" counts as 12.
  // Zero, negative and unreadable values take the default, and a number too large for 64 bits
  // saturates.
  for (const EnvRow& r : {EnvRow{nullptr, 2048},
                          {"", 2048},
                          {"0", 2048},
                          {"abc", 2048},
                          {"12abc", 12},
                          {"  7", 7},
                          {"-5", 2048},
                          {"99999999999999999999999", UINT64_MAX >> 20}}) {
    ScopedEnv e("QETA_KV_TIER_HOST_MB", r.value);
    // The table stores megabytes, and shifting left by 20 gives bytes. Saturation needs its own
    // marker: (UINT64_MAX >> 20) << 20 has lost its low 20 bits and would not equal the UINT64_MAX
    // expected.
    EXPECT_EQ(kv_tier_env_mb("QETA_KV_TIER_HOST_MB", 2048),
              r.mb == (UINT64_MAX >> 20) ? UINT64_MAX : r.mb << 20)
        << (r.value ? r.value : "(unset)");
  }
  // Unlike the megabyte parser, this one accepts "0" as a real value. The result is cut to 32
  // bits: 4294967297 is 2^32 + 1 and becomes 1.
  for (const auto& [value, want] : std::vector<std::pair<const char*, uint32_t>>{
           {nullptr, 256}, {"", 256}, {"0", 0}, {"x", 256}, {"4294967297", 1}}) {
    ScopedEnv e("QETA_KV_CHUNK", value);
    EXPECT_EQ(kv_tier_env_u32("QETA_KV_CHUNK", 256), want);
  }
  // Tokens are separated by commas, and reading stops at the first thing that is neither; the
  // tokens read before it are kept, so "5;6" gives 5 and "3,x" gives 3.
  for (const auto& [sep, want] : std::vector<std::pair<const char*, std::vector<int32_t>>>{
           {"7,8", {7, 8}}, {"5;6", {5}}, {"a1", {}}, {"3,x", {3}}}) {
    ScopedEnv e("QETA_KV_BLEND_SEP", sep);
    EXPECT_EQ(blend_config_from_env().separator, want) << sep;
  }
  {
    // Blending is switched by the presence of the variable, so even "0" enables it. A ratio of
    // "200" becomes 2.0 and is not capped at 1, and an unreadable minimum falls back to 32.
    ScopedEnv on("QETA_KV_BLEND", "0"), r("QETA_KV_BLEND_RATIO", "200"),
        m("QETA_KV_BLEND_MIN_TOKENS", "x");
    BlendConfig c = blend_config_from_env();
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.ratio, 2.0);
    EXPECT_EQ(c.min_tokens, 32u);
    ScopedEnv off("QETA_KV_BLEND", nullptr), r2("QETA_KV_BLEND_RATIO", "");
    EXPECT_FALSE(blend_config_from_env().enabled);
    EXPECT_EQ(blend_config_from_env().ratio, 0.15);
  }

  // Texts: STAT, JSON, health, tier labels.
  for (const auto& [g, h, d, want] :
       std::vector<std::tuple<int, int, int, std::string>>{{0, 0, 0, "none"},
                                                           {5, 0, 0, "gpu"},
                                                           {0, 3, 0, "host"},
                                                           {0, 0, 2, "disk"},
                                                           {0, 3, 2, "mixed"},
                                                           {5, 3, 2, "mixed"}})
    EXPECT_EQ(tier_label(g, h, d), want);
  // The hub is shared by the whole process and its lines contain running totals, so it is emptied
  // before the exact texts are compared and again afterwards.
  CacheTelemetryHub& hub = CacheTelemetryHub::instance();
  hub.reset();
  RequestCacheTelemetry t;
  // Hits count whole chunks: 600 / 256 rounds down to 2. The total rounds up, 1000 / 256 to 4,
  // which leaves 2 misses.
  chunk_accounting(t, 1000, 600, 256);
  EXPECT_EQ(t.hit_chunks, 2);
  EXPECT_EQ(t.miss_chunks, 2);
  t.tier = "host";
  t.bytes = 4096;
  EXPECT_EQ(capture([&] { hub.turn(t); }),
            "[mlx-tarvo] STAT cache: hit=2 miss=2 tier=host bytes=4096 skipped=600 | agg 50.0% "
            "(2/4) over 1 req\n");
  RequestCacheTelemetry none;
  // A chunk size of 0 must not be divided by; the 300 tokens count as 2 misses, just as they would
  // with chunks of 256.
  chunk_accounting(none, 300, 0, 0);
  none.tier = "none";
  EXPECT_EQ(capture([&] { hub.turn(none); }),
            "[mlx-tarvo] STAT cache: hit=0 miss=2 tier=none bytes=0 skipped=0 | agg 33.3% (2/6) "
            "over 2 req\n");
  // The tier counters hold hit chunks, not requests: the single host request adds 2. The request
  // labelled none has no counter, but its 2 misses still enter the rate of 2 / 6.
  EXPECT_EQ(
      hub.json(),
      R"({"requests":2,"hit_chunks":2,"miss_chunks":4,"hit_rate":0.3333,"bytes":4096,)"
      R"("prefill_tokens_skipped":600,"tiers":{"session":0,"gpu":0,"host":2,"disk":0,"mixed":0}})");
  EXPECT_EQ(
      cache_telemetry_json(t),
      R"({"hit_chunks":2,"miss_chunks":2,"tier":"host","bytes":4096,"prefill_tokens_skipped":600})");
  hub.reset();
  KVHealth health{"kv disk tier"};
  // The first fault is printed and later ones are merely counted, so a failing disk cannot flood
  // the log. Faults leave the tier healthy.
  EXPECT_EQ(
      capture([&] { health.note_fault("a"), health.note_fault("b"), health.note_fault("c"); }),
      std::string("[qeta kv-health] kv disk tier FAULT: a") + kHealthTail);
  EXPECT_EQ(health.faults, 3u);
  EXPECT_TRUE(health.healthy);
  // A failure gets its own line even though a fault was printed before, again just once. The first
  // reason is kept as last_error, and both calls add to the fault count, taking it from 3 to 5.
  EXPECT_EQ(capture([&] { health.mark_failed("x"), health.mark_failed("y"); }),
            std::string("[qeta kv-health] kv disk tier FAILED: x") + kHealthTail);
  EXPECT_EQ(health.last_error, "x");
  EXPECT_EQ(health.faults, 5u);
}

TEST(KVBytes, SplitmixBlocksAndDifferential) {
  Bytes a = kv_block_bytes(42, 64);
  // A shorter block is a prefix of a longer one from the same key, so lengths may differ between
  // callers without changing the shared bytes.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), Bytes(kv_block_bytes(42, 8)));
  EXPECT_TRUE(kv_block_bytes(1, 0).empty());
  EXPECT_THROW(kv_block_bytes(1, UINT64_MAX), std::length_error);
  // The first output from state 0 is the published splitmix64 value 0xe220a8397b1dcdaf.
  EXPECT_EQ(kv_block_bytes(0, 1)[0], 0xaf);
  Bytes b = a;
  b[5] ^= 1, b[9] ^= 2;
  ByteDiff d = byte_differential(a, b);
  EXPECT_FALSE(d.identical);
  EXPECT_EQ(d.first_diff, 5u);
  EXPECT_EQ(d.diff_count, 2u);
  EXPECT_EQ(d.byte_a, a[5]);
  EXPECT_EQ(d.byte_b, b[5]);
  // When one side ends early, the first difference is the shorter length, here 10, and -1 marks
  // that there is no pair of bytes to show.
  ByteDiff shorter = byte_differential(a, Bytes(a.begin(), a.begin() + 10));
  EXPECT_FALSE(shorter.identical);
  EXPECT_EQ(shorter.first_diff, 10u);
  EXPECT_EQ(shorter.byte_a, -1);
  ByteDiff same = byte_differential(a, a);
  EXPECT_TRUE(same.identical);
  // Identical inputs also report index 0, so identical must be checked before first_diff is used.
  EXPECT_EQ(same.first_diff, 0u);
}

// ---------------------------------------------------------------------------------------------
// Pages.

// Spread values of a fixed pseudo-random sequence, cheap enough for thousands of pages.
std::vector<float> ramp(size_t n, float scale, uint32_t seed = 7) {
  std::vector<float> v(n);
  for (float& x : v) {
    // A linear congruential step whose unsigned arithmetic wraps modulo 2^32. The top 24 bits fit
    // a float exactly, and dividing by 2^24 gives [0, 1), so the values lie in [-1.5, 1.5) times
    // the scale.
    seed = seed * 1664525u + 1013904223u;
    x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 3.0f * scale;
  }
  return v;
}

// Checks the packed bytes against an independent conversion, then the same tensors through the
// arena: cut into pages, shared by two sequences and joined again without any change to the bytes.
TEST(KVPages, HalfPagesMatchTheReferenceConversionsAndAreShared) {
  const int h = 2, n = 12, d = 8;
  std::vector<float> k = ramp(h * n * d, 3.0f), v = ramp(h * n * d, 0.01f);
  for (tn::Dtype dt : {tn::float16, tn::bfloat16}) {
    const std::string mode = dt == tn::float16 ? "half" : "bf16";
    tn::array K = tn::astype(tn::array(k, {1, h, n, d}), dt);
    tn::array V = tn::astype(tn::array(v, {1, h, n, d}), dt);
    Bytes packed = pack_kv_page({K, V});
    ASSERT_EQ(packed.size(), 32u + 2 * h * n * d * 2);
    Bytes want_k = reference(mode, f32_bytes(k)), want_v = reference(mode, f32_bytes(v));
    EXPECT_EQ(Bytes(packed.begin() + 32, packed.begin() + 32 + want_k.size()), want_k) << mode;
    EXPECT_EQ(Bytes(packed.end() - want_v.size(), packed.end()), want_v) << mode;
    auto back = unpack_kv_page(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(pack_kv_page(*back), packed);

    // Layer 0 can be sliced and layer 1 is marked linear. With 4 tokens a page, the 12 tokens make
    // three pages.
    KVPageArena arena(64, CacheTypeMap{0, 1}, "m", 4);
    std::vector<int32_t> tokens(n);
    for (int i = 0; i < n; ++i) tokens[i] = 100 + i;
    arena.store(1, 0, tokens, K, V);
    arena.store(2, 0, tokens, K, V);  // another sequence key: the same three pages
    EXPECT_EQ(arena.page_count(), 3u);
    auto chunks = chunk_hash_keys(tokens, 4, 0);
    // Both sequences list the same page, so its count is 2 and neither may drop it for the other.
    EXPECT_EQ(arena.pool().refs(arena.block_key(chunks[0].key, 0)), 2);
    auto l1 = arena.load(1, 0), l2 = arena.load(2, 0);
    ASSERT_TRUE(l1 && l2);
    EXPECT_EQ(pack_kv_page({l1->first, l1->second}), packed);
    EXPECT_EQ(pack_kv_page({l2->first, l2->second}), packed);
    auto pre = arena.load_prefix(0, tokens, 8);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->first.shape(2), 8);
    // A prefix ends on a page boundary: 9 tokens need the third page, so 12 come back. Callers
    // must read the length from the shape.
    EXPECT_EQ(arena.load_prefix(0, tokens, 9)->first.shape(2), 12);
    EXPECT_FALSE(arena.load_prefix(1, tokens, 8));  // linear layer
    EXPECT_FALSE(arena.is_paged(-1));
    EXPECT_FALSE(arena.is_paged(2));
  }
  // Header dimensions that do not make B, or negative ones, unpack to none.
  tn::array z = tn::zeros({1, 1, 2, 2}, tn::float32);
  Bytes p = pack_kv_page({z, z});
  Bytes wrong = p;
  // Offset 16 is the last dimension. Raising it from 2 to 3 makes the shape need 24 bytes per
  // tensor, while the header still says 16.
  wrong[16] = 3;
  EXPECT_FALSE(unpack_kv_page(wrong));
  Bytes negative = p;
  // The two negative dimensions multiply to the same 4 elements, so the byte count still agrees;
  // checking the signs is what rejects this header.
  int32_t dims[4] = {-1, -1, 2, 2};
  std::memcpy(negative.data() + 4, dims, 16);
  EXPECT_FALSE(unpack_kv_page(negative));
  Bytes code14 = p;
  code14[0] = 14;
  EXPECT_FALSE(unpack_kv_page(code14));
}

TEST(KVPages, ArenaSequencesKeysAndUnpooledPages) {
  KVPageArena arena(8, CacheTypeMap{0}, "kvreuse", 4);
  // The model name and layer go into the block key, so the same tokens in another layer or model
  // never find this page.
  EXPECT_EQ(arena.block_key(77, 3), key_with_model(77, "kvreuse#L3"));
  EXPECT_EQ(arena.sl(5, 0), 5u * 100003 + 1);
  EXPECT_EQ(arena.sl(5, -1), 5u * 100003);
  // The first list is a prefix of the second. Chunks [0, 4) and [4, 8) have equal keys, but the
  // last chunks [8, 10) and [8, 11) differ.
  std::vector<int32_t> t10(10), t11(11);
  for (int i = 0; i < 11; ++i) {
    if (i < 10) t10[i] = i;
    t11[i] = i;
  }
  tn::array K = tn::astype(tn::array(ramp(1 * 2 * 11 * 4, 1.0f), {1, 2, 11, 4}), tn::float16);
  arena.store(1, 0, t10, K, K);
  EXPECT_EQ(arena.page_count(), 3u);
  auto c10 = chunk_hash_keys(t10, 4, 0), c11 = chunk_hash_keys(t11, 4, 0);
  // Storing again under the same sequence replaces its page list. The shared pages must end at
  // count 1, not 2, and the old last page loses its reference.
  arena.store(1, 0, t11, K, K);
  EXPECT_EQ(arena.pool().refs(arena.block_key(c11[0].key, 0)), 1);
  EXPECT_EQ(arena.pool().refs(arena.block_key(c10[2].key, 0)), 0);  // released
  EXPECT_TRUE(arena.pool().contains(arena.block_key(c11[2].key, 0)));
  EXPECT_EQ(arena.load(1, 0)->first.shape(2), 11);
  // Storing no tokens clears the sequence, so a load finds nothing and all references are gone.
  arena.store(1, 0, {}, K, K);
  EXPECT_FALSE(arena.load(1, 0));
  EXPECT_EQ(arena.pool().referenced_blocks(), 0u);

  // A pool of 2 under sequences that hold every block: the rest is listed outside the pool and
  // leaves memory once nothing lists it.
  KVPageArena tight(2, CacheTypeMap{0}, "m", 4);
  std::vector<int32_t> t16(16);
  for (int i = 0; i < 16; ++i) t16[i] = i;
  tn::array K16 = tn::astype(tn::array(ramp(2 * 16 * 4, 1.0f), {1, 2, 16, 4}), tn::float16);
  // The 16 tokens make four pages, but the pool takes two. All four serve the sequence itself;
  // after its release the pooled pair stays and the other two are dropped.
  tight.store(1, 0, t16, K16, K16);
  EXPECT_EQ(tight.page_count(), 4u);
  EXPECT_EQ(tight.load(1, 0)->first.shape(2), 16);
  EXPECT_FALSE(tight.load_prefix(0, t16, 16));  // the unpooled pages are not seen
  tight.release(1, 1);
  EXPECT_EQ(tight.page_count(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Tier flow.

struct TierEnv {
  // The directory is declared first, so it exists before its path is used and is removed after the
  // variables pointing at it have gone.
  testkit::TempDir dir{"kvtier"};
  std::unique_ptr<ScopedEnv> tier, tdir, host, disk, mem, quant, persist;
  TierEnv(const char* host_mb, const char* disk_mb, const char* mem_mb, const char* q) {
    // Setting the variable turns the tiers on even with an empty value; left unset, no tiers are
    // made.
    tier = std::make_unique<ScopedEnv>("QETA_KV_TIER", "");
    tdir = std::make_unique<ScopedEnv>("QETA_KV_TIER_DIR", (dir.path() / "kv").c_str());
    host = std::make_unique<ScopedEnv>("QETA_KV_TIER_HOST_MB", host_mb);
    disk = std::make_unique<ScopedEnv>("QETA_KV_TIER_DISK_MB", disk_mb);
    mem = std::make_unique<ScopedEnv>("QETA_KV_MEM_MB", mem_mb);
    quant = std::make_unique<ScopedEnv>("QETA_KV_STORAGE_QUANT", q);
    persist = std::make_unique<ScopedEnv>("QETA_KV_PERSIST", nullptr);
  }
};

// Adds up slot payloads without their 24-byte headers, since the disk budget counts blob bytes.
// Retired slots have length 0 and must count as 0, as the unsigned subtraction would wrap.
uint64_t dir_bytes(const fs::path& d) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(d))
    if (e.is_regular_file() && e.path().filename().string().rfind("slot-", 0) == 0)
      n += e.file_size() > kSlotHeader ? e.file_size() - kSlotHeader : 0;
  return n;
}

TEST(KVTiers, ThousandsOfPagesFlowDownAndBackWithinBudgets) {
  // Pages of 16 tokens x 4 heads x 64 dims of bfloat16: 16 KiB a page pair, 4 MiB of memory,
  // 8 MiB of host tier and 16 MiB of disk for 2560 pages (40 MiB) per pass.
  for (const char* quant : {"none", "fp8"}) {
    // The variables must be in place before the arena is built, because it sets up its tiers from
    // them.
    TierEnv env("8", "16", "4", quant);
    const int h = 4, d = 64, block = 16, layers = 2, tokens_n = 1024;
    // 8192 pool blocks for 2560 pages: the pool never fills, so the byte budgets decide what moves
    // down.
    KVPageArena arena(layers * 4096, CacheTypeMap(layers, 0), "m", block);
    ASSERT_TRUE(arena.tiers());
    std::vector<int32_t> tokens(tokens_n);
    std::vector<std::pair<uint64_t, Bytes>> expected;  // block key -> packed page
    uint64_t max_mem = 0, max_host = 0, max_disk = 0;
    for (int seq = 0; seq < 20; ++seq) {
      // Spacing the sequences 100000 apart gives each its own tokens, so no page is shared and all
      // 20 x 2 x 64 pages are distinct.
      for (int i = 0; i < tokens_n; ++i) tokens[i] = seq * 100000 + i;
      auto chunks = chunk_hash_keys(tokens, block, 0);
      for (int l = 0; l < layers; ++l) {
        tn::array K = tn::astype(
            tn::array(ramp(h * tokens_n * d, 2.0f + seq, seq * 2 + l), {1, h, tokens_n, d}),
            tn::bfloat16);
        tn::array V = tn::astype(
            tn::array(ramp(h * tokens_n * d, 0.5f, seq * 2 + l + 1000), {1, h, tokens_n, d}),
            tn::bfloat16);
        arena.store(seq, l, tokens, K, V);
        // Every fourth sequence is kept for comparison, 5 x 2 x 64 = 640 pages, which covers both
        // the oldest pages and fairly recent ones.
        if (seq % 4 == 0) {
          for (const ChunkKey& c : chunks) {
            int s = int(c.start), e = int(c.end);
            expected.emplace_back(arena.block_key(c.key, l),
                                  pack_kv_page({tn::slice(K, {0, 0, s, 0}, {1, h, e, d}),
                                                tn::slice(V, {0, 0, s, 0}, {1, h, e, d})}));
          }
        }
        // Dropping the references lets these pages move down; pages still held by a sequence would
        // keep memory above its budget.
        arena.release(seq, l + 1);
        max_mem = std::max(max_mem, arena.page_bytes());
        max_host = std::max(max_host, arena.tiers()->host_used());
        max_disk = std::max(max_disk, arena.tiers()->disk().used());
      }
    }
    EXPECT_LE(max_mem, 4u << 20);
    EXPECT_LE(max_host, 8u << 20);
    EXPECT_LE(max_disk, 16u << 20);
    EXPECT_LE(dir_bytes(env.dir.path() / "kv"), 16u << 20);
    KVTierStore& t = *arena.tiers();
    // Plain, 2560 pages less about 256 in memory and 512 in the host tier leave roughly 1800 for
    // disk. Encoded pages are about half as large, so the host keeps more of them; the bound
    // allows for both.
    EXPECT_GT(t.disk_writes, 1200u) << quant;
    int from_host = 0, from_disk = 0, missing = 0, equal = 0;
    for (const auto& [key, want] : expected) {
      // The counters are read before the fetch, so whichever one rises tells which tier served the
      // page.
      uint64_t hh = t.host_hits, dh = t.disk_hits;
      auto page = arena.fetch(key);
      if (!page) {
        ++missing;
        continue;
      }
      from_host += t.host_hits > hh;
      from_disk += t.disk_hits > dh;
      Bytes got = pack_kv_page(*page);
      if (std::string(quant) == "none") {
        equal += got == want;
      } else {
        // The tier decode equals the independent decode of the same encoded bytes.
        Bytes enc = fp8_codec_encode(want);
        // Each reference call starts a Python process, so only the pages up to the third match are
        // checked against it.
        if (equal < 3) {
          EXPECT_EQ(got, reference("fp8decode", enc, std::to_string(want.size())));
        }
        equal += got == *fp8_codec_decode(enc.data(), enc.size(), want.size());
      }
    }
    // The newest pages sit in the host tier and the older ones on disk; plain, the oldest fell
    // out of the disk budget and are recomputed.
    EXPECT_GT(from_host, 100) << quant;
    EXPECT_GT(from_disk, 100) << quant;
    // Each page that comes back must be right. A missing page is allowed, a wrong one is not.
    EXPECT_EQ(equal, int(expected.size()) - missing) << quant;
    if (std::string(quant) == "none") {
      // 40 MiB of plain pages cannot fit the 4 + 8 + 16 = 28 MiB of the three levels, so some must
      // be gone.
      EXPECT_GT(missing, 0);
    }
  }
}

TEST(KVTiers, StoreRulesAndPersistenceSwitch) {
  testkit::TempDir d("kvstore");
  {
    ScopedEnv off("QETA_KV_TIER", nullptr), host("QETA_KV_TIER_HOST_MB", "1");
    EXPECT_EQ(make_kv_tiers(), nullptr);
  }
  // A host budget of 100 bytes, 250 bytes of disk in 4 slots, and a policy that never names a
  // victim, so a blob that does not fit the host goes to disk instead of pushing another out.
  KVTierStore s(100, 250, (d.path() / "kv").string(), 4, "noop");
  EXPECT_TRUE(s.put(1, Bytes(60, 1)));
  EXPECT_EQ(s.host_used(), 60u);
  EXPECT_TRUE(s.put(2, Bytes(60, 2)));  // noop never demotes: straight to disk
  EXPECT_EQ(s.disk_writes, 1u);
  EXPECT_TRUE(s.put(3, Bytes(120, 3)));  // above the host budget
  EXPECT_EQ(s.disk_writes, 2u);
  EXPECT_FALSE(s.put(4, Bytes(300, 4)));  // above the disk capacity
  EXPECT_EQ(s.disk_write_failures, 1u);
  // The call succeeds but the first 60 bytes stay; a key stands for fixed content, so a second put
  // is not an update.
  EXPECT_TRUE(s.put(2, Bytes(5, 9)));  // held already: nothing replaced
  EXPECT_EQ(s.disk_writes, 2u);
  EXPECT_EQ(*s.get(2), Bytes(60, 2));
  EXPECT_EQ(s.disk_hits, 1u);
  EXPECT_EQ(*s.get(1), Bytes(60, 1));
  EXPECT_EQ(s.host_bytes_served, 60u);
  EXPECT_FALSE(s.get(9));
  EXPECT_EQ(s.misses, 1u);
  // A disk tier full by bytes retires the least recently used slots until a blob fits.
  DiskSlotTier t((d.path() / "lru").string(), 100, 3);
  // The temporary vector lives until the whole expression ends, so the pointer stays valid during
  // the call.
  ASSERT_TRUE(t.put(1, Bytes(30, 1).data(), 30));
  ASSERT_TRUE(t.put(2, Bytes(30, 2).data(), 30));
  // Reading key 1 makes key 2 the least recently used. The next put would need 30 + 30 + 50 = 110
  // of 100 bytes, so key 2 is retired and 80 remain in use.
  ASSERT_TRUE(t.get(1));
  ASSERT_TRUE(t.put(3, Bytes(50, 3).data(), 50));
  EXPECT_TRUE(t.contains(1));
  EXPECT_FALSE(t.contains(2));
  EXPECT_EQ(fs::file_size(t.path_for(1)), 0u);  // retired slots stay with length 0
  ASSERT_TRUE(t.put(4, Bytes(10, 4).data(), 10));
  EXPECT_EQ(t.used(), 90u);
}

// ---------------------------------------------------------------------------------------------
// Processes.

std::string driver(const std::string& args, const std::string& env) {
  return run(env + " " + QETA_KV_DRIVER + " " + args + " 2>&1");
}

TEST(KVProcesses, MatchingManifestServesHitsAndAnyChangeTruncatesEverySlot) {
  testkit::TempDir d("kvproc");
  fs::path model = d.path() / "model";
  fs::create_directories(model);
  testkit::write_file(model / "config.json", R"({"num_hidden_layers": 2})");
  testkit::write_file(model / "model.safetensors", "weights");
  const std::string kv = (d.path() / "kv").string();
  // Persistence is on here although its value is 0: the second process finds the slots of the
  // first, so being set is what counts.
  auto env = [&](const std::string& extra) {
    return "QETA_KV_TIER= QETA_KV_TIER_DIR=" + kv + " QETA_KV_PERSIST=0 QETA_KV_MODEL_ID=m " +
           extra;
  };
  const std::string m = model.string();
  EXPECT_EQ(driver("fill " + m + " 64", env("")), "disk_writes=8\n");
  EXPECT_EQ(driver("read " + m + " 64", env("")),
            "indexed=8 hits=8 misses=0 recompute=0 equal=8\n");
  struct Change {
    std::string env;
    bool config;
  };
  // Each row changes one input of the manifest: chunk size, quantisation, layer count, model id,
  // and last the bytes of the model's own config.
  for (const Change& c : std::vector<Change>{{"QETA_KV_CHUNK=128", false},
                                             {"QETA_KV_QUANT=1", false},
                                             {"QETA_KV_LAYERS=3", false},
                                             {"QETA_KV_MODEL_ID=other", false},
                                             {"", true}}) {
    driver("fill " + m + " 64", env(""));  // the slots may still be there: nothing rewritten
    int full = 0;
    for (const auto& e : fs::directory_iterator(kv)) {
      full += e.path().filename().string().rfind("slot-", 0) == 0 && e.file_size() > 0;
    }
    EXPECT_EQ(full, 8);
    auto before = read_manifest(kv);
    // The added space leaves the JSON meaning the same but changes the file, which must be enough
    // to give the checkpoint another hash.
    if (c.config) testkit::write_file(model / "config.json", R"({"num_hidden_layers": 2 })");
    std::string out = driver("read " + m + " 64", env(c.env));
    // A changed manifest means the stored blocks belong to another setup, so none is indexed and
    // all eight are recomputed; below, the slot files must be cut to length 0.
    EXPECT_EQ(out, "indexed=0 hits=0 misses=8 recompute=8 equal=0\n") << c.env;
    for (const auto& e : fs::directory_iterator(kv))
      if (e.path().filename().string().rfind("slot-", 0) == 0) {
        EXPECT_EQ(e.file_size(), 0u);
      }
    auto after = read_manifest(kv);
    ASSERT_TRUE(before && after);
    EXPECT_FALSE(*before == *after) << c.env;
    if (c.config) {
      EXPECT_NE(before->model_hash, after->model_hash);
    }
    // Back to the first settings for the next row.
    driver("read " + m + " 64", env(""));
  }
}

TEST(KVProcesses, KilledWritersLeaveOnlyCompleteSlots) {
  testkit::TempDir d("kvcrash");
  const std::string kv = (d.path() / "kv").string();
  const std::string env = "QETA_KV_TIER= QETA_KV_TIER_DIR=" + kv +
                          " QETA_KV_PERSIST=1 QETA_KV_MODEL_ID=crash QETA_KV_TIER_DISK_MB=4";
  std::mt19937 rng(11);
  uint64_t next = 1;
  int total_indexed = 0;
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exec replaces the shell with the driver, so the kill reaches the writer itself. With a
      // shell in between, the driver could live on and still hold the directory lock.
      std::string cmd =
          env + " exec " + QETA_KV_DRIVER + " crash " + std::to_string(next) + " >/dev/null 2>&1";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits 40 to 199 ms, so the kills land at different points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 160));
    ::kill(pid, SIGKILL);
    // Waiting for the child ensures that it has ended and its lock is released before the next
    // process opens the directory.
    int status = 0;
    ::waitpid(pid, &status, 0);
    next += 100000;
    std::string out = driver("verify", env);
    unsigned indexed = 0, ok = 0, bad = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "indexed=%u ok=%u bad=%u", &indexed, &ok, &bad), 3) << out;
    // Whatever recovery indexes must hold the right bytes; losing the slot that was being written
    // is fine.
    EXPECT_EQ(ok, indexed) << out;
    EXPECT_EQ(bad, 0u) << out;
    total_indexed += indexed;
    for (const auto& e : fs::directory_iterator(kv))
      EXPECT_NE(e.path().filename().string().rfind(".wip-", 0), 0u) << "leftover survived a start";
  }
  // Guards against an empty pass: had every writer been killed before its first slot was complete,
  // the checks above would have compared nothing.
  EXPECT_GT(total_indexed, 0);
}

TEST(KVProcesses, DamagedSlotsFaultOnceAndAreStoredAnew) {
  testkit::TempDir d("kvdamage");
  const std::string kv = (d.path() / "kv").string();
  struct Damage {
    const char* reason;
    std::function<void(const std::string&, const std::string&)> apply;
  };
  std::vector<Damage> rows = {
      {"slot vanished: ", [](const std::string& p, const std::string&) { fs::remove(p); }},
      {"truncated slot header: ",
       [](const std::string& p, const std::string&) { fs::resize_file(p, 10); }},
      {"truncated slot payload: ",
       [](const std::string& p, const std::string&) { fs::resize_file(p, 30); }},
      {"corrupt slot header: ",
       [](const std::string& p, const std::string& other) {
         // A complete file of the right length whose header names key 2. Only comparing the stored
         // key with the requested one reveals it.
         fs::copy_file(other, p, fs::copy_options::overwrite_existing);
       }},
      {"corrupt slot header: ",
       [](const std::string& p, const std::string&) { put_bytes(p, Bytes(200, 'z')); }},
  };
  for (const Damage& row : rows) {
    // Each row starts with an empty directory and a new tier, because a tier prints just its first
    // fault.
    fs::remove_all(kv);
    DiskSlotTier t(kv, 1 << 20, 8);
    Bytes a = kv_block_bytes(1, 100), b = kv_block_bytes(2, 100);
    ASSERT_TRUE(t.put(1, a.data(), a.size()));
    ASSERT_TRUE(t.put(2, b.data(), b.size()));
    row.apply(t.path_for(0), t.path_for(1));
    // A damaged slot reads as a miss, costs one fault line and leaves the index, so the put that
    // follows can store the block again.
    std::string err = capture([&] { EXPECT_FALSE(t.get(1)); });
    EXPECT_EQ(err, std::string("[qeta kv-health] kv disk tier FAULT: ") + row.reason +
                       t.path_for(0) + kHealthTail);
    EXPECT_TRUE(t.health.healthy);
    EXPECT_FALSE(t.contains(1));
    ASSERT_TRUE(t.put(1, a.data(), a.size()));  // stored anew
    EXPECT_EQ(*t.get(1), a);
  }
  // A cache path that is a file: one FAILED line, and the host tier still serves.
  testkit::write_file(d.path() / "file", "x");
  std::unique_ptr<KVTierStore> s;
  std::string err = capture([&] {
    s = std::make_unique<KVTierStore>(1000, 1000, (d.path() / "file").string(), 4, "lru");
  });
  EXPECT_EQ(err, "[qeta kv-health] kv disk tier FAILED: cache dir unusable: " +
                     (d.path() / "file").string() + kHealthTail);
  EXPECT_TRUE(s->put(1, Bytes(10, 1)));
  // Too large for the host budget, and the failed disk tier cannot take it, so the put reports
  // failure.
  EXPECT_FALSE(s->put(2, Bytes(2000, 1)));
  EXPECT_EQ(*s->get(1), Bytes(10, 1));
}

// Builds a slot file by hand: signature, key at 8, stated length at 16, then the payload. A stated
// length above the real payload imitates a slot that was cut short.
Bytes slot_file(uint64_t key, uint64_t stated, uint64_t payload) {
  Bytes b(kSlotSignature, kSlotSignature + 8);
  b.resize(24 + payload, 0x5a);
  std::memcpy(b.data() + 8, &key, 8);
  std::memcpy(b.data() + 16, &stated, 8);
  return b;
}

TEST(KVProcesses, RecoveryIndexesOnlyCompleteCanonicalSlots) {
  testkit::TempDir d("kvrecover");
  const fs::path kv = d.path() / "kv";
  // The mode is then set explicitly, since the umask decides what create_directory leaves and a
  // group-writable directory would be refused.
  fs::create_directory(kv);
  ::chmod(kv.c_str(), 0700);
  put_bytes(kv / "slot-00000.mkv", slot_file(1, 10, 10));
  put_bytes(kv / "slot-00001.mkv", Bytes(23, 1));           // damaged: short header
  put_bytes(kv / "slot-00002.mkv", slot_file(2, 100, 50));  // damaged: short payload
  put_bytes(kv / "slot-00003.mkv", slot_file(1, 10, 10));   // a key already indexed
  put_bytes(kv / "slot-05000.mkv", slot_file(9, 10, 10));   // beyond the slot table
  put_bytes(kv / "slot-7.mkv", slot_file(7, 10, 10));       // not a name this tier writes
  put_bytes(kv / "slot-00005.mkv", Bytes());                // retired
  put_bytes(kv / ".wip-00006.mkv", slot_file(6, 10, 10));   // a write cut short
  DiskSlotTier t(kv.string(), 1 << 20, 4096);
  // The leftover is removed when the tier opens, before recover is called.
  EXPECT_FALSE(fs::exists(kv / ".wip-00006.mkv"));
  size_t indexed = 0;
  std::string err = capture([&] { indexed = t.recover(); });
  EXPECT_EQ(indexed, 1u);
  // Only the short header and the short payload count as faults. The repeated key, the foreign
  // names and the empty retired slot are skipped quietly.
  EXPECT_EQ(t.health.faults, 2u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The directory may list either damaged file first, so the text is matched only up to the part
  // both messages share.
  EXPECT_NE(err.find("kv disk tier FAULT: truncated slot "), std::string::npos) << err;
  EXPECT_TRUE(t.health.healthy);
  EXPECT_EQ(*t.get(1), Bytes(10, 0x5a));
  EXPECT_FALSE(t.contains(7));
  EXPECT_FALSE(t.contains(9));
  EXPECT_EQ(file_bytes(kv / "slot-00001.mkv"), Bytes(23, 1));  // skipped files stay untouched
}

// ---------------------------------------------------------------------------------------------
// Directory safety.

TEST(KVDirectory, PrivateLockedAndNeverFollowed) {
  testkit::TempDir d("kvdir");
  const fs::path kv = d.path() / "a" / "kv";
  {
    DiskSlotTier t(kv.string(), 1 << 20, 4);
    EXPECT_TRUE(t.health.healthy);
    struct stat st {};
    ASSERT_EQ(::stat(kv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another holder of the lock, as a second server would be.
    std::string err = capture([&] {
      // flock belongs to the open file, not to the process, so a second tier in this same process
      // is refused just as another server would be.
      DiskSlotTier second(kv.string(), 1 << 20, 4);
      EXPECT_FALSE(second.health.healthy);
    });
    EXPECT_EQ(err, "[qeta kv-health] kv disk tier FAILED: cache dir in use by another process: " +
                       kv.string() + kHealthTail);
  }
  {
    pid_t holder = ::fork();
    if (holder == 0) {
      ::setpgid(0, 0);  // flock and its command go together
      std::string lock = (kv / kKVLockName).string();
      ::execl("/usr/bin/flock", "flock", lock.c_str(), "sleep", "20", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool off = false;
    // Tries for about two seconds, as the holder needs time to start. A tier that does open gives
    // the lock back at the end of its iteration, so the waiting flock command can take it.
    for (int i = 0; i < 100 && !off; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      testing::internal::CaptureStderr();
      DiskSlotTier t(kv.string(), 1 << 20, 4);
      std::string err = testing::internal::GetCapturedStderr();
      off = !t.health.healthy;
      if (off) {
        EXPECT_NE(err.find("in use by another process"), std::string::npos);
      }
    }
    EXPECT_TRUE(off);
    ::kill(-holder, SIGKILL);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The command flock ran holds the lock too until the kernel has reaped it.
    int fd = ::open((kv / kKVLockName).c_str(), O_RDWR);
    bool free = false;
    for (int i = 0; i < 250 && !free; ++i) {
      // The attempt does not block, so a lock that is never released fails the test after about
      // five seconds instead of hanging it. Closing the descriptor then frees the lock for the
      // tiers below.
      free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(free);
    ::close(fd);
  }

  // A slot name linked outside: rewriting and retiring the slot leave the target untouched.
  const fs::path outside = d.path() / "precious";
  testkit::write_file(outside, "keep me");
  {
    DiskSlotTier t(kv.string(), 1 << 20, 4);
    ASSERT_TRUE(t.health.healthy);
    fs::create_symlink(outside, t.path_for(0));
    fs::create_symlink(outside, t.path_for(1));
    Bytes a = kv_block_bytes(5, 50);
    // The rename replaces the link in slot 0 with a real file, so the outside target is never
    // written through it.
    ASSERT_TRUE(t.put(5, a.data(), a.size()));
    EXPECT_EQ(*t.get(5), a);
    // Reset truncates slot files, which would empty the target if the link in slot 1 were
    // followed; the link must remain and its target stay whole.
    t.reset();
    EXPECT_EQ(testkit::read_file(outside), "keep me");
    EXPECT_TRUE(fs::is_symlink(t.path_for(1)));
  }
  {
    // Recovery skips links.
    ASSERT_TRUE(write_manifest(kv.string(), {1, 0, 256, 0}));
    DiskSlotTier t(kv.string(), 1 << 20, 4);
    // Slot 0 was cut to length 0 by the reset and slot 1 is still a link, so there is nothing to
    // index.
    EXPECT_EQ(t.recover(), 0u);
    EXPECT_EQ(testkit::read_file(outside), "keep me");
  }

  // Refused: mode 0777, a symbolic link, and (as root) another user's directory.
  struct Refusal {
    std::string what;
    std::function<fs::path()> make;
  };
  std::vector<Refusal> rows = {
      {"mode 0777",
       [&] {
         // The mode is set by a separate chmod because the umask would mask bits given at
         // creation.
         fs::path p = d.path() / "open";
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
         return p;
       }},
      {"group-writable",
       [&] {
         fs::path p = d.path() / "grp";
         fs::create_directory(p);
         ::chmod(p.c_str(), 0770);
         return p;
       }},
      {"symlink",
       [&] {
         fs::path p = d.path() / "link";
         // The target is a directory the tier accepts under its own path, so the link itself is
         // the one reason to refuse.
         fs::create_directory_symlink(kv, p);
         return p;
       }},
  };
  if (::geteuid() == 0) {
    rows.push_back({"owned by nobody", [&] {
                      fs::path p = d.path() / "nobody";
                      fs::create_directory(p);
                      ::chmod(p.c_str(), 0700);
                      struct passwd* pw = ::getpwnam("nobody");
                      EXPECT_NE(pw, nullptr);
                      if (pw) {
                        EXPECT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
                      }
                      return p;
                    }});
  } else {
    std::printf("[ skipped ] the directory of another user needs root to chown\n");
  }
  for (const Refusal& r : rows) {
    fs::path p = r.make();
    std::string err = capture([&] {
      DiskSlotTier t(p.string(), 1 << 20, 4);
      EXPECT_FALSE(t.health.healthy);
      const uint8_t x = 1;
      // A tier that failed to open must turn down writes instead of creating files in a directory
      // it refused.
      EXPECT_FALSE(t.put(1, &x, 1));
    });
    EXPECT_EQ(err, "[qeta kv-health] kv disk tier FAILED: cache dir unusable: " + p.string() +
                       kHealthTail)
        << r.what;
  }
}

// Returns a sorted set, so two listings compare equal whatever order the directory yields its
// entries in.
std::set<std::string> listing(const fs::path& d) {
  std::set<std::string> out;
  for (const auto& e :
       fs::recursive_directory_iterator(d, fs::directory_options::skip_permission_denied))
    out.insert(e.path().string());
  return out;
}

TEST(KVDirectory, DefaultLivesInTheUsersCacheAndNothingElseIsWritten) {
  testkit::TempHome home;
  // These variables could move the cache elsewhere, so they are unset to reach the default
  // location.
  ScopedEnv a("QETA_KV_TIER_DIR", nullptr), b("QETA_XMEM_DIR", nullptr),
      c("QETA_EXTENDED_MEMORY", nullptr), x("XDG_CACHE_HOME", nullptr);
  testkit::TempDir tmp("kvtmp");
  ScopedEnv t("TMPDIR", tmp.path().c_str());
  auto before = listing(tmp.path());
  auto home_before = listing(home.path());
  {
    ScopedEnv tier("QETA_KV_TIER", ""), host("QETA_KV_TIER_HOST_MB", "1"),
        persist("QETA_KV_PERSIST", "1"), id("QETA_KV_MODEL_ID", "x"),
        q("QETA_KV_STORAGE_QUANT", nullptr);
    KVPageArena arena(4096, CacheTypeMap{0}, "m", 16);
    std::vector<int32_t> tokens(512);
    for (int i = 0; i < 512; ++i) tokens[i] = i;
    tn::array K = tn::astype(tn::array(ramp(4 * 512 * 64, 1.0f), {1, 4, 512, 64}), tn::float16);
    arena.store(1, 0, tokens, K, K);
    arena.release(1, 1);
    // The 512 tokens make 32 pages of 16 KiB, which fit the 1 MB host tier. They are pushed down
    // by hand, first out of memory and then from host to disk, so that files are really written.
    for (const auto& ck : chunk_hash_keys(tokens, 16, 0)) arena.demote(arena.block_key(ck.key, 0));
    while (arena.tiers()->demote_one_host_block()) {
    }
    EXPECT_EQ(arena.tiers()->disk_writes, 32u);
    EXPECT_EQ(arena.tiers()->disk().directory(),
              (home.path() / ".cache" / "qeta-kv-tier").string());
  }
  EXPECT_EQ(listing(tmp.path()), before);
  for (const std::string& p : listing(home.path()))
    if (!home_before.count(p)) {
      EXPECT_EQ(p.rfind((home.path() / ".cache").string(), 0), 0u) << p;
    }
}

// ---------------------------------------------------------------------------------------------
// Prefix store, blending and the self-checks.

TEST(KVPrefix, StoreFromManyThreadsBlendRowsAndColdVersusWarm) {
  PrefixKVStore& store = PrefixKVStore::instance();
  store.reset();
  std::vector<int32_t> prompt(600);
  for (int i = 0; i < 600; ++i) prompt[i] = i * 3 + 1;
  std::vector<BlockBytes> blocks = {BlockBytes(10, 1), BlockBytes(10, 2), BlockBytes(10, 3)};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The second store offers other bytes for the first chunk. Each thread makes it after its
      // own full store, so the key is already there and the first bytes stay, whatever the order
      // of the threads.
      store.store(prompt, "m", blocks);
      store.store(prompt, "m", {BlockBytes(10, 9)});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.resident_keys(), 3u);
  EXPECT_EQ(store.stats().stored_blocks, 3u);
  EXPECT_EQ(store.lookup(prompt, "m"), 600u);
  // The stored chunks are [0, 256), [256, 512) and [512, 600). Of 300 tokens the last 44 form a
  // shorter chunk with another key, so the match ends at 256.
  EXPECT_EQ(store.lookup(std::vector<int32_t>(prompt.begin(), prompt.begin() + 300), "m"), 256u);
  EXPECT_EQ(store.lookup(prompt, "other"), 0u);
  PrefixKVStats st = store.stats();
  EXPECT_EQ(st.hits, 2u);
  // The two hits add 600 and 256 tokens.
  EXPECT_EQ(st.hit_tokens, 856u);
  EXPECT_EQ(st.misses, 1u);
  EXPECT_EQ(store.retrieve(prompt, "m"), blocks);
  store.reset();
  EXPECT_EQ(store.stats().stored_blocks, 0u);

  // Blend rows: a later cached segment of 100 tokens recomputes 15, one of 10 recomputes 2.
  std::vector<int32_t> t;
  // Builds 150 tokens: 40 without a separator, then segments of 100 and 10 that each begin with
  // the separator 7, 8.
  for (int i = 0; i < 40; ++i) t.push_back(1000 + i);
  for (int len : {100, 10}) {
    t.push_back(7), t.push_back(8);
    for (int i = 0; i < len - 2; ++i) t.push_back(2000 + len + i);
  }
  BlendConfig cfg{true, 0.15, 10, {7, 8}};
  int asked = 0;
  BlendPlan plan = plan_blend(
      t, cfg, [&](uint64_t) { return ++asked, true; }, "m");
  ASSERT_EQ(plan.segments.size(), 3u);
  // The first segment is reused without recomputing, as nothing precedes it that could have been
  // different when it was cached.
  EXPECT_EQ(plan.segments[0], (BlendSegment{0, 40, segment_hash(t.data(), 40), true, 0, 0}));
  EXPECT_EQ(plan.segments[1].recompute_start, 40u);
  EXPECT_EQ(plan.segments[1].recompute_end, 55u);
  // 0.15 x 10 is 1.5 and rounds up to 2. The segment has exactly the minimum of 10 tokens, so that
  // limit is inclusive.
  EXPECT_EQ(plan.segments[2].recompute_end - plan.segments[2].recompute_start, 2u);
  // Reused tokens count the whole segments, 40 + 100 + 10, including the 15 + 2 that are
  // recomputed.
  EXPECT_EQ(plan.reused_tokens, 150u);
  EXPECT_EQ(plan.recompute_tokens, 17u);
  cfg.enabled = false;
  asked = 0;
  plan = plan_blend(
      t, cfg, [&](uint64_t) { return ++asked, true; }, "m");
  // With blending off, the lookup must not be asked at all.
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(
      std::none_of(plan.segments.begin(), plan.segments.end(), [](auto& s) { return s.reuse; }));
  cfg.enabled = true;
  EXPECT_THROW(plan_blend(t, cfg, nullptr, "m"), std::bad_function_call);

  // The two drivers: every token reused, warm equal to cold.
  BlockPool pool(8);
  std::unordered_map<uint64_t, BlockBytes> kv;
  // Nothing is cached yet, so the warm run recomputes everything and must still match the cold
  // one.
  ColdWarmReport empty = cache_cold_vs_warm(prompt, "m", pool, kv, 256, 64);
  EXPECT_EQ(empty.reused_tokens, 0u);
  EXPECT_TRUE(empty.diff.identical);
  cache_session(prompt, "m", pool, kv, 256, 64);
  ColdWarmReport r = cache_cold_vs_warm(prompt, "m", pool, kv, 256, 64);
  EXPECT_EQ(r.reused_tokens, 600u);
  EXPECT_EQ(r.cold, r.warm);
  EXPECT_EQ(r.cold.size(), 3u * 64);
  EXPECT_TRUE(r.diff.identical);
  // A stored block that differs from its recomputation shows in the report.
  kv.begin()->second[3] ^= 0xff;
  EXPECT_EQ(cache_cold_vs_warm(prompt, "m", pool, kv, 256, 64).diff.diff_count, 1u);
}

// ---------------------------------------------------------------------------------------------
// Model identity and load resets.

TEST(KVIdentity, ChangedCheckpointsGetOtherKeysAndReloadsStartEmpty) {
  testkit::TempDir d("kvid");
  fs::path m = d.path() / "model";
  testkit::write_file(m / "config.json", "{}");
  testkit::write_file(m / "model-00001-of-00001.safetensors", "abc");
  const uint64_t f0 = checkpoint_fingerprint(m.string());
  testkit::write_file(m / "model-00001-of-00001.safetensors", "abcd");
  const uint64_t f1 = checkpoint_fingerprint(m.string());
  testkit::write_file(m / "config.json", "{ }");
  const uint64_t f2 = checkpoint_fingerprint(m.string());
  EXPECT_NE(f0, f1);
  EXPECT_NE(f1, f2);
  // Without a directory the hash comes from the id alone; with one, the checkpoint's files take
  // part, so the same id over other weights gets another manifest.
  EXPECT_EQ(kv_manifest_model_hash("abc", ""), model_id_hash("abc"));
  EXPECT_NE(kv_manifest_model_hash("abc", m.string()), model_id_hash("abc"));
  EXPECT_NE(kv_arena_model_identity(m.string()), "kvreuse");

  std::vector<std::function<void()>> hooks;
  install_kv_reuse_arena_reset([&](std::function<void()> h) { hooks.push_back(std::move(h)); });
  install_kv_reuse_arena_reset([&](std::function<void()> h) { hooks.push_back(std::move(h)); });
  // The second install must not add another hook, or one model load would reset the arena twice.
  ASSERT_EQ(hooks.size(), 1u);
  ModelConfig cfg;
  cfg.num_hidden_layers = 1;
  // The directory is set before the arena is first requested, because the arena takes its model
  // identity from it.
  set_loaded_model_dir(m.string());
  KVPageArena& arena = kv_reuse_arena(cfg);
  EXPECT_EQ(arena.model(), kv_arena_model_identity(m.string()));
  std::vector<int32_t> tokens = {1, 2, 3};
  tn::array K = tn::zeros({1, 1, 3, 2}, tn::float16);
  arena.store(1, 0, tokens, K, K);
  EXPECT_EQ(arena.page_count(), 1u);
  hooks[0]();  // a model load
  EXPECT_FALSE(kv_reuse_arena_exists());
  // The arena is requested anew because the hook dropped the old one; the earlier reference must
  // not be used after that.
  EXPECT_EQ(kv_reuse_arena(cfg).page_count(), 0u);
  // Arena and model directory are shared by the process, so both are cleared for whatever runs
  // next.
  kv_reuse_arena_reset();
  set_loaded_model_dir("");
}

}  // namespace
}  // namespace quon
