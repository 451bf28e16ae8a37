// The teacher cache from a directory and from numpy's archives, its keys and meta lines.
#include "win-tarvo-server/train/teacher_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/train/npy.h"
#include "win-tarvo-server/train/train_test_util.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using train_test::python;

// The arguments are pasted into the JSON text unescaped, so they must not hold quotes, backslashes
// or control characters.
json::Value convo(const std::string& user, const std::string& reply) {
  return json::parse(R"([{"role":"user","content":")" + user +
                     R"("},{"role":"assistant","content":")" + reply + R"("}])");
}

// Two rows of 2 and 1 positions.
void write_arrays(const fs::path& dir, int positions = 3, int prob_len = -1, int weights = -1) {
  fs::create_directories(dir);
  // Row r covers the positions from offsets[r] up to offsets[r + 1], so {0, 2, 3} gives row 0
  // positions 0 and 1 and row 1 position 2. The offsets stay the same whatever `positions` is
  // asked for.
  write_npy_i32((dir / "offsets.npy").string(), {0, 2, 3}, 3, 1);
  std::vector<int32_t> idx(positions * TOP_K);
  // Each entry holds its own flat index, so a test can tell from the value that it landed in the
  // right place, as idx[95] == 95 does below.
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int32_t>(i);
  write_npy_i32((dir / "idx.npy").string(), idx, positions, TOP_K);
  // The length is counted in floats, not positions. The default of -1 takes the matching length, 3
  // * 32 = 96 for three positions, and any other value lets a test break the match with idx.
  const int pl = prob_len < 0 ? positions * TOP_K : prob_len;
  write_npy_f32((dir / "prob.npy").string(), std::vector<float>(pl, -3.5f), pl, 1);
  const int wl = weights < 0 ? positions : weights;
  write_npy_f32((dir / "weight.npy").string(), std::vector<float>(wl, 1.0f), wl, 1);
}

TEST(TeacherCache, MessagesKeyIsRoleAndContentWithNulSeparators) {
  const std::string key = teacher_cache_messages_key(convo("hi", "yo"));
  // The length is passed because a plain literal would end at its first NUL. The bytes are 4 + 1 +
  // 2 + 1 for the user's message and 9 + 1 + 2 + 1 for the assistant's, 21 in all.
  EXPECT_EQ(key, std::string("user\0hi\0assistant\0yo\0", 21));
  // An object where an array is expected gives the empty key, the same as an array without
  // messages.
  EXPECT_EQ(TeacherCache::messages_key(json::parse(R"({"role":"user"})")), "");
  EXPECT_EQ(teacher_cache_messages_key(json::parse("[]")), "");
  // Parts content and no content give the same key.
  EXPECT_EQ(teacher_cache_messages_key(json::parse(R"([{"role":"user","content":[{"a":1}]}])")),
            teacher_cache_messages_key(json::parse(R"([{"role":"user"}])")));
  // A missing role adds no text but still its NUL, so the key starts with the separator.
  EXPECT_EQ(teacher_cache_messages_key(json::parse(R"([{"content":"x"}])")),
            std::string("\0x\0", 3));
}

TEST(TeacherCache, LoadsADirectoryAndFindsRows) {
  testkit::TempDir dir;
  write_arrays(dir.path());
  std::string meta = teacher_cache_meta_line(0, convo("hi", "yo"));
  meta += "\n";  // an empty line is skipped
  // A fractional row is cut to a whole number: 3.9 is found as row 3 below. The offsets describe
  // two rows only, so loading also accepts a row number beyond them.
  meta += R"({"row": 3.9, "messages": [{"role": "user", "content": "b"}]})"
          "\n";
  meta += teacher_cache_meta_line(1, convo("hi", "yo"));  // the first line with a key wins
  meta += R"({"row": 2})"
          "\n";  // no messages: the empty key
  testkit::write_file(dir.path() / "meta.jsonl", meta);

  TeacherCache c;
  // The load reports on stderr, so the capture has to start before it.
  testing::internal::CaptureStderr();
  c.load(dir.path().string());
  // The rows reported are the distinct keys of the meta file, not the rows of the offsets:
  // "hi"/"yo", "b" and the empty key make 3, and the repeated "hi"/"yo" line adds none.
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "[mlx-tarvo-train] teacher cache: 3 rows, 3 positions from " + dir.path().string() + "\n");
  EXPECT_EQ(c.offsets, (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(c.idx.size(), 96u);
  EXPECT_EQ(c.idx[95], 95);
  EXPECT_EQ(c.prob[40], -3.5f);
  EXPECT_EQ(c.weight.size(), 3u);
  EXPECT_EQ(c.lookup(convo("hi", "yo")), 0);
  EXPECT_EQ(c.lookup(json::parse(R"([{"role":"user","content":"b"}])")), 3);
  // A value that is not an array has the empty key, so it finds row 2, stored by the line that had
  // no messages.
  EXPECT_EQ(c.lookup(json::parse(R"("not an array")")), 2);
  EXPECT_EQ(c.lookup(convo("hi", "no")), -1);
}

// Without its sidecar the cache still loads its arrays. The load warns instead of throwing, and
// the lookup then returns -1.
TEST(TeacherCache, AMissingSidecarWarnsAndLeavesNoRows) {
  testkit::TempDir dir;
  write_arrays(dir.path());
  TeacherCache c;
  testing::internal::CaptureStderr();
  c.load(dir.path().string());
  const std::string p = dir.path().string();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[mlx-tarvo-train] warning: no meta sidecar " + p +
                "/meta.jsonl\n"
                "[mlx-tarvo-train] teacher cache: 0 rows, 3 positions from " +
                p + "\n");
  EXPECT_EQ(c.lookup(convo("hi", "yo")), -1);
}

TEST(TeacherCache, LengthChecks) {
  struct Case {
    int positions, prob_len, weights;
    // An empty message marks the case whose files are built by hand in the loop.
    std::string message;
  };
  // Two positions give 64 idx entries. The first case matches them with 64 probabilities but has 3
  // weights for 2 positions; the second has only 32 probabilities against the 64.
  const Case cases[] = {
      {2, 64, 3, "teacher cache weight length mismatch"},
      {2, 32, 2, "teacher cache idx/prob length mismatch"},
      {0, 0, 1, ""},  // replaced below: idx and prob of 48 entries
  };
  for (const Case& k : cases) {
    testkit::TempDir dir;
    std::string want = k.message;
    if (want.empty()) {
      // Both idx and prob end up with 48 entries, so their lengths agree and the failure left to
      // find is that 48 is not a multiple of 32.
      write_arrays(dir.path(), 1, 48, 1);
      write_npy_i32((dir.path() / "idx.npy").string(), std::vector<int32_t>(48), 48, 1);
      want = "teacher cache idx not divisible by TOP_K";
    } else {
      write_arrays(dir.path(), k.positions, k.prob_len, k.weights);
    }
    TeacherCache c;
    try {
      c.load(dir.path().string());
      // Reached only when the load did not throw. The failure is recorded and the loop goes on to
      // the next case.
      ADD_FAILURE() << want;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
  testkit::TempDir ok;
  // The same helper with lengths that agree must load: 64 / 32 = 2 positions and 2 weights. No
  // sidecar is written, hence 0 rows.
  write_arrays(ok.path(), 2, 64, 2);
  TeacherCache c;
  testing::internal::CaptureStderr();
  c.load(ok.path().string());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("0 rows, 2 positions"), std::string::npos);
}

// Arrays that numpy stored in another type or in column order are refused naming their file,
// never read as so many 4-byte values.
TEST(TeacherCache, ArraysOfAnotherTypeOrOrderAreRefusedNamingTheFile) {
  struct Case {
    const char* file;
    const char* numpy;  // the array numpy writes over it
    const char* error;  // after the file's path
  };
  // The replacements keep the expected number of elements, 96 or 3, so a check of lengths alone
  // would not tell them apart; the type or the order is what differs.
  const Case cases[] = {
      {"prob.npy", "np.full(96, -3.5, '<f8')", ": holds '<f8' elements, not '<f4'"},
      {"idx.npy", "np.arange(96, dtype='<i8').reshape(3, 32)", ": holds '<i8' elements, not '<i4'"},
      {"weight.npy", "np.ones(3, '<i4')", ": holds '<i4' elements, not '<f4'"},
      {"idx.npy", "np.asfortranarray(np.arange(96, dtype='<i4').reshape(3, 32))",
       ": stored in Fortran order; only C order is read"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.numpy);
    testkit::TempDir dir;
    // A complete, loadable set is written first, so the one file replaced below is the only reason
    // for the load to fail.
    write_arrays(dir.path());
    const std::string path = (dir.path() / k.file).string();
    int status = 0;
    const std::string out =
        python("import numpy as np\nnp.save('" + path + "', " + k.numpy + ")\n", &status);
    // If Python failed, the good array would still be in place and the load would succeed for the
    // wrong reason, so the test stops here with Python's output.
    ASSERT_EQ(status, 0) << out;
    TeacherCache c;
    try {
      c.load(dir.path().string());
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + k.error);
    }
  }
}

TEST(TeacherCache, LoadsNumpyArchivesWithTheirSidecarAndRemovesTheUnpackedFiles) {
  testkit::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  // Temporary files go to an empty directory of this test's own, so anything left behind by
  // unpacking shows up in the is_empty check.
  testkit::ScopedEnv env("TMPDIR", tmp.string().c_str());
  const std::string d = dir.path().string();
  const std::string out = python(
      "import numpy as np\n"
      "d='" +
      d +
      "'\n"
      "a=dict(offsets=np.array([0,1,3],'<i4'), idx=np.arange(96,dtype='<i4').reshape(3,32),\n"
      "       prob=np.full((3,32),-2.0,'<f4'), weight=np.ones(3,'<f4'))\n"
      "np.savez(d+'/teacher.npz', **a)\n"
      "np.savez_compressed(d+'/packed.npz', **a)\n"
      "print('ok')\n");
  // Python prints this after both archives are saved, so the comparison also catches a script that
  // failed on the way.
  ASSERT_EQ(out, "ok\n");
  const std::string meta =
      teacher_cache_meta_line(0, convo("a", "b")) + teacher_cache_meta_line(1, convo("c", "d"));
  // The sidecar's name is the archive's with ".npz" replaced by "_meta.jsonl".
  testkit::write_file(dir.path() / "teacher_meta.jsonl", meta);
  testkit::write_file(dir.path() / "packed_meta.jsonl", meta);
  // The first archive stores its members as they are and the second compresses them; both must
  // load to the same arrays.
  for (const char* name : {"teacher.npz", "packed.npz"}) {
    SCOPED_TRACE(name);
    TeacherCache c;
    const std::string p = d + "/" + name;
    testing::internal::CaptureStderr();
    c.load(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mlx-tarvo-train] teacher cache: 2 rows, 3 positions from " + p + "\n");
    EXPECT_EQ(c.offsets, (std::vector<int32_t>{0, 1, 3}));
    // Entry 33 is the second candidate of the second position, 1 * 32 + 1.
    EXPECT_EQ(c.idx[33], 33);
    EXPECT_EQ(c.prob[95], -2.0f);
    EXPECT_EQ(c.lookup(convo("c", "d")), 1);
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  TeacherCache c;
  try {
    // A path that is not a directory is taken as an archive, so a missing one fails at the
    // unpacking step.
    c.load(d + "/absent");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "unzip failed for " + d + "/absent");
  }
}

TEST(TeacherCache, MetaLinesAreJsonWithControlCharactersAsHexEscapes) {
  const json::Value m = json::parse(
      R"([{"role":"user","content":"q\"\\ \t\n\r \u0001 é \b\f"},{"role":3},{"role":"assistant","content":["x"]}])");
  const std::string line = teacher_cache_meta_line(4, m);
  EXPECT_EQ(line,
            "{\"row\": 4, \"messages\": [{\"role\": \"user\", \"content\": "
            "\"q\\\"\\\\ \\t\\n\\r \\u0001 \xc3\xa9 \\u0008\\u000c\"}, {\"role\": \"\"}, "
            "{\"role\": \"assistant\"}]}\n");
  // The line reads back with the server's reader to the same key.
  EXPECT_EQ(teacher_cache_messages_key(json::parse(line)["messages"]),
            teacher_cache_messages_key(m));
  // And Python's reader sees the same text.
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "m.jsonl", line);
  EXPECT_EQ(
      python("import json\n"
             "v=json.loads(open('" +
             (dir.path() / "m.jsonl").string() +
             "',encoding='utf-8').read())\n"
             "print(v['row'], v['messages'][0]['content']=='q\"\\\\ \\t\\n\\r \\x01 \u00e9 \\b\\f',"
             " v['messages'][1], v['messages'][2])\n"),
      "4 True {'role': ''} {'role': 'assistant'}\n");
}

}  // namespace
}  // namespace quon
