// Recall backends against real programs: full-text databases built by Debian's sqlite3 program,
// whose own -json output for the same query is the reference for our rows, and a shell script
// as a command backend; merged recall over notes, database and script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"
#include "vesk/memory/backends.h"
#include "vesk/util/rt/process.h"

namespace vesk::memory::backends {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds FTS5 databases with the sqlite3 program, runs the same MATCH query through that program
// and through fts::run_query, and compares the two as JSON arrays of id and body. SetUp makes one
// six-row database and a configuration with memory on; the tests then parse manifests directly or
// write them under root()/backends before calling recall. The last test needs its notes, manifests
// and script on disk before the merged recall and the health call. A failed sqlite3 run marks the
// test as failed but still returns a string, so the helpers carry on.
std::string sqlite(std::vector<std::string> args) {
  rt::Command c;
  c.argv = {"sqlite3"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  auto r = rt::run(c);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : "");
  return r ? r->out : "";
}

// `rows` is pasted in as the SQL value list, so callers write complete tuples with their own
// quotes. The parent directory is made first because sqlite3 creates a database file but no
// directories.
void make_db(const fs::path& db, const std::string& rows) {
  fs::create_directories(db.parent_path());
  sqlite({db.string(),
          "CREATE VIRTUAL TABLE nodes_fts USING fts5(id, body); "
          "INSERT INTO nodes_fts VALUES " +
              rows + ";"});
}

// What the sqlite3 program answers for the query as the recall would send it.
json program_rows(const fs::path& db, const std::string& expr, int limit) {
  // The expression is pasted between single quotes without escaping, so it must hold none itself;
  // the double quotes around FTS5 words are fine there.
  const std::string out = sqlite({"-json", "-readonly", fts::immutable_uri(db),
                                  "SELECT id, body FROM nodes_fts WHERE nodes_fts MATCH '" + expr +
                                      "' ORDER BY rank LIMIT " + std::to_string(limit)});
  // With -json the program prints nothing for an empty result, and json::parse would throw on
  // that, so blank output is turned into an empty array.
  return out.find_first_not_of(" \n") == std::string::npos ? json::array() : json::parse(out);
}

// Gives the same shape as program_rows. Key order inside an object does not matter to the
// comparison, but array order does, so the rank order is checked too.
json our_rows(const fs::path& db, const std::string& expr, int limit) {
  json a = json::array();
  for (const auto& r : fts::run_query(db, expr, limit))
    a.push_back({{"id", r.id}, {"body", r.body}});
  return a;
}

class BackendsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spaces and '#' in both names force the database URI to be escaped.
    db_ = home_.path() / "data dir #1" / "nodes #x.db";
    make_db(db_,
            "('n1', 'alpha one'), ('n2', 'alpha alpha two'), ('n3', 'beta alpha'), "
            "('n4', 'alpha four \u00e9t\u00e9'), ('n5', 'the alpha five'), ('n6', 'gamma')");
    config_.enabled = true;
    config_.paths.root = root();
    fs::create_directories(root() / "backends");
  }
  fs::path root() const { return home_.path() / "mem"; }
  void manifest(const std::string& name, const std::string& text) {
    testkit::write_file(root() / "backends" / name, text);
  }
  // The path is quoted by the JSON writer, whose string form also reads as a TOML basic string.
  // The weight becomes the score of the first row.
  std::string fts_manifest(const fs::path& db, int weight) const {
    return "id = \"fts\"\ntype = \"fts\"\nenabled = true\n[paths]\ndb = " +
           json(db.string()).dump() + "\n[scope_weights]\nfts_hit = " + std::to_string(weight) +
           "\n";
  }

  testkit::TempHome home_;
  fs::path db_;
  config::MemoryConfig config_;
};

TEST_F(BackendsPeer, RowsEqualTheProgramsAndScoresFall) {
  // A raw '#' would start the fragment of a URI and cut the path short, so it has to appear as
  // %23.
  EXPECT_NE(fts::immutable_uri(db_).find("data%20dir%20%231/nodes%20%23x.db?immutable=1"),
            std::string::npos);
  for (const char* query : {"alpha", "alpha two", "\u00e9t\u00e9", "gamma", "nothing"}) {
    const std::string expr = fts::match_expr(query);
    // Five rows match "alpha": limits 1 and 3 cut that list, while 10 leaves it whole.
    for (int limit : {1, 3, 10}) {
      EXPECT_EQ(our_rows(db_, expr, limit), program_rows(db_, expr, limit)) << query << limit;
    }
  }
  auto m = BackendManifest::parse(fts_manifest(db_, 3));
  ASSERT_TRUE(m);
  std::vector<std::uint32_t> scores;
  std::vector<std::string> ids;
  for (const auto& h : fts::recall(*m, "alpha", 10)) {
    scores.push_back(h.score);
    ids.push_back(h.id);
    EXPECT_EQ(h.scope, "fts_hit");
  }
  // The first row gets the weight and each later one a point less, stopping at 0: weight 3 over
  // five rows gives 3, 2, 1, 0, 0. The scores are unsigned, so going below 0 would wrap to a huge
  // number.
  EXPECT_EQ(scores, (std::vector<std::uint32_t>{3, 2, 1, 0, 0}));
  std::vector<std::string> want;
  // The ids must also come in the program's rank order, so the falling scores follow the rank.
  for (const auto& row : program_rows(db_, "\"alpha\"", 10)) want.push_back(row["id"]);
  EXPECT_EQ(ids, want);
  m->scope_weights.clear();
  // Without a weight for "fts_hit" the first row starts at 40.
  EXPECT_EQ(fts::recall(*m, "alpha", 2)[0].score, 40u);
}

TEST_F(BackendsPeer, WhatGivesNoHits) {
  const fs::path ints = home_.path() / "ints.db";
  make_db(ints, "(1, 'alpha'), (2, 'alpha again')");
  // The program prints integer ids as JSON numbers, which do not read as rows.
  const json printed = program_rows(ints, "\"alpha\"", 5);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_TRUE(printed[0]["id"].is_number());
  EXPECT_TRUE(fts::run_query(ints, "\"alpha\"", 5).empty());
  // Integer ids, a query of punctuation only, a blank query, a missing file and a directory in
  // place of the database must all end as an empty list.
  struct Case {
    fs::path db;
    const char* query;
  } cases[] = {{ints, "alpha"},
               {db_, "!!! -- ''"},
               {db_, "   "},
               {home_.path() / "missing.db", "alpha"},
               {home_.path(), "alpha"}};
  for (const auto& c : cases) {
    auto m = BackendManifest::parse(fts_manifest(c.db, 40));
    ASSERT_TRUE(m);
    EXPECT_TRUE(fts::recall(*m, c.query, 5).empty()) << c.db << " " << c.query;
  }
  // An unclosed quote is a syntax error in FTS5, which here means no rows.
  EXPECT_TRUE(fts::run_query(db_, "\"unbalanced", 5).empty());
}

TEST_F(BackendsPeer, CommandBackendAndMergedRecall) {
  const fs::path script = home_.path() / "lookup.sh";
  // Prints four lines: one with the argument, an empty one, one ending in a carriage return, and a
  // last one beyond the limit of 3 used below.
  testkit::write_file(script, "#!/bin/sh\nprintf 'first %s\\n\\nthird\\r\\nfourth\\n' \"$1\"\n");
  ::chmod(script.c_str(), 0755);
  // {query} stands twice in one argument to show that both places are filled. The query's spaces
  // stay inside that single argument, so the script sees all of it as $1.
  const std::string cmd = "id = \"cmd\"\ntype = \"command\"\nenabled = true\ncommand = " +
                          json(script.string()).dump() + "\nargs = [\"q={query}!{query}\"]\n";
  auto m = BackendManifest::parse(cmd);
  ASSERT_TRUE(m);
  using Hit = std::pair<std::string, std::string>;
  std::vector<Hit> got;
  for (const auto& h : command::recall(*m, " a b ", 3)) {
    got.emplace_back(h.id, h.body);
    EXPECT_EQ(h.scope, "external");
    EXPECT_EQ(h.score, 40u);
  }
  // The empty line keeps its number, so "third" is cmd-2 and not cmd-1, and it has lost its
  // carriage return.
  EXPECT_EQ(
      got, (std::vector<Hit>{{"cmd-0", "first q= a b ! a b "}, {"cmd-1", ""}, {"cmd-2", "third"}}));
  m->command = "/bin/false";
  EXPECT_TRUE(command::recall(*m, "x", 3).empty());
  m->command = (home_.path() / "no-such-program").string();
  EXPECT_TRUE(command::recall(*m, "x", 3).empty());

  // Notes, the database and the script together.
  fs::create_directories(root() / "notes");
  testkit::write_file(root() / "notes/a.toml",
                      "id = \"p1\"\nscope = \"project\"\ncreated = \"c\"\nbody = \"alpha note\"\n");
  // Nothing in this note contains "alpha", so it must be missing from the merged list.
  testkit::write_file(root() / "notes/b.toml",
                      "id = \"e1\"\nscope = \"explicit_note\"\ncreated = \"c\"\nbody = \"tabs\"\n");
  manifest("fts.toml", fts_manifest(db_, 3));
  manifest("cmd.toml", cmd);
  // Has no enabled line, so it gives no hits until the configuration switches it on further down.
  manifest("off.toml", "id = \"aaa\"\ntype = \"command\"\ncommand = \"/bin/echo\"\n");
  std::vector<std::pair<std::string, std::uint32_t>> merged;
  for (const auto& h : recall(root(), config_, "alpha", 20)) merged.emplace_back(h.id, h.score);
  std::vector<std::uint32_t> scores;
  for (const auto& [id, score] : merged) scores.push_back(score);
  EXPECT_EQ(scores, (std::vector<std::uint32_t>{90, 40, 40, 40, 40, 3, 2, 1, 0, 0}));
  ASSERT_EQ(merged.size(), 10u);
  EXPECT_EQ(merged[0].first, "p1");
  EXPECT_EQ(merged[1].first, "cmd-0");
  EXPECT_EQ(merged[4].first, "cmd-3");
  // The limit applies to the merged list, not to each source.
  EXPECT_EQ(recall(root(), config_, "alpha", 2).size(), 2u);
  // Switched on by the configuration, "aaa" sorts first: its equal-score hits lead.
  config_.backends["aaa"].enabled = true;
  const auto with_echo = recall(root(), config_, "alpha", 20);
  EXPECT_EQ(with_echo[1].id, "aaa-0");
  EXPECT_EQ(with_echo[2].id, "cmd-0");

  std::vector<std::string> health_lines;
  for (const auto& h : health(root(), config_)) {
    health_lines.push_back(h.id + " " + h.type + " " + h.detail + (h.ok ? " up" : " down"));
  }
  // Lines are sorted by id. No manifest for "local" is written in this test, yet it is reported.
  EXPECT_EQ(health_lines, (std::vector<std::string>{
                              "aaa command command: /bin/echo up",
                              "cmd command command: " + script.string() + " up",
                              "fts fts db: " + db_.string() + " up",
                              "local local notes: " + (root() / "notes").string() + " up"}));
}

}  // namespace
}  // namespace vesk::memory::backends
