// Slab reads over hand-made files: the header bounds, finding a tensor's object, the one-span
// plan, the reader's spans and buffer, and the row reads with their failure texts.
#include "win-tarvo-server/stream/moe/slab_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/temp_home.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// Writes v as eight bytes, lowest first, the form of a safetensors header length. The bytes come
// from shifts, so the byte order of the host does not matter: 100 becomes 0x64 followed by seven
// zero bytes.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A shard of `header` followed by `payload`.
fs::path shard(const testkit::TempDir& dir, const std::string& name, const std::string& header,
               const std::string& payload) {
  const fs::path p = dir.path() / name;
  // The length field is taken from the header itself, so the two always agree and the payload
  // starts at 8 + header.size(). Tests that need a wrong length build their file with sparse()
  // instead.
  testkit::write_file(p, le64(header.size()) + header + payload);
  return p;
}

// A file of `size` bytes holding only holes, except `data` at `at`.
fs::path sparse(const testkit::TempDir& dir, const std::string& name, uint64_t size,
                const std::string& first8, uint64_t at, const std::string& data) {
  const fs::path p = dir.path() / name;
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  // The size is set before anything is written: the untouched ranges read back as zeros without
  // being written out, which keeps files of 64 MiB and more cheap to make.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // first8 must not be longer than `size`, because a write past the end would make the file larger
  // than asked for.
  EXPECT_EQ(::pwrite(fd, first8.data(), first8.size(), 0), static_cast<ssize_t>(first8.size()));
  if (!data.empty()) {
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(data.size()));
  }
  ::close(fd);
  return p;
}

TEST(SlabHeader, LengthBoundsShortFilesAndThePayloadStart) {
  testkit::TempDir dir("slab-header");
  std::string header;
  uint64_t start = 0;
  const fs::path ok = shard(dir, "ok", R"({"a":{"data_offsets":[0,4]}})", "wxyz");
  ASSERT_TRUE(slab_read_header(ok.string(), header, start));
  EXPECT_EQ(header, R"({"a":{"data_offsets":[0,4]}})");
  EXPECT_EQ(start, 8 + header.size());

  struct Row {
    const char* what;
    uint64_t length;
    uint64_t file_size;
    bool want;
  };
  const uint64_t mib64 = kSlabMaxHeaderBytes;
  // Each refused row breaks one rule. The 64 MiB + 1 file is as long as its header claims, so only
  // the bound can refuse it, while the row of length 100 has 107 bytes, one short of the 108
  // needed.
  for (const Row& r : {Row{"length 0", 0, 64, false}, Row{"64 MiB + 1", mib64 + 1, mib64 + 9, false},
                       Row{"exactly 64 MiB", mib64, mib64 + 8, true},
                       Row{"header cut short", 100, 8 + 99, false},
                       Row{"length field cut short", 4, 5, false}}) {
    // For the five-byte file only five bytes of the length are kept; writing all eight would grow
    // the file and the cut-off length field would no longer be tested.
    const std::string first = le64(r.length).substr(0, std::min<uint64_t>(8, r.file_size));
    // The rows reuse one file name; sparse() opens it with O_TRUNC, so nothing of the row before
    // remains.
    const fs::path p = sparse(dir, "h", r.file_size, first, 0, "");
    // A marker value that shows whether a refused read touched the caller's string.
    header = "kept";
    EXPECT_EQ(slab_read_header(p.string(), header, start), r.want) << r.what;
    if (r.want) {
      EXPECT_EQ(header.size(), mib64);
      EXPECT_EQ(start, mib64 + 8);
    } else {
      EXPECT_EQ(header, "kept") << r.what;
    }
  }
  EXPECT_FALSE(slab_read_header((dir.path() / "missing").string(), header, start));
  // An unreadable shard gives an empty list here, not an exception, unlike the malformed numbers
  // tested further down.
  EXPECT_TRUE(expert_tensor_specs((dir.path() / "missing").string(), {"a"}).empty());
}

TEST(SlabHeader, ObjectsAreFoundByQuotedNameAndColonAndEndByBraceCount) {
  const std::string h =
      R"({"x.weight.scales":{"dtype":"U8","data_offsets":[0,2]},)"
      R"("nested":{"k":{"deep":1},"data_offsets":[2,3]},"x.weight": {"data_offsets":[3,9]}})";
  std::string obj = "kept";
  // The name inside a longer one is passed over; the last member is found.
  ASSERT_TRUE(slab_find_object(h, "x.weight", obj));
  // The space between the colon and the brace is skipped, and the text returned starts at the
  // brace.
  EXPECT_EQ(obj, R"({"data_offsets":[3,9]})");
  ASSERT_TRUE(slab_find_object(h, "nested", obj));
  // The first closing brace only brings the count from two back to one; the object ends at the
  // second, so the members after "k" are kept.
  EXPECT_EQ(obj, R"({"k":{"deep":1},"data_offsets":[2,3]})");
  struct Miss {
    std::string header, name;
  };
  // In order: an empty header, another name, nothing after the colon, a value that is no object,
  // braces that never balance, and a space between the name and its colon, which must follow the
  // quote directly.
  for (const Miss& m : {Miss{"", "a"}, Miss{R"({"b":{}})", "a"}, Miss{R"({"a":)", "a"},
                        Miss{R"({"a": 5})", "a"}, Miss{R"({"a":{"x":{})", "a"},
                        Miss{R"({"a" :{}})", "a"}}) {
    obj = "kept";
    EXPECT_FALSE(slab_find_object(m.header, m.name, obj)) << m.header;
    EXPECT_EQ(obj, "kept");
  }
}

TEST(SlabHeader, SpecsInNameOrderMissingNamesLeftOutBadNumbersThrow) {
  testkit::TempDir dir("slab-specs");
  const std::string h =
      R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},)"
      R"("b":{"dtype":"U8","shape":[2],"data_offsets":[4,6]}})";
  const fs::path p = shard(dir, "s", h, "abcdef");
  const auto specs = expert_tensor_specs(p.string(), {"b", "zz", "a"});
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "b");
  // data_offsets count from the payload start, so the 4 of "b" is added to 8 + h.size() to give an
  // absolute file offset; its length is 6 - 4 = 2.
  EXPECT_EQ(specs[0].offset, 8 + h.size() + 4);
  EXPECT_EQ(specs[0].nbytes, 2u);
  EXPECT_EQ(specs[1].name, "a");
  EXPECT_EQ(specs[1].offset, 8 + h.size());
  EXPECT_EQ(specs[1].nbytes, 4u);
  // The object is found, but "x" is no number, so the failure comes from the conversion and is not
  // treated as a missing name.
  const fs::path bad = shard(dir, "bad", R"({"a":{"data_offsets":[x,4]}})", "abcd");
  EXPECT_THROW(expert_tensor_specs(bad.string(), {"a"}), std::invalid_argument);
}

TEST(SlabPlan, OneSpanSortedWithGapsAndOverflow) {
  using S = ExpertTensorSpec;
  const SlabPlan empty = coalesce_expert({});
  EXPECT_TRUE(empty.specs.empty());
  EXPECT_EQ(empty.begin, 0u);
  EXPECT_EQ(empty.end, 0u);
  EXPECT_TRUE(empty.contiguous);

  struct Row {
    std::vector<S> specs;
    uint64_t begin, end;
    bool contiguous;
    std::vector<uint64_t> order;
  };
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // Row one adjoins at 50 and 100; row two leaves a gap from 40 to 50. In row three "b" lies
  // inside "a", so the end is 110, the highest end, and not the 25 of the last spec. In row four
  // top - 4 + 10 would wrap round to 5 and is held at top instead.
  for (const Row& r :
       {Row{{S{"c", 100, 10}, S{"a", 0, 50}, S{"b", 50, 50}}, 0, 110, true, {0, 50, 100}},
        Row{{S{"c", 100, 10}, S{"a", 0, 40}, S{"b", 50, 50}}, 0, 110, false, {0, 50, 100}},
        Row{{S{"a", 10, 100}, S{"b", 20, 5}}, 10, 110, false, {10, 20}},
        Row{{S{"a", top - 4, 10}, S{"b", 7, 3}}, 7, top, false, {7, top - 4}}}) {
    const SlabPlan plan = coalesce_expert(r.specs);
    EXPECT_EQ(plan.begin, r.begin);
    EXPECT_EQ(plan.end, r.end);
    EXPECT_EQ(plan.contiguous, r.contiguous);
    std::vector<uint64_t> order;
    for (const S& s : plan.specs) order.push_back(s.offset);
    EXPECT_EQ(order, r.order);
  }
}

TEST(SlabReader, SpansBufferGrowthAndRefusals) {
  testkit::TempDir dir("slab-reader");
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
  const fs::path p = dir.path() / "f";
  testkit::write_file(p, bytes);
  SlabReader r(p.string(), false, 32);
  ASSERT_GE(r.fd(), 0);
  EXPECT_EQ(r.span_len(), 0u);

  const SlabPlan ten = coalesce_expert({{"x", 4, 10}});
  ASSERT_TRUE(r.read(ten));
  EXPECT_EQ(r.span_offset(), 4u);
  EXPECT_EQ(r.span_len(), 10u);
  // Specs carry file offsets, not buffer offsets: with the span starting at 4, offset 6 is the
  // third byte of the buffer.
  const uint8_t* v = r.view({"x", 6, 3});
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), 3), bytes.substr(6, 3));
  // Views must lie inside the span.
  EXPECT_EQ(r.view({"x", 3, 1}), nullptr);
  // The span covers 4 up to 14, exclusive. A view of 12 + 3 = 15 runs one byte over; an empty view
  // may sit exactly at 14 but not at 15.
  EXPECT_EQ(r.view({"x", 12, 3}), nullptr);
  EXPECT_NE(r.view({"x", 14, 0}), nullptr);
  EXPECT_EQ(r.view({"x", 15, 0}), nullptr);

  // Longer than the largest span, or past the end of the file: refused, the span kept.
  EXPECT_FALSE(r.read(coalesce_expert({{"x", 0, 33}})));
  // Thirty bytes are within the limit of 32, but 40 + 30 = 70 lies past the 64-byte file, so this
  // one fails on the short read.
  EXPECT_FALSE(r.read(coalesce_expert({{"x", 40, 30}})));
  // 2^63 is one more than the largest signed 64-bit file offset.
  EXPECT_FALSE(r.read(coalesce_expert({{"x", uint64_t{1} << 63, 1}})));
  EXPECT_EQ(r.span_offset(), 4u);
  EXPECT_EQ(r.span_len(), 10u);
  // The buffer grows to the longest span and stays.
  ASSERT_TRUE(r.read(coalesce_expert({{"x", 0, 32}})));
  EXPECT_EQ(r.buffer_size(), 32u);
  ASSERT_TRUE(r.read(coalesce_expert({{"x", 60, 4}})));
  EXPECT_EQ(r.buffer_size(), 32u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.view({"x", 60, 4})), 4), bytes.substr(60));
  // An empty span is read at once.
  ASSERT_TRUE(r.read(coalesce_expert({{"x", 50, 0}})));
  // Though no bytes are read, the empty span replaces the one held before.
  EXPECT_EQ(r.span_offset(), 50u);
  EXPECT_EQ(r.span_len(), 0u);

  SlabReader missing((dir.path() / "missing").string(), true, 32);
  EXPECT_EQ(missing.fd(), -1);
  EXPECT_FALSE(missing.read(ten));
  // A reader whose file did not open refuses even an empty plan, which an open reader accepts.
  EXPECT_FALSE(missing.read(coalesce_expert({})));
}

// MLX arrays are lazy, so eval() must run before raw_data() points at results. The bytes are
// copied out and do not depend on the array afterwards.
std::vector<uint8_t> bytes_of(mx::array a) {
  a.eval();
  const auto* p = static_cast<const uint8_t*>(a.raw_data());
  return {p, p + a.nbytes()};
}

TEST(PreadRows, RowRangesTheirTextsAndAnArrayOfItsOwn) {
  testkit::TempDir dir("slab-rows");
  std::string payload;
  for (int i = 0; i < 6 * 4; ++i) payload.push_back(static_cast<char>(i));
  const fs::path p = dir.path() / "rows";
  // Three bytes of padding put the uint16 tensor at an odd file offset, so the reads cannot rely
  // on alignment.
  testkit::write_file(p, "pad" + payload);
  const mx::array like = mx::zeros({6, 2}, mx::uint16);  // four bytes a row
  SlabReader r(p.string(), false, 1024);
  struct Bad {
    int64_t first;
    int32_t count;
  };
  // No rows, a negative start, 5 + 2 = 7 of 6 rows, 7 rows from the start, and a start just past
  // the last row.
  for (const Bad& b : {Bad{0, 0}, Bad{-1, 1}, Bad{5, 2}, Bad{0, 7}, Bad{6, 1}}) {
    try {
      pread_rows(r, 3, like, b.first, b.count);
      ADD_FAILURE() << b.first << " + " << b.count << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "pread_rows: row range out of bounds");
    }
  }
  // The last rows, and a result that outlives the reader's next read.
  mx::array last = pread_rows(r, 3, like, 4, 2);
  EXPECT_EQ(last.shape(), (mx::Shape{2, 2}));
  EXPECT_EQ(last.dtype(), mx::uint16);
  // This read goes through the same buffer before `last` is compared; a result that merely pointed
  // into the buffer would now show the wrong bytes.
  mx::array first = pread_rows(r, 3, like, 0, 1);
  // Row 4 starts at byte 4 * 4 = 16 of the payload.
  const std::vector<uint8_t> want_last(payload.begin() + 16, payload.end());
  EXPECT_EQ(bytes_of(last), want_last);
  EXPECT_EQ(bytes_of(first), std::vector<uint8_t>(payload.begin(), payload.begin() + 4));

  struct Text {
    std::function<void()> call;
    std::string text;
  };
  SlabReader missing((dir.path() / "missing").string(), false, 1024);
  SlabReader small(p.string(), false, 7);
  SlabReader fresh(p.string(), false, 1024);
  // Two rows are 8 bytes, over the 7 that `small` allows. The shape of nine rows passes the range
  // check, but row 8 would start at 3 + 8 * 4 = 35 in a file of 27 bytes, so the read itself
  // fails.
  const std::vector<Text> texts = {
      {[&] { pread_rows(missing, 3, like, 0, 1); }, "pread_rows: read failed"},
      {[&] { pread_rows(small, 3, like, 0, 2); }, "pread_rows: read failed"},
      {[&] { pread_rows(r, 3, mx::zeros({9, 2}, mx::uint16), 8, 1); }, "pread_rows: read failed"},
      // Rows of no bytes leave nothing in a reader that never read: no view to copy from.
      {[&] { pread_rows(fresh, 3, mx::zeros({4, 0}, mx::uint16), 0, 1); },
       "pread_rows: view out of span"},
  };
  for (const Text& t : texts) {
    try {
      t.call();
      ADD_FAILURE() << "no error, expected " << t.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), t.text);
    }
  }
  EXPECT_THROW(pread_rows(r, 3, mx::array(1.0f), 0, 1), std::out_of_range);
}

// The one-byte stacked tensor of 128 experts of [768, 2048]: expert 5 alone is read, at its own
// offset, into a [1, 768, 2048] array.
TEST(PreadRows, OneExpertOfALargeOneByteStack) {
  testkit::TempDir dir("slab-large");
  const uint64_t base = 4096 + 8;
  const uint64_t row = 768 * 2048;
  ASSERT_EQ(row, 1572864u);
  std::string marker(row, '\0');
  // The pattern repeats only after 256 bytes and is mostly non-zero, so a shifted read or one that
  // hits a hole shows up in the comparison.
  for (size_t i = 0; i < marker.size(); ++i) marker[i] = static_cast<char>(i * 7 + 1);
  // Only expert 5 has data, at 4104 + 5 * 1572864 = 7868424; the rest of the stack is holes.
  const fs::path p = sparse(dir, "stack", base + 128 * row, "x", base + 5 * row, marker);
  const mx::array like = mx::zeros({128, 768, 2048}, mx::uint8);
  SlabReader r(p.string(), false, 268435456);
  const mx::array got = pread_rows(r, base, like, 5, 1);
  // The span held shows that one row was read and not the whole stack of 128.
  EXPECT_EQ(r.span_offset(), base + 5 * row);
  EXPECT_EQ(r.span_len(), row);
  EXPECT_EQ(got.shape(), (mx::Shape{1, 768, 2048}));
  EXPECT_EQ(got.nbytes(), row);
  const std::vector<uint8_t> b = bytes_of(got);
  EXPECT_TRUE(std::memcmp(b.data(), marker.data(), row) == 0);
}

}  // namespace
}  // namespace quon
