// Tests of the memory store: notes, recall and ranking, turn capture, compactions, the runtime
// and the backends that need no outside program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"
#include "vesk/memory/backends.h"
#include "vesk/memory/memory_runtime.h"
#include "vesk/memory/store.h"

namespace vesk::memory {
namespace {

namespace fs = std::filesystem;

// Calls the store, the runtime and the backends directly on temporary directories, and compares
// returned values as well as the exact text of written files. on_config switches memory, capture
// and injection on for a given root, and note() goes through Note::write, so the recall and
// runtime tests rest on the writer that the Notes tests check. Each test that touches the disk
// makes its own TempHome, so no files carry over from one to the next.
config::MemoryConfig on_config(const fs::path& root) {
  config::MemoryConfig c;
  c.enabled = c.capture = c.inject = true;
  c.paths.root = root;
  return c;
}

// Makes the directory first, since Note::write does not. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void note(const fs::path& root, std::string id, std::string scope, std::string body) {
  fs::create_directories(paths::notes_dir(root));
  ASSERT_TRUE((Note{std::move(id), std::move(scope), {}, "t-1", std::move(body)}.write(
      paths::notes_dir(root))));
}

TEST(Notes, ReadRules) {
  testkit::TempHome home;
  const fs::path d = home.path();
  const Note empty{};
  // Text that is no valid note reads as a wholly empty Note, not as an error and not as a
  // half-filled one. Body and tags may be missing and unknown keys are ignored, but a missing or
  // non-string required field, a repeated key or broken TOML empties everything.
  struct Case {
    const char* text;
    Note want;
  } cases[] = {
      {"id = \"a\"\nscope = \"project\"\ncreated = \"c\"\n", {"a", "project", {}, "c", ""}},
      {"id = \"a\"\nscope = \"s\"\ntags = [\"x\", \"y\"]\ncreated = \"c\"\nbody = \"b\"\n"
       "extra = 1\n",
       {"a", "s", {"x", "y"}, "c", "b"}},
      {"id = \"a\"\nscope = \"s\"\n", empty},
      {"scope = \"s\"\ncreated = \"c\"\n", empty},
      {"id = 1\nscope = \"s\"\ncreated = \"c\"\n", empty},
      {"id = \"a\"\nid = \"b\"\nscope = \"s\"\ncreated = \"c\"\n", empty},
      {"not [ toml", empty},
  };
  for (const auto& c : cases) {
    testkit::write_file(d / "n.toml", c.text);
    auto n = Note::read(d / "n.toml");
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(*n, c.want) << c.text;
  }
  // The byte 0xff never occurs in UTF-8. Unlike the cases above, a file with wrong encoding, a
  // missing file and a directory are errors.
  testkit::write_file(d / "bad.toml", "id = \"\xff\"");
  EXPECT_FALSE(Note::read(d / "bad.toml"));
  EXPECT_FALSE(Note::read(d / "missing.toml"));
  EXPECT_FALSE(Note::read(d));
}

TEST(Notes, WriteRoundTripsAndReplaces) {
  testkit::TempHome home;
  // Quotes, a line break, a backslash and a run of three quotes all need escaping to come back
  // unchanged.
  const Note n{"note-1", "explicit_note", {"a"}, "t-1", "line \"one\"\nline two\\ \"\"\""};
  ASSERT_TRUE(n.write(home.path()));
  EXPECT_EQ(*Note::read(home.path() / "note-1.toml"), n);
  // Note has no field for the extra key, so the rewrite below loses it.
  testkit::write_file(home.path() / "note-1.toml", *n.to_toml() + "sixth = 6\n");
  ::chmod((home.path() / "note-1.toml").c_str(), 0640);
  Note changed = *Note::read(home.path() / "note-1.toml");
  changed.body = "new";
  ASSERT_TRUE(changed.write(home.path()));
  const std::string text = testkit::read_file(home.path() / "note-1.toml");
  EXPECT_EQ(text,
            "id = \"note-1\"\nscope = \"explicit_note\"\ntags = [\"a\"]\ncreated = \"t-1\"\n"
            "body = \"new\"\n");
  // Replacing the file keeps the mode it had before.
  EXPECT_EQ(fs::status(home.path() / "note-1.toml").permissions() & fs::perms::all,
            fs::perms(0640));
  EXPECT_FALSE(n.write(home.path() / "missing"));
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
}

TEST(Recall, WeightsAndRanking) {
  testkit::TempHome home;
  const fs::path root = home.path() / "mem";
  EXPECT_TRUE(recall::recall(root).empty());
  note(root, "p1", "project", "uses the Zebra parser");
  note(root, "e1", "explicit_note", "prefers tabs");
  note(root, "g1", "global", "ZEBRAS everywhere");
  // Six entries lie in the directory and four become hits. Broken TOML still counts, as an empty
  // note with the default weight 40; the name in the form of a leftover temporary file is skipped
  // by the listing, and the subdirectory fails to read.
  testkit::write_file(paths::notes_dir(root) / "broken.toml", "= nope");
  testkit::write_file(paths::notes_dir(root) / ".p1.toml.tmp.1.0", "id = \"tmp\"");
  fs::create_directories(paths::notes_dir(root) / "subdir");
  const auto all = recall::recall(root);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (MemoryHit{"e1", "prefers tabs", "explicit_note", 100}));
  EXPECT_EQ(all[1].score, 80u);
  EXPECT_EQ(all[2].score, 50u);
  EXPECT_EQ(all[3], (MemoryHit{"", "", "", 40}));

  using Ids = std::vector<std::pair<std::string, std::uint32_t>>;
  // Every matched query word adds 10, repeats included: "zebra ZEBRA" lifts p1 from 80 to 100 and
  // g1 from 50 to 70. Words match as parts of longer ones ("ebr") and also in the scope ("note" in
  // explicit_note). A blank query keeps all hits with their scores; one that matches nothing keeps
  // none.
  struct Case {
    const char* query;
    Ids want;
  } cases[] = {
      {"parser", {{"p1", 90}}},
      {"zebra ZEBRA", {{"p1", 100}, {"g1", 70}}},
      {"note", {{"e1", 110}}},
      {"ebr", {{"p1", 90}, {"g1", 60}}},
      {"   ", {{"e1", 100}, {"p1", 80}, {"g1", 50}, {"", 40}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    Ids got;
    for (const auto& h : recall::rank_for_query(all, c.query)) got.emplace_back(h.id, h.score);
    EXPECT_EQ(got, c.want) << c.query;
  }
  // Equal scores keep their input order.
  std::vector<MemoryHit> tie = {{"b", "x", "s", 40}, {"a", "x", "s", 40}};
  // "b" stays ahead of "a", so a tie is not broken by id.
  EXPECT_EQ(recall::rank_for_query(tie, "x")[0].id, "b");
  EXPECT_EQ(recall::scope_weight("manifest_route"), 90u);
  // Scope names are compared with case, so "Project" gets the default weight.
  EXPECT_EQ(recall::scope_weight("Project"), 40u);
}

TEST(Capture, TurnFilesAreRedactedVerbatimAndNeverReplaced) {
  testkit::TempHome home;
  const fs::path turns = home.path() / "turns";
  EXPECT_FALSE(capture::capture_turn(turns, "s-1", 0, "x"));  // the directory is not created
  fs::create_directories(turns);
  // The last part of the home path on its own must survive; only the full path is replaced.
  const std::string user = home.path().filename().string();
  const std::string text = "User: read " + home.path().string() + "/a.txt for " + user +
                           "\nAssistant: done \\ \"\"\" ok";
  ASSERT_EQ(*capture::capture_turn(turns, "s-1", 0, text), 0u);
  EXPECT_EQ(testkit::read_file(turns / "s-1-0.toml"),
            "session = \"s-1\"\nn = 0\nbody = \"\"\"\nUser: read ~/a.txt for " + user +
                "\nAssistant: done \\ \"\"\" ok\n\"\"\"\n");
  // A second engine on the same session starts at turn 0 again: its turn takes the next free
  // number instead of replacing the first.
  ASSERT_EQ(*capture::capture_turn(turns, "s-1", 0, "second"), 1u);
  // Number 1 went to "second" although that call asked for 0, so this one moves on to 2.
  ASSERT_EQ(*capture::capture_turn(turns, "s-1", 1, "third"), 2u);
  EXPECT_NE(testkit::read_file(turns / "s-1-0.toml").find("~/a.txt"), std::string::npos);
  // The n in the file is the number that was free, not the one asked for.
  EXPECT_EQ(testkit::read_file(turns / "s-1-1.toml"),
            "session = \"s-1\"\nn = 1\nbody = \"\"\"\nsecond\n\"\"\"\n");
  // The iterator also lists names with a leading dot, so a count of three shows that no temporary
  // file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(turns), fs::directory_iterator()), 3);
}

TEST(Compaction, FileAndConsumedNames) {
  testkit::TempHome home;
  const fs::path dir = home.path() / "compactions";
  fs::create_directories(dir);
  EXPECT_EQ(compact::compaction_text(7, "", {}),
            "stamp = 7\nsource_turns = 0\nconsumed = []\nsummary = \"\"\"\n\n\"\"\"\n");
  EXPECT_EQ(compact::compaction_text(8, "C:\\dir \"q\"\x01\tend", {"s-1-0.toml", "s-\"x\".toml"}),
            "stamp = 8\nsource_turns = 2\nconsumed = [\"s-1-0.toml\", \"s-\\\"x\\\".toml\"]\n"
            "summary = \"\"\"\nC:\\\\dir \\\"q\\\"\\u0001\tend\n\"\"\"\n");
  ASSERT_EQ(
      *compact::write_compaction(dir, 8, "C:\\Users\\me \"\"\"", {"s-1-0.toml", "s-1-1.toml"}),
      dir / "8.toml");
  testkit::write_file(dir / "junk.txt", "not toml [[");
  // The number 1 in the list is passed over, but the string beside it still counts; the file that
  // is not TOML is skipped as a whole.
  testkit::write_file(dir / "9.toml", "consumed = [1, \"s-2-0.toml\"]\n");
  EXPECT_EQ(compact::distilled_filenames(dir),
            (std::set<std::string>{"s-1-0.toml", "s-1-1.toml", "s-2-0.toml"}));
  EXPECT_TRUE(compact::distilled_filenames(home.path() / "none").empty());
  // Like the other writers, this one creates no directory.
  EXPECT_FALSE(compact::write_compaction(home.path() / "none", 1, "s", {}));
}

TEST(Runtime, OpenContextRenderRefresh) {
  testkit::TempHome home;
  const fs::path root = home.path() / "mem";
  config::MemoryConfig off = on_config(root);
  off.enabled = false;
  // Memory that is off is a success holding no runtime, so the outer result and the inner optional
  // are checked separately. Nothing may appear on disk either.
  auto none = MemoryRuntime::open(off);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(root));

  // A regular file stands where a parent directory would be needed, so the directories cannot be
  // made.
  testkit::write_file(home.path() / "blocker", "");
  EXPECT_FALSE(MemoryRuntime::open(on_config(home.path() / "blocker" / "mem")));

  // Written before open(), which reads the notes into the cache.
  note(root, "p1", "project", "alpha beta");
  note(root, "e1", "explicit_note", "gamma\nsecond line");
  config::MemoryConfig c = on_config(root);
  c.inject_limit = 1;
  auto rt = MemoryRuntime::open(c);
  ASSERT_TRUE(rt && *rt);
  for (const char* d : {"notes", "turns", "compactions", "backends"}) {
    EXPECT_TRUE(fs::is_directory(root / d)) << d;
  }
  EXPECT_EQ(testkit::read_file(root / "backends" / "local.toml").size(), 43u);
  auto& m = **rt;
  // A blank query leaves the recall order, so with a limit of 1 the explicit note (100) stays and
  // the project note (80) is cut.
  EXPECT_EQ(m.context_for("   ").hits.size(), 1u);
  EXPECT_EQ(m.context_for("  ").hits[0].id, "e1");
  // The limit is still 1, yet p1 appears: e1 does not match and is dropped before the cut.
  EXPECT_EQ(m.context_for("beta").render(), "\n\n<memory>\n- [project:p1] alpha beta\n</memory>\n");
  EXPECT_TRUE(m.context_for("omega").hits.empty());
  m.inject_limit = 5;
  // The second line of a body is neither indented nor marked.
  EXPECT_EQ(m.context_for("").render(),
            "\n\n<memory>\n- [explicit_note:e1] gamma\nsecond line\n- [project:p1] alpha beta\n"
            "</memory>\n");
  EXPECT_EQ(m.context().hits, m.context_for("").hits);
  m.inject_limit = 0;
  EXPECT_TRUE(m.context_for("").hits.empty());

  // The running runtime does not see this note until refresh() reads the directory again.
  note(root, "late", "global", "omega");
  m.inject_limit = 5;
  EXPECT_TRUE(m.context_for("omega").hits.empty());
  m.refresh();
  EXPECT_EQ(m.context_for("omega").hits.size(), 1u);

  m.capture = false;
  m.capture_turn_now("s-9", 0, "User: x\nAssistant: y");
  EXPECT_FALSE(fs::exists(root / "turns" / "s-9-0.toml"));
  // The flag is looked at on each call, so switching it works without opening the runtime anew.
  m.capture = true;
  m.capture_turn_now("s-9", 0, "User: x\nAssistant: y");
  EXPECT_TRUE(fs::exists(root / "turns" / "s-9-0.toml"));
}

TEST(Backends, ManifestsOverridesAndHealth) {
  testkit::TempHome home;
  const fs::path root = home.path() / "mem";
  config::MemoryConfig c = on_config(root);
  // Loading from an empty root writes the default manifest and returns it.
  auto loaded = backends::load(root, c);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(testkit::read_file(root / "backends/local.toml"),
            "id = \"local\"\ntype = \"local\"\nenabled = true\n");
  EXPECT_TRUE(loaded[0].enabled);
  fs::remove(root / "backends/local.toml");
  // The override from the configuration switches the backend off in the loaded list, and the
  // deleted manifest is written again even so.
  c.backends["local"].enabled = false;
  loaded = backends::load(root, c);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].enabled);
  EXPECT_TRUE(fs::exists(root / "backends/local.toml"));

  const fs::path b = root / "backends";
  // Neither file name nor extension decides what is read: "c.txt" and "d" count as manifests too.
  // "g.toml" has no type, "h.toml" repeats a key and "sub" is a directory; these three leave no
  // row below.
  testkit::write_file(b / "a.toml", "id = \"fts\"\ntype = \"fts\"\n");
  testkit::write_file(b / "b.toml", "id = \"fts2\"\ntype = \"fts\"\npaths = { db = \"/no/db\" }\n");
  // Its database path points at the manifest itself: health reports a file that exists as up
  // although it is no database.
  testkit::write_file(b / "c.txt", "id = \"fts3\"\ntype = \"fts\"\n[paths]\ndb = \"" +
                                       (b / "c.txt").string() + "\"\n");
  testkit::write_file(b / "d", "id = \"cmd\"\ntype = \"command\"\n");
  testkit::write_file(b / "e.toml", "id = \"cmd2\"\ntype = \"command\"\ncommand = \"/bin/x\"\n");
  testkit::write_file(b / "f.toml", "id = \"weird\"\ntype = \"vector\"\nenabled = true\n");
  testkit::write_file(b / "g.toml", "id = \"bad\"\n");
  testkit::write_file(b / "h.toml", "id = \"dup\"\nid = \"dup\"\ntype = \"local\"\n");
  fs::create_directories(b / "sub");
  fs::create_directories(root / "notes");
  using Row = std::tuple<std::string, std::string, std::string, bool>;
  std::vector<Row> got;
  for (const auto& h : backends::health(root, c)) got.emplace_back(h.id, h.type, h.detail, h.ok);
  const std::string notes = (root / "notes").string();
  // Rows come sorted by id, and switched-off backends are listed as well; "local" is off here and
  // still up.
  EXPECT_EQ(got, (std::vector<Row>{
                     {"cmd", "command", "missing command", false},
                     {"cmd2", "command", "command: /bin/x", true},
                     {"fts", "fts", "missing paths.db", false},
                     {"fts2", "fts", "missing /no/db", false},
                     {"fts3", "fts", "db: " + (b / "c.txt").string(), true},
                     {"local", "local", "notes: " + notes, true},
                     {"weird", "vector", "unsupported backend type", false},
                 }));
  fs::remove_all(root / "notes");
  // Health looks at the disk anew on each call, so the removed directory shows at once.
  EXPECT_EQ(backends::health_of(root, loaded[0]).detail, "missing " + notes);
  // An unknown type yields nothing even when enabled.
  EXPECT_TRUE(backends::recall(root, c, "anything", 5).empty());
}

TEST(Backends, MatchExpressionAndUri) {
  // Words are split at white space, stripped of punctuation and put in quotes: "it's" becomes
  // "its" and "a-b" becomes "ab". The quotes make OR a plain word and not an FTS5 operator.
  // Letters and digits outside ASCII stay, and a query of punctuation only gives an empty
  // expression.
  struct Case {
    const char* query;
    const char* expr;
  } cases[] = {
      {"hello world", "\"hello\" \"world\""},
      {"  it's  a-b \"x\" OR* ", "\"its\" \"ab\" \"x\" \"OR\""},
      {"!!! ??? --", ""},
      {"caf\u00e9 \u0663\u00bd \u65e5\u672c", "\"caf\u00e9\" \"\u0663\u00bd\" \"\u65e5\u672c\""}};
  for (const auto& c : cases) EXPECT_EQ(backends::fts::match_expr(c.query), c.expr) << c.query;
  // Slashes stay, while a space, '#', '%' and '?' are escaped; a raw '?' would begin the
  // parameters too early.
  EXPECT_EQ(backends::fts::immutable_uri("/a b/#x%y?z.db"),
            "file:/a%20b/%23x%25y%3fz.db?immutable=1");
}

}  // namespace
}  // namespace vesk::memory
