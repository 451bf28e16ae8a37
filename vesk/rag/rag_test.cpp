// Chunk boundaries, the index operations, citations and eviction; cosine ranking against numpy.
#include "vesk/rag/rag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::rag {
namespace {

std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<Chunk>& cs) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& c : cs) out.emplace_back(c.start, c.end);
  return out;
}

TEST(Chunks, BoundaryCases) {
  using S = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_TRUE(chunk_text("").empty());
  std::string upto(1000, 'a');
  upto[500] = ' ';
  EXPECT_EQ(spans(chunk_text(upto)), (S{{0, 1000}}));
  EXPECT_EQ(spans(chunk_text(std::string(1001, 'a'))), (S{{0, 1000}, {850, 1001}}));
  std::string stop(1200, 'a');
  stop[799] = '.';
  const auto cs = chunk_text(stop);
  ASSERT_GE(cs.size(), 2u);
  EXPECT_EQ(cs[0].end, 800u);
  EXPECT_EQ(cs[1].start, 650u);
  EXPECT_EQ(cs[1].ordinal, 1u);
  EXPECT_EQ(cs[0].text, stop.substr(0, 800));
  // A boundary in the first 500 characters is too early: a hard cut.
  std::string early(1500, 'a');
  early[400] = '\n';
  EXPECT_EQ(chunk_text(early)[0].end, 1000u);
  // U+3000 counts as white space; offsets are bytes.
  std::string wide;
  for (int i = 0; i < 1100; ++i) wide += i == 899 ? "\xE3\x80\x80" : "é";
  const auto ws = chunk_text(wide);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].start, 0u);
  EXPECT_EQ(ws[0].end, 899u * 2 + 3);
  EXPECT_EQ(ws[1].start, 750u * 2);
  EXPECT_EQ(ws[1].end, wide.size());
  const auto named = ingest("notes.md", "short");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].source, "notes.md");
  EXPECT_EQ(named[0].text, "short");
}

TEST(Chunks, EveryChunkButTheLastIsLongAndTheyOverlap) {
  std::mt19937 rng(7);
  std::string text;
  const char* pieces[] = {"word", " ", ".", "ü", "\n", "xyz", "!"};
  for (int i = 0; i < 4000; ++i) text += pieces[rng() % 7];
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size();
       i += (static_cast<unsigned char>(text[i]) >= 0xC0 ? 2 : 1))
    offsets.push_back(i);
  const auto cs = chunk_text(text);
  for (std::size_t i = 0; i + 1 < cs.size(); ++i) {
    const auto chars = [&](std::size_t b) {
      return std::lower_bound(offsets.begin(), offsets.end(), b) - offsets.begin();
    };
    const auto len = chars(cs[i].end) - chars(cs[i].start);
    EXPECT_GE(len, 501);
    EXPECT_LE(len, 1000);
    EXPECT_EQ(chars(cs[i].end) - chars(cs[i + 1].start), 150);
  }
  EXPECT_EQ(cs.back().end, text.size());
}

TEST(Index, SourcesSearchAndCitations) {
  VectorIndex idx;
  idx.insert({"a", {1, 0}, 0, 0});
  idx.insert({"b", {0, 1}, 0, 0});
  idx.insert({"a", {1, 1}, 1, 0});
  EXPECT_EQ(idx.replace_source("none", {{"c", {1, 0}, 5, 0}}), 0u);
  EXPECT_EQ(idx.entries().size(), 4u);
  EXPECT_EQ(idx.remove_source("a"), 2u);
  ASSERT_EQ(idx.entries().size(), 2u);
  EXPECT_EQ(idx.entries()[0].source, "b");
  EXPECT_EQ(idx.replace_source("b", {{"d", {2, 0}, 0, 0}}), 1u);
  EXPECT_EQ(idx.entries()[1].source, "d");
  // Another length scores 0 and keeps index order.
  auto hits = idx.search({1, 2, 3}, 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].entry->source, "c");
  EXPECT_EQ(hits[0].score, 0.0f);
  EXPECT_TRUE(idx.search({1, 0}, 0).empty());
  // Total order: a positive NaN above everything, -0 below +0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(cosine({}, {}), 0.0f);
  EXPECT_EQ(cosine({0, 0}, {1, 1}), 0.0f);
  EXPECT_FLOAT_EQ(cosine({1, 2}, {2, 4}), 1.0f);
  idx.rebuild({{"zero", {0, 1}, 0, 0},
               {"neg0", {-1e-30f, 1}, 0, 0},
               {"nan", {nan, 0}, 0, 0},
               {"one", {1, 0}, 0, 0}});
  hits = idx.search({1, 0}, 10);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.entry->source);
  EXPECT_TRUE(std::signbit(cosine({1, 0}, {-1e-30f, 1})));
  EXPECT_EQ(order, (std::vector<std::string>{"nan", "one", "zero", "neg0"}));

  Chunk c{"notes.md", "text", 2, 10, 20};
  EXPECT_EQ(Citation::from_chunk(c).text(), "notes.md:chunk2@10-20");
  EXPECT_EQ(Citation::from_entry({"notes.md", {}, 2, 0}).text(), "notes.md:chunk2");
  EXPECT_EQ(Citation::from_hit(hits[1]).text(), "one:chunk0");
  EXPECT_EQ(cited_passage("the text", Citation::from_chunk(c)), "[notes.md:chunk2@10-20] the text");
}

TEST(Index, RanksTheTopTenAsNumpyDoes) {
  std::mt19937 rng(42);
  std::normal_distribution<float> dist;
  constexpr int kN = 1000, kDim = 16;
  VectorIndex idx;
  std::ostringstream csv;
  std::vector<float> query(kDim);
  for (auto& q : query) q = dist(rng);
  for (int i = 0; i < kDim; ++i) csv << (i ? "," : "") << query[i];
  csv << "\n";
  csv.precision(9);
  for (int n = 0; n < kN; ++n) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = dist(rng);
    for (int i = 0; i < kDim; ++i) csv << (i ? "," : "") << v[i];
    csv << "\n";
    idx.insert({std::to_string(n), std::move(v), static_cast<std::uint64_t>(n), 0});
  }
  // The query line was written before the precision was raised: write it again.
  std::ostringstream all;
  all.precision(9);
  for (int i = 0; i < kDim; ++i) all << (i ? "," : "") << query[i];
  all << "\n" << csv.str().substr(csv.str().find('\n') + 1);
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "v.csv", all.str());
  const std::string got = testkit::run_shell(
      "/usr/bin/python3 -c 'import sys, numpy as np\n"
      "m = np.loadtxt(sys.argv[1], delimiter=\",\", dtype=np.float32)\n"
      "q, v = m[0], m[1:]\n"
      "s = (v @ q) / (np.linalg.norm(v, axis=1) * np.linalg.norm(q))\n"
      "print(\" \".join(str(i) for i in np.argsort(-s, kind=\"stable\")[:10]))' " +
      testkit::shell_quote((dir.path() / "v.csv").string()));
  std::string ours;
  for (const auto& h : idx.search(query, 10)) ours += (ours.empty() ? "" : " ") + h.entry->source;
  EXPECT_EQ(ours + "\n", got);
}

TEST(Slot, EvictsOnlyAfterTheLimit) {
  struct Dummy : Embedder {};
  EmbedderSlot off{std::make_unique<Dummy>(), 0, 0};
  EXPECT_FALSE(off.evict_if_idle(1'000'000));
  EmbedderSlot slot{std::make_unique<Dummy>(), 10, 100};
  EXPECT_FALSE(slot.evict_if_idle(50));
  EXPECT_FALSE(slot.evict_if_idle(110));
  EXPECT_TRUE(slot.evict_if_idle(111));
  EXPECT_FALSE(slot.embedder);
  EXPECT_FALSE(slot.evict_if_idle(200));
}

}  // namespace
}  // namespace vesk::rag
