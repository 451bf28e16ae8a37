// References, verification, retry timing, the job record and variant ranking.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/acquisition/download.h"
#include "vesk/acquisition/hf.h"
#include "vesk/acquisition/rank.h"
#include "vesk/acquisition/verify.h"

namespace vesk::acquisition {
namespace {

// Outer blanks are trimmed and the rest is split at slashes: publisher, repo, then an optional
// folder and file. The last segment becomes the file only if it has an artifact extension, so
// "notes.txt" stays part of the folder. "org/a//.." holds both an empty and an unsafe segment and
// reports the empty one, which fixes the order of the checks. "..." is an ordinary name, unlike
// "." and "..". The backslash is refused too, and the message shows it escaped, hence doubled.
TEST(ParseRef, Table) {
  using hf::HfRef;
  struct Case {
    const char* text;
    std::optional<HfRef> ok;
    const char* error;
  };
  const Case cases[] = {
      {"  org/model  ", HfRef{"org", "model", std::nullopt, std::nullopt}, nullptr},
      {"org/model/q4/model.Q4_K.GGUF", HfRef{"org", "model", "q4", "model.Q4_K.GGUF"}, nullptr},
      {"org/model/weights.safetensors", HfRef{"org", "model", std::nullopt, "weights.safetensors"},
       nullptr},
      {"org/model/sub/dir", HfRef{"org", "model", "sub/dir", std::nullopt}, nullptr},
      {"org/model/notes.txt", HfRef{"org", "model", "notes.txt", std::nullopt}, nullptr},
      {"org/my model/.../x.json", HfRef{"org", "my model", "...", "x.json"}, nullptr},
      {"", std::nullopt, "empty reference"},
      {"   ", std::nullopt, "empty reference"},
      {"org", std::nullopt, "missing repo — need at least publisher/repo"},
      {"/org/model", std::nullopt, "empty path segment (leading/trailing/double slash)"},
      {"org//model", std::nullopt, "empty path segment (leading/trailing/double slash)"},
      {"org/model/", std::nullopt, "empty path segment (leading/trailing/double slash)"},
      {"org/../x", std::nullopt, "unsafe path segment: \"..\""},
      {"org/a//..", std::nullopt, "empty path segment (leading/trailing/double slash)"},
      {"./a", std::nullopt, "unsafe path segment: \".\""},
      {"org/model\\x", std::nullopt, "unsafe path segment: \"model\\\\x\""},
  };
  for (const auto& c : cases) {
    auto r = hf_parse::parse_ref(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, *c.ok) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
  }
  auto r = hf_parse::parse_ref("org/model/q4/model.Q4_K.GGUF").value();
  EXPECT_EQ(hf::repo_id(r), "org/model");
  EXPECT_EQ(hf::target_path(r), "q4/model.Q4_K.GGUF");
  // A companion file is looked up in the folder of the reference, or at the top of the repo when
  // there is none.
  EXPECT_EQ(hf::path_for(r, "tokenizer.json"), "q4/tokenizer.json");
  auto bare = hf_parse::parse_ref("org/model/weights.safetensors").value();
  EXPECT_EQ(hf::target_path(bare), "weights.safetensors");
  EXPECT_EQ(hf::path_for(bare, "a.bin"), "a.bin");
  // A reference without a file has no target path.
  EXPECT_EQ(hf::target_path(hf_parse::parse_ref("org/model").value()), std::nullopt);
  // Only the last extension counts, in either case: "model.tar.gz" is judged by "gz". ".json"
  // passes although the name has nothing before the dot, while "dot." has an empty extension and
  // fails.
  for (auto [name, want] :
       std::initializer_list<std::pair<const char*, bool>>{{"a.pt", true},
                                                           {"a.BIN", true},
                                                           {"a.mlx", true},
                                                           {"a.npz", true},
                                                           {".json", true},
                                                           {"model.tar.gz", false},
                                                           {"noext", false},
                                                           {"dot.", false},
                                                           {"a.safetensors", true}})
    EXPECT_EQ(hf_parse::is_artifact_file(name), want) << name;
}

TEST(Verify, FinishCheckOrderAndDigests) {
  const std::string abc = hash::sha256_hex("abc");
  EXPECT_EQ(abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given because a plain C string would end at the zero byte.
  EXPECT_EQ(hash::hex(std::string("\x00\xff", 2)), "00ff");
  struct Case {
    Expected want;
    const char* error;  // nullptr: passes
  };
  std::string upper = abc;
  // The cast matters because toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An absent size is not checked, and digests compare without regard to case. A missing digest is
  // an error even when the size fits. The last case has both a wrong size and a wrong digest, and
  // the size is the one reported.
  const Case cases[] = {
      {{3, abc}, nullptr},
      {{std::nullopt, upper}, nullptr},
      {{3, std::nullopt},
       "unverifiable: no expected sha256 to check against — refusing to promote"},
      {{4, "00"}, "size mismatch: expected 4 bytes, got 3"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = verify::verify_bytes("abc", cases[i].want);
    if (cases[i].error)
      EXPECT_EQ(r.error().display(), cases[i].error) << i;
    else
      EXPECT_TRUE(r) << i << ": " << r.error().display();
  }
  // A digest one digit short is treated as an ordinary mismatch and quoted as it was given.
  EXPECT_EQ(verify::verify_bytes("abc", {3, abc.substr(1)}).error().display(),
            "sha256 mismatch: expected " + abc.substr(1) + ", got " + abc);

  testkit::TempDir dir;
  // 200,000 bytes cycling through all 256 values, as 7 is odd. sha256sum gives an independent
  // digest to hold the file reader against.
  std::string big(200'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  testkit::write_file(dir.path() / "f", big);
  const std::string sum = testkit::run_shell("sha256sum " + (dir.path() / "f").string());
  EXPECT_TRUE(verify_file::verify_artifact(dir.path() / "f", {big.size(), sum.substr(0, 64)}));
  // A file that cannot be opened is reported with the system's error text, not as a size or digest
  // mismatch.
  EXPECT_EQ(verify_file::verify_artifact(dir.path() / "none", {1, "x"}).error().display(),
            "unreadable artifact: No such file or directory");
}

// The second argument is the number of bytes already on disk. A 200 brings the whole body, so even
// with 5 bytes present the file restarts; a 206 continues at that offset. A 416 means nothing is
// left to ask for, and checking the content is left to the verification.
TEST(Download, DecideTable) {
  using download::disposition::decide;
  using K = download::disposition::Disposition::Kind;
  EXPECT_EQ(decide(200, 0).value().kind, K::Restart);
  EXPECT_EQ(decide(200, 5).value().kind, K::Restart);
  EXPECT_EQ(decide(206, 5).value(), (download::disposition::Disposition{K::Append, 5}));
  EXPECT_EQ(decide(206, 0).error(), "server sent 206 Partial Content for an unranged request");
  EXPECT_EQ(decide(416, 9).value().kind, K::Complete);
  EXPECT_EQ(decide(404, 0).error(), "unexpected HTTP status 404 for a download");
}

TEST(Download, RetryWaitsDoubleAndCountFromTheJobRecord) {
  const download::RetryPolicy policy{1000, 8000, 5};
  // Runs a download that fails each time and records the attempt numbers and the waits. The sleep
  // is passed in as a function, so no real time goes by.
  auto fail_run = [&](std::uint32_t first) {
    std::vector<std::uint32_t> tried;
    std::vector<long> waits;
    auto r = download::retry::run(
        policy, first,
        [&](std::uint32_t k) -> std::expected<std::uint64_t, std::string> {
          tried.push_back(k);
          return std::unexpected("boom " + std::to_string(k));
        },
        [&](std::chrono::milliseconds d) { waits.push_back(static_cast<long>(d.count())); });
    return std::tuple{r, tried, waits};
  };
  auto [r0, t0, w0] = fail_run(0);
  // The wait after attempt k is 1000 * 2^k, capped at 8000. Five attempts have four waits between
  // them, as none follows the last.
  EXPECT_EQ(w0, (std::vector<long>{1000, 2000, 4000, 8000}));
  EXPECT_EQ(t0, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r0.error(), (download::RetryFailure{"boom 4", 5}));
  // Starting at 3 leaves attempts 3 and 4, with one wait of 1000 * 2^3 = 8000. The failure counts
  // the earlier attempts too, so it says 5, not 2.
  auto [r3, t3, w3] = fail_run(3);
  EXPECT_EQ(w3, std::vector<long>{8000});
  EXPECT_EQ(r3.error().attempts, 5u);
  auto [r9, t9, w9] = fail_run(9);  // past the limit: still one attempt
  EXPECT_EQ(t9, std::vector<std::uint32_t>{9});
  EXPECT_TRUE(w9.empty());
  EXPECT_EQ(r9.error().attempts, 10u);

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // max / 2 is 2^63 - 1, and doubled it gives 2^64 - 2, which still fits. Doubling once more would
  // wrap around, so the result must stop at the cap.
  EXPECT_EQ(download::retry::delay_ms({max / 2, max, 3}, 1), max - 1);
  EXPECT_EQ(download::retry::delay_ms({max / 2, max, 3}, 2), max);
  EXPECT_EQ(download::retry::delay_ms({3, 77, 3}, 63), 77u);
  // Shifting a 64-bit value by 64 is undefined in C++, so a large attempt number has to reach the
  // cap some other way. At 200 even a first delay of 0 gives the cap.
  EXPECT_EQ(download::retry::delay_ms({3, 77, 3}, 64), 77u);
  EXPECT_EQ(download::retry::delay_ms({0, 77, 3}, 200), 77u);

  int calls = 0;
  auto ok = download::retry::run(
      policy, 0,
      [&](std::uint32_t k) -> std::expected<std::uint64_t, std::string> {
        ++calls;
        // Attempts 0 and 1 fail and attempt 2 returns, which makes three calls; a success ends the
        // loop with attempts still left.
        if (k < 2) return std::unexpected(std::string("x"));
        return 42;
      },
      [](std::chrono::milliseconds) {});
  EXPECT_EQ(ok.value(), 42u);
  EXPECT_EQ(calls, 3);
}

TEST(Download, JobRecordReadByTomllib) {
  testkit::TempDir dir;
  const auto dest = dir.path() / "model.gguf";
  // The suffix is added to the full name and does not replace ".gguf", so files that differ only
  // in extension keep separate partial files.
  EXPECT_EQ(download::job::part_path(dest), dir.path() / "model.gguf.part");
  EXPECT_EQ(download::job::job_path(dest), dir.path() / "model.gguf.part.toml");
  EXPECT_FALSE(download::job::load(dest));
  // The quotes and the backslash must be escaped in the TOML. Python's repr prints the one
  // backslash as two, and the C++ literal below doubles those again.
  const download::job::Job j{"http://h/a \"b\"\\c", 4194304, 3};
  ASSERT_TRUE(download::job::save(dest, j));
  EXPECT_EQ(download::job::load(dest), j);
  const std::string py = testkit::run_shell(
      "/usr/bin/python3 -c 'import sys, tomllib; d = tomllib.load(open(sys.argv[1], \"rb\")); "
      "print(list(d.items()))' " +
      testkit::shell_quote(download::job::job_path(dest).string()));
  EXPECT_EQ(py, "[('url', 'http://h/a \"b\"\\\\c'), ('total', 4194304), ('attempt', 3)]\n");
  // Saving again replaces the record; the earlier total must not survive when the new one has
  // none.
  ASSERT_TRUE(download::job::save(dest, {"u", std::nullopt, 0}));
  EXPECT_EQ(download::job::load(dest), (download::job::Job{"u", std::nullopt, 0}));
  // In turn: url of the wrong type, url missing, attempt missing, attempt negative, and broken
  // syntax. Each makes load return nothing, not a half-filled record.
  for (const char* bad : {"url = 1\nattempt = 0\n", "attempt = 0\n", "url = \"u\"\n",
                          "url = \"u\"\nattempt = -1\n", "not toml ["}) {
    testkit::write_file(download::job::job_path(dest), bad);
    EXPECT_FALSE(download::job::load(dest)) << bad;
  }
  // Unknown keys are ignored and the total is optional, so this record still loads.
  testkit::write_file(download::job::job_path(dest), "url = \"u\"\nattempt = 2\nextra = 1\n");
  EXPECT_EQ(download::job::load(dest), (download::job::Job{"u", std::nullopt, 2}));
}

TEST(Rank, Table) {
  using variant::Variant;
  // Writes the ranking as one line: "+" or "-" for whether the variant fits, "*" for the
  // recommended one.
  auto names = [](const std::vector<variant::Ranked>& r) {
    std::string out;
    for (const auto& v : r) out += v.name + (v.fits ? "+" : "-") + (v.recommended ? "*" : "") + " ";
    return out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Variant> vs = {
      {"b", "d", 100, 0, 0, 1.0f},          {"a", "d", 100, 0, 0, 1.0f},
      {"big", "d", 1ull << 40, 0, 0, 9.0f}, {"nan", "d", 1, 0, 0, nan},
      {"neg", "d", 1, 0, 0, -0.0f},         {"pos", "d", 1, 0, 0, 0.0f}};
  // A budget of 0 sets no limit, so even the variant of 2^40 bytes fits. Those that fit are
  // ordered by falling score, with NaN above 9 and 0.0 above -0.0, and equal scores by name.
  EXPECT_EQ(names(rank::rank_variants(vs, 0)), "nan+* big+ a+ b+ pos+ neg+ ");
  // The budget is exactly what a and b need, 100 bytes plus the fixed 536,870,912, and an exact
  // match fits. Only big falls behind.
  EXPECT_EQ(names(rank::rank_variants(vs, 536'870'912 + 100)), "nan+* a+ b+ pos+ neg+ big- ");
  // When nothing fits, the scores no longer count: the order is by rising size, then by name, so
  // neg now stands before pos. Nothing is recommended.
  EXPECT_EQ(names(rank::rank_variants(vs, 5)), "nan- neg- pos- a- b- big- ");
  EXPECT_TRUE(rank::rank_variants({}, 0).empty());
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The product 2^20 * 2^20 = 2^40 added to max - 10 would wrap to a small number and make a huge
  // variant look as if it fits, so the sum stops at max.
  auto sat = rank::rank_variants({{"s", "", max - 10, 1u << 20, 1u << 20, 0}}, 0);
  EXPECT_EQ(sat[0].needed_bytes, max);
  EXPECT_EQ(sat[0].detail, "");
  auto one = rank::rank_variants({{"m", "q4", 1000, 2, 4096, 0}}, 0);
  // 1000 + 2 * 4096 + 536,870,912 = 536,880,104: the size, the product of the next two fields and
  // the fixed reserve.
  EXPECT_EQ(one[0].needed_bytes, 1000u + 2 * 4096 + 536'870'912);
  EXPECT_EQ(one[0].detail, "q4");
}

}  // namespace
}  // namespace vesk::acquisition
