// Time segmentation: segment counts and lengths, the state handed on, the segmented result
// equal to one call, and the segment length from the environment or the file.
#include "win-tarvo-server/backend/gdn_segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/backend/gated_delta.h"

namespace mx = ::tensor;

namespace quon {
namespace {

// Arrays are lazy, so eval() has to run before data() is read. The cast lets the callers compare
// any dtype as float32.
std::vector<float> host(mx::array a) {
  a = mx::astype(a, mx::float32);
  a.eval();
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

// A step that records its lengths and returns y = v and a state tagged with the call number.
struct Recorder {
  std::vector<int> lengths;
  // The returned function holds a pointer to this Recorder, which must therefore outlive it.
  GdnStepFn fn() {
    return [this](const mx::array&, const mx::array&, const mx::array& v, const mx::array&,
                  const mx::array&, const mx::array& s, int len) {
      lengths.push_back(len);
      EXPECT_EQ(v.shape(1), len);
      // Adding 1 per call makes the state count the calls, provided it is handed on. From a zero
      // state, three segments end at 3; if each call were given the initial state, the result
      // would be 1.
      return std::make_pair(v, mx::add(s, mx::array(1.0f)));
    };
  }
};

// The values run 0 to T - 1 along time, so a segment that is lost, repeated or joined out of order
// shows up in y. The fourth and fifth arrays have three dimensions, the others four.
std::vector<mx::array> inputs(int T) {
  mx::array t = mx::reshape(mx::arange(0, T, mx::float32), {1, T, 1, 1});
  return {t, t, t, mx::reshape(t, {1, T, 1}), mx::reshape(t, {1, T, 1}), mx::zeros({1, 1, 1, 1})};
}

TEST(GdnSegmented, SegmentCountsLengthsAndTheStateHandedOn) {
  struct Case {
    int T, segment;
    std::vector<int> lengths;
  };
  // The first two cases sit on the boundary: T equal to the segment is one call, and one step more
  // adds a segment of length 1. For 0 and -5 the whole run goes through as one call.
  for (const Case& c : std::vector<Case>{{4096, 4096, {4096}},
                                         {4097, 4096, {4096, 1}},
                                         {10, 4, {4, 4, 2}},
                                         {10, 0, {10}},
                                         {10, -5, {10}},
                                         {3, 4, {3}}}) {
    Recorder r;
    std::vector<mx::array> in = inputs(c.T);
    auto [y, s] =
        gated_delta_segmented(r.fn(), in[0], in[1], in[2], in[3], in[4], in[5], c.segment);
    EXPECT_EQ(r.lengths, c.lengths) << c.T << "/" << c.segment;
    EXPECT_EQ(y.shape(1), c.T);
    EXPECT_EQ(host(y), host(in[2]));                              // joined in segment order
    EXPECT_EQ(host(s)[0], static_cast<float>(c.lengths.size()));  // the last call's state
  }
  // Only dimension 1 shrinks, to 7 - 4 = 3.
  EXPECT_EQ(gdn_slice_time(mx::zeros({2, 9, 3}), 4, 7).shape(), (mx::Shape{2, 3, 3}));
}

TEST(GdnSegmented, SegmentedEqualsOneCallBitForBit) {
  // Ten steps cut by 4 give segments of 4, 4 and 2, so the state is handed on twice. Dk = 12 is
  // one octet and four further elements.
  const int T = 10, Hk = 1, Hv = 2, Dk = 12, Dv = 3;
  auto r = [](int n, float a) {
    return mx::multiply(mx::sin(mx::arange(0, n, mx::float32)), mx::array(a));
  };
  mx::array q = mx::reshape(r(T * Hk * Dk, 0.3f), {1, T, Hk, Dk});
  mx::array k = mx::reshape(mx::cos(mx::arange(0, T * Hk * Dk, mx::float32)), {1, T, Hk, Dk});
  mx::array v = mx::reshape(r(T * Hv * Dv, 1.0f), {1, T, Hv, Dv});
  mx::array g = mx::full({1, T, Hv}, 0.9f);
  mx::array beta = mx::full({1, T, Hv}, 0.4f);
  mx::array s = mx::reshape(r(Hv * Dv * Dk, 0.1f), {1, Hv, Dv, Dk});
  // The length argument is ignored because the kernel is given none and has to take the number of
  // steps from the array shapes.
  GdnStepFn step = [&](const mx::array& a, const mx::array& b, const mx::array& c,
                       const mx::array& d, const mx::array& e, const mx::array& st, int) {
    std::vector<mx::array> o = gated_delta_cpu(a, b, c, d, e, st, Hk, Hv, mx::float32);
    return std::make_pair(o[0], o[1]);
  };
  // Segment 0 makes a single call, which is the reference for the run cut by 4.
  auto [y1, s1] = gated_delta_segmented(step, q, k, v, g, beta, s, 0);
  auto [y4, s4] = gated_delta_segmented(step, q, k, v, g, beta, s, 4);
  const std::vector<float> a = host(y1), b = host(y4), c = host(s1), d = host(s4);
  // An ASSERT, because the memcmp below reads a.size() floats from both buffers.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4));
  EXPECT_EQ(0, std::memcmp(c.data(), d.data(), c.size() * 4));
}

TEST(GdnSegmentLen, EnvironmentAndFileCases) {
  testkit::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    const std::string p = (dir.path() / name).string();
    testkit::write_file(p, text);
    return p;
  };
  const std::string valid = file("valid.toml", "segment = 1024\n");
  struct Row {
    const char* what;
    const char* segment;  // QETA_GDN_SEGMENT, nullptr unset
    std::string path;     // QETA_GDN_SEGMENT_FILE, empty unset
    int32_t want;
  };
  // The two "file ignored" rows point at a file that holds 1024, so a result of 4096 shows that it
  // was not consulted. The row with two keys expects 4096, not 8: the first key settles the
  // matter.
  const std::vector<Row> rows = {
      {"neither", nullptr, "", 4096},
      {"zero", "0", "", 0},
      {"negative", "-5", "", -5},
      {"digits then letters", "512abc", "", 512},
      {"leading spaces", "   512", "", 512},
      {"plus sign", "+64", "", 64},
      {"letters only, file ignored", "abc", valid, 4096},
      {"empty, file ignored", "", valid, 4096},
      {"file", nullptr, valid, 1024},
      {"comment after value", nullptr, file("c.toml", "segment = 1024 # tokens\n"), 1024},
      {"indented, no spaces", nullptr, file("i.toml", "  \tsegment=2048\r\n"), 2048},
      {"under a table", nullptr, file("t.toml", "# c\n[gdn]\nother = 3\nsegment = 77\n"), 77},
      {"quoted", nullptr, file("q.toml", "segment = \"1024\"\n"), 4096},
      {"longer key", nullptr, file("l.toml", "segments = 1024\n"), 4096},
      {"first key unusable", nullptr, file("u.toml", "segment = x\nsegment = 8\n"), 4096},
      {"no equals sign", nullptr, file("n.toml", "segment 8\n"), 4096},
      {"commented out", nullptr, file("h.toml", "#segment = 8\n"), 4096},
      {"missing file", nullptr, (dir.path() / "absent.toml").string(), 4096},
  };
  for (const Row& r : rows) {
    // The table writes an unset file variable as an empty path, which becomes nullptr here.
    EXPECT_EQ(detail::gdn_segment_len_from(r.segment, r.path.empty() ? nullptr : r.path.c_str()),
              r.want)
        << r.what;
  }
  // A fallback of -1 cannot be mistaken for the default of 4096, so this shows that the caller's
  // value is returned.
  EXPECT_EQ(gdn_segment_len_from_toml((dir.path() / "absent").string(), -1), -1);
}

TEST(GdnSegmentLenDeathTest, ReadOnceFromTheEnvironment) {
  // The length is fixed at its first use in a process, so this needs a child that has not asked
  // for it yet; the threadsafe style starts one afresh. There " 300x" reads as 300, and the later
  // "5" must have no effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QETA_GDN_SEGMENT", " 300x", 1);
        const int32_t first = gdn_segment_len();
        setenv("QETA_GDN_SEGMENT", "5", 1);
        std::exit(first == 300 && gdn_segment_len() == 300 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quon
