// Tests of session files on disk: the file form, loading, listings, title search and the
// lifecycle operations, on a temporary HOME.
#include "vesk/session/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "testkit/temp_home.h"
#include "vesk/session/session_file.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using provider::ApiMessage;
using provider::ContentBlock;

// Each test gets its own temporary home, and the library functions that take an id find their
// folders under it. The paths are spelled out here rather than taken from sessions_dir(), so a
// change of location makes the tests fail.
class Storage : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.path() / ".vesk" / "sessions"; }
  fs::path archived() const { return dir() / "archived"; }

  // A session file whose modification time is `age` seconds in the past.
  void put(const fs::path& path, const std::string& text, int age = 0) {
    // The time is set after the write, because writing would reset it.
    testkit::write_file(path, text);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  // The smallest file that loads. `extra` is appended after the last key, so it can hold further
  // top-level keys such as a title or a tag.
  static std::string toml(const std::string& id, const std::string& extra = "") {
    return "schema_version = 1\nid = \"" + id + "\"\nworkdir = \"/w\"\nmessages = []\n" + extra;
  }

  testkit::TempHome home_;
};

// Sets the optional header fields and one of each block type. `archived` stays false so that the
// caller can check that its key is left out.
Session rich_session() {
  Session s("s-100", "/work/dir");
  s.set_title("rich");
  s.tag = "t";
  s.branch = "main";
  s.provider = "anthropic";
  s.model = "m";
  s.checkpoint_ref = "ck";
  s.compaction_summary_path = "/tmp/sum.md";
  s.messages_mut().push_back(ApiMessage::user_text("hello \"there\"\n"));
  ApiMessage img;
  img.role = "user";
  img.content.emplace_back(ContentBlock::Text{"see"});
  img.content.emplace_back(ContentBlock::Image{{"base64", "image/png", "QUJD"}});
  s.messages_mut().push_back(img);
  ApiMessage a;
  a.role = "assistant";
  a.content.emplace_back(ContentBlock::Thinking{"pondering", "sig=="});
  a.content.emplace_back(ContentBlock::Text{"calling"});
  // The nulls and the integer 2^64 - 1 have no TOML form, so an equal load proves more than a
  // round trip of plain tables.
  a.content.emplace_back(ContentBlock::ToolUse{
      "tu1", "edit",
      nlohmann::json::parse(R"({"path":"a b.txt","opts":{"deep":{"x":null,"n":1.5}},)"
                            R"("list":[1,null,{"k":"v"}],"big":18446744073709551615,"neg":-3})")});
  a.content.emplace_back(ContentBlock::ToolUse{"tu2", "ls", nlohmann::json::object()});
  s.messages_mut().push_back(a);
  ApiMessage r;
  r.role = "user";
  r.content.emplace_back(ContentBlock::ToolResult{"tu1", "failed", true});
  r.content.emplace_back(ContentBlock::ToolResult{"tu2", "ok", std::nullopt});
  s.messages_mut().push_back(r);
  return s;
}

TEST_F(Storage, SavedSessionLoadsEqual) {
  const Session s = rich_session();
  ASSERT_TRUE(save_to_dir(s, dir()));
  auto back = load_from_file(dir() / "s-100.toml");
  ASSERT_TRUE(back);
  // Compares the file forms, which brings all the stored fields into one equality check.
  EXPECT_EQ(SessionFile::from_session(*back), SessionFile::from_session(s));
  const std::string text = testkit::read_file(dir() / "s-100.toml");
  // Header keys come first: in TOML, a plain key written after [[messages]] would belong to that
  // message.
  EXPECT_EQ(text.rfind("schema_version = 1\nid = \"s-100\"\nworkdir = \"/work/dir\"\n", 0), 0u);
  EXPECT_NE(text.find("[[messages]]\nrole = \"user\"\n\n[[messages.content]]\ntype = \"text\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("type = \"tool_result\"\ntool_use_id = \"tu1\"\ncontent = \"failed\"\n"
                      "is_error = true\n"),
            std::string::npos);
  // The last block shows that an unset is_error writes no key, where the block before it has
  // is_error = true.
  EXPECT_TRUE(text.ends_with("type = \"tool_result\"\ntool_use_id = \"tu2\"\ncontent = \"ok\"\n"));
  EXPECT_EQ(text.find("archived"), std::string::npos);
}

TEST_F(Storage, FileKeysAndReaderRules) {
  Session bare("s-1", "/w");
  auto text = to_toml(SessionFile::from_session(bare));
  ASSERT_TRUE(text);
  // An empty conversation is written as an empty array; case c.toml below shows that leaving the
  // key out makes a file unreadable.
  EXPECT_EQ(*text, "schema_version = 1\nid = \"s-1\"\nworkdir = \"/w\"\nmessages = []\n");
  bare.archived = true;
  EXPECT_NE(to_toml(SessionFile::from_session(bare))->find("archived = true\n"), std::string::npos);

  // The schema number is not checked (7 loads) and unknown keys are ignored, but TOML values are
  // strict: title = 5 rejects f.toml, while the same title in h.json is merely dropped. g.toml
  // fails because TOML forbids a repeated key, e.TOML because of its upper-case extension, i.json
  // because the id is not a string, and k.toml because its block type is unknown.
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"a.toml", toml("s-a"), true},
      {"b.toml", "schema_version = 7\nid = \"s-b\"\nworkdir = \"/w\"\nmessages = []\n", true},
      {"c.toml", "schema_version = 1\nid = \"s-c\"\nworkdir = \"/w\"\n", false},
      {"d.toml", toml("s-d", "unknown = 3\n"), true},
      {"e.TOML", toml("s-e"), false},
      {"f.toml", toml("s-f", "title = 5\n"), false},
      {"g.toml", toml("s-g", "id = \"again\"\n"), false},
      {"h.json", R"({"id":"s-h","workdir":"/w","messages":[],"title":5})", true},
      {"i.json", R"({"id":5,"workdir":"/w","messages":[]})", false},
      {"j.yaml", "id: s-j\nworkdir: /w\nmessages: []\narchived: yes-ish\n", true},
      {"k.toml",
       "schema_version = 1\nid = \"s-k\"\nworkdir = \"/w\"\n"
       "[[messages]]\nrole = \"user\"\n[[messages.content]]\ntype = \"x\"\n",
       false},
  };
  for (const auto& c : cases) {
    const fs::path p = home_.path() / c.name;
    testkit::write_file(p, c.text);
    auto s = load_from_file(p);
    EXPECT_EQ(s.has_value(), c.loads) << c.name;
    // Files that were meant to fail have no session to look into.
    if (!s) continue;
    // A title of the wrong type reads as absent; an absent or non-boolean `archived` as false.
    if (std::string(c.name) == "h.json") {
      EXPECT_EQ(s->title(), std::nullopt);
    }
    EXPECT_FALSE(s->archived) << c.name;
  }
}

TEST_F(Storage, ExactToolInputSurvivesWhatTomlCannotHold) {
  // A null or an integer past the signed range used to make every later save fail.
  for (const char* input : {R"({"a":null})", R"({"n":18446744073709551615})", "null", R"([1,null])",
                            R"({"a":{"b":[null]}})"}) {
    Session s("s-2", "/w");
    // The inputs put a null at the top, in an object, in an array and two levels down, plus one
    // integer beyond the signed range. Each round overwrites the same s-2.toml.
    s.push_assistant("", std::vector<ToolCallRecord>{{"t", "x", nlohmann::json::parse(input)}});
    ASSERT_TRUE(save_to_dir(s, dir())) << input;
    auto back = load_from_file(dir() / "s-2.toml");
    ASSERT_TRUE(back) << input;
    EXPECT_EQ(back->messages()[0].content[0].get_if<ContentBlock::ToolUse>()->input,
              nlohmann::json::parse(input));
  }
  // Older files without the exact form load as before.
  testkit::write_file(dir() / "s-3.toml",
                      "schema_version = 1\nid = \"s-3\"\nworkdir = \"/w\"\n"
                      "\n[[messages]]\nrole = \"assistant\"\n"
                      "[[messages.content]]\ntype = \"tool_use\"\nid = \"t\"\n"
                      "name = \"x\"\n[messages.content.input]\nq = 1\n");
  auto old = load_from_file(dir() / "s-3.toml");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->messages()[0].content[0].get_if<ContentBlock::ToolUse>()->input,
            nlohmann::json({{"q", 1}}));
}

TEST_F(Storage, WriterErrorIsInvalidDataAndWritesNothing) {
  Session s("s-4", "/w");
  ASSERT_TRUE(save_to_dir(s, dir()));
  const std::string before = testkit::read_file(dir() / "s-4.toml");
  // The byte 0xff can occur nowhere in UTF-8. It follows "bad ", four bytes, hence "at byte 4"
  // below. The space after it also ends the hex escape, which would otherwise take in the letter
  // b.
  s.push_user("bad \xff byte");
  auto r = save_to_dir(s, dir());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().invalid_data);
  EXPECT_EQ(r.error().text(), "invalid UTF-8 in string at byte 4");
  // The text is built before the file is touched, so a refused save leaves the earlier bytes in
  // place.
  EXPECT_EQ(testkit::read_file(dir() / "s-4.toml"), before);
}

TEST_F(Storage, LegacyFilesLoadAndTomlWins) {
  const fs::path data = testkit::source_dir() / "vesk/session/testdata";
  fs::create_directories(dir());
  fs::copy_file(data / "s-5.yaml", dir() / "s-5.yaml");
  fs::copy_file(data / "s-6.json", dir() / "s-6.json");
  auto yaml = load_from_file(dir() / "s-5.yaml");
  auto json = load_from_file(dir() / "s-6.json");
  ASSERT_TRUE(yaml);
  ASSERT_TRUE(json);
  EXPECT_EQ(yaml->title(), "from yaml");
  EXPECT_EQ(yaml->messages().size(), 2u);
  EXPECT_TRUE(yaml->archived);
  EXPECT_EQ(json->tag, "legacy");
  EXPECT_EQ(json->messages()[1].content[0].get_if<ContentBlock::ToolUse>()->input["path"], "x");
  // No .toml file exists for s-6 yet, so the .json path is found. For s-9 nothing exists, and the
  // .toml path is where a new file would go.
  EXPECT_EQ(session_path(dir(), "s-6"), dir() / "s-6.json");
  EXPECT_EQ(session_path(dir(), "s-9"), dir() / "s-9.toml");
  // A .toml file now stands beside s-6.json and takes over, both in the lookup and in what loads.
  put(dir() / "s-6.toml", toml("s-6", "title = \"from toml\"\n"));
  EXPECT_EQ(session_path(dir(), "s-6"), dir() / "s-6.toml");
  EXPECT_EQ(load_from_file(*resolve_session_path("s-6"))->title(), "from toml");
}

TEST_F(Storage, ListingsAndFilters) {
  for (const char* id : {"s-9", "s-10"}) put(dir() / (std::string(id) + ".toml"), toml(id));
  put(dir() / "notes.txt", "x");
  put(dir() / "s-3.TOML", toml("s-3"));
  std::vector<std::string> ids;
  for (const auto& [id, path] : list_sessions(dir())) ids.push_back(id);
  // Byte order puts "s-9" before "s-10"; notes.txt and the upper-case .TOML file are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"s-9", "s-10"}));
  EXPECT_TRUE(list_sessions(home_.path() / "missing").empty());

  fs::remove_all(dir());
  put(dir() / "s-1.toml", toml("s-1", "tag = \"work\"\n"), 30);
  // The stored flag says archived but the file lies in the sessions directory, so it is listed
  // without include_archived and its row reports false.
  put(dir() / "s-2.toml", toml("s-2", "tag = \"Work\"\narchived = true\n"), 20);
  put(dir() / "s-3.toml",
      "schema_version = 1\nid = \"s-3\"\nworkdir = \"/home/HELLO\"\n"
      "messages = []\ntitle = \"\u00c9T\u00c9\"\n",
      10);
  // The newest file of all, yet it does not parse and appears in no result.
  put(dir() / "s-4.toml", "not toml [", 0);
  put(archived() / "s-0.toml", toml("s-0", "tag = \"work\"\narchived = true\n"), 5);
  // The filter fields are query, tag and include_archived, in that order. With ages of 30, 20, 10
  // and 5 seconds, newest first is s-0, s-3, s-2, s-1. The tag "work" skips s-2, tagged "Work",
  // while the query "WORK" finds both spellings. "hello" is found in the workdir of s-3, and "été"
  // matches "ÉTÉ", so a query folds case beyond ASCII.
  struct Case {
    SessionFilter filter;
    std::vector<std::string> ids;
  } cases[] = {
      {{}, {"s-3", "s-2", "s-1"}},
      {{std::nullopt, std::nullopt, true}, {"s-0", "s-3", "s-2", "s-1"}},
      {{std::nullopt, "work", true}, {"s-0", "s-1"}},
      {{"hello", std::nullopt, false}, {"s-3"}},
      {{"HELLO", std::nullopt, false}, {"s-3"}},
      {{"\u00e9t\u00e9", std::nullopt, false}, {"s-3"}},
      {{"S-2", std::nullopt, false}, {"s-2"}},
      {{"WORK", std::nullopt, false}, {"s-2", "s-1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& row : list_sessions_filtered(c.filter)) {
      got.push_back(row.id);
      // s-0 is the one file in the archive folder.
      EXPECT_EQ(row.archived, row.id == "s-0") << row.id;
    }
    EXPECT_EQ(got, c.ids) << c.filter.query.value_or("") << "/" << c.filter.tag.value_or("");
  }
}

TEST_F(Storage, ResolveByTitle) {
  put(dir() / "s-1.toml", toml("s-1", "title = \"fix bug\"\n"), 50);
  put(dir() / "s-2.toml", toml("s-2", "title = \"Fix bug in parser\"\n"), 10);
  put(dir() / "s-3.toml", toml("s-3"), 0);
  put(archived() / "s-4.toml", toml("s-4", "title = \"archived one\"\n"), 0);
  // The first query trims and lowers to "fix bug", the whole title of s-1, which wins although s-2
  // also contains it and is 40 seconds newer. Blank text finds nothing, and s-3, which has no
  // title, matches nothing.
  struct Case {
    const char* query;
    std::optional<fs::path> path;
  } cases[] = {
      {"  Fix Bug ", dir() / "s-1.toml"},
      {"parser", dir() / "s-2.toml"},
      {"ARCHIVED", archived() / "s-4.toml"},
      {"   ", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_by_title(c.query), c.path) << c.query;
}

// The steps build on each other: s-6 is tagged, renamed, archived and then forked, and later
// checks rely on what earlier steps left on disk. A new step belongs after those whose files it
// needs.
TEST_F(Storage, Lifecycle) {
  const fs::path data = testkit::source_dir() / "vesk/session/testdata";
  fs::create_directories(dir());
  fs::copy_file(data / "s-6.json", dir() / "s-6.json");
  // Tag and rename of a legacy file write a TOML file beside it, found first from then on.
  ASSERT_TRUE(tag_session("s-6", "new-tag"));
  EXPECT_TRUE(fs::exists(dir() / "s-6.json"));
  EXPECT_EQ(load_from_file(*resolve_session_path("s-6"))->tag, "new-tag");
  ASSERT_TRUE(rename_session("s-6", "  Raw title  "));
  // A rename keeps the spaces, unlike a title taken from a prompt.
  EXPECT_EQ(load_from_file(dir() / "s-6.toml")->title(), "  Raw title  ");
  ASSERT_TRUE(tag_session("s-6", std::nullopt));
  EXPECT_EQ(load_from_file(dir() / "s-6.toml")->tag, std::nullopt);

  // All four calls run while the array is being filled, before the loop looks at any result.
  struct Failure {
    Result<void> got;
    std::string message;
  } failures[] = {
      {tag_session("s-404", "x"), "session not found: s-404"},
      {rename_session("s-404", "x"), "session not found: s-404"},
      {delete_session("s-404"), "session not found: s-404"},
      {archive_session("s-404"), "session not found: s-404"},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.got);
    EXPECT_EQ(f.got.error().display(), f.message);
  }
  put(dir() / "s-7.toml", "garbage =");
  // The file is found but does not load, which gives a different message from an unknown id.
  auto bad = tag_session("s-7", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "cannot load session: s-7");

  // Archive of an unparsable file moves it as it is.
  ASSERT_TRUE(archive_session("s-7"));
  EXPECT_FALSE(fs::exists(dir() / "s-7.toml"));
  EXPECT_EQ(testkit::read_file(archived() / "s-7.toml"), "garbage =");
  // Archiving looks in the sessions directory alone, and the file has already left it.
  auto again = archive_session("s-7");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "session not found: s-7");

  // Archive of a loadable session: written with `archived` set, the source in the trash.
  fs::remove(dir() / "s-6.json");
  ASSERT_TRUE(archive_session("s-6"));
  EXPECT_FALSE(fs::exists(dir() / "s-6.toml"));
  EXPECT_TRUE(load_from_file(archived() / "s-6.toml")->archived);
  EXPECT_EQ(resolve_session_path("s-6"), archived() / "s-6.toml");

  // Fork of an archived session lands in the sessions directory.
  auto fork = fork_session("s-6");
  ASSERT_TRUE(fork);
  EXPECT_NE(fork->id(), "s-6");
  EXPECT_EQ(fork->forked_from, "s-6");
  // The source was archived, but the flag is not copied to the fork.
  EXPECT_FALSE(fork->archived);
  auto stored = load_from_file(dir() / (fork->id() + ".toml"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->forked_from, "s-6");
  EXPECT_EQ(stored->title(), "  Raw title  ");
  EXPECT_EQ(stored->messages().size(), 2u);

  // Delete moves the one resolved file to the trash and leaves the other extensions.
  put(dir() / "s-8.toml", toml("s-8"));
  put(dir() / "s-8.json", R"({"id":"s-8","workdir":"/w","messages":[]})");
  ASSERT_TRUE(delete_session("s-8"));
  EXPECT_FALSE(fs::exists(dir() / "s-8.toml"));
  EXPECT_TRUE(fs::exists(dir() / "s-8.json"));
  bool trashed = false;
  for (const auto& e : fs::directory_iterator(home_.path() / ".Trash")) {
    // The name in the trash is the old name followed by a dot and a suffix, so only the start is
    // compared.
    trashed = trashed || e.path().filename().string().rfind("s-8.toml.", 0) == 0;
  }
  EXPECT_TRUE(trashed);
}

// A session of about `mb` MiB of text.
Session large_session(const std::string& id, int mb, char fill) {
  Session s(id, "/w");
  for (int i = 0; i < mb; ++i) {
    // 1 << 20 is 1,048,576 bytes, so each message adds one MiB of text. Going through messages_mut
    // avoids the title and the prompt log.
    s.messages_mut().push_back(ApiMessage::user_text(std::string(1 << 20, fill)));
  }
  return s;
}

TEST_F(Storage, KilledOrFullDiskSaveLeavesTheEarlierFile) {
  const Session earlier = large_session("s-50", 1, 'a');
  ASSERT_TRUE(save_to_dir(earlier, dir()));
  const std::string before = testkit::read_file(dir() / "s-50.toml");

  // The same id as the earlier session, so both saves aim at s-50.toml. The 32 MiB make the write
  // long enough for the loop below to see the temporary file before the save finishes.
  const Session later = large_session("s-50", 32, 'b');
  // A writer killed mid-save: it is stopped the moment its temporary file appears.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors or exit handlers; the temporary home
  // and the test runner's state belong to the parent.
  if (child == 0) {
    (void)save_to_dir(later, dir());
    ::_exit(0);
  }
  bool seen = false;
  // Bounds the wait, so the test fails rather than hangs if the temporary file is never seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(dir())) {
      // The temporary file lies in the same folder, with a leading dot and ".tmp." after the
      // target's name.
      if (e.path().filename().string().rfind(".s-50.toml.tmp.", 0) == 0) seen = true;
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  // Proves that the child died from the signal. Had the save finished first, the child would have
  // exited normally and the test would have shown nothing.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(testkit::read_file(dir() / "s-50.toml"), before);
  EXPECT_TRUE(load_from_file(dir() / "s-50.toml"));
  const auto listed = list_sessions(dir());
  // The killed writer had no chance to remove its temporary file, so this also checks that the
  // listing skips such leftovers.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "s-50");
  EXPECT_EQ(list_sessions_filtered({}).size(), 1u);

  // A full disk: the file-size limit makes the write fail part way.
  const pid_t limited = ::fork();
  ASSERT_GE(limited, 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that save_to_dir can return.
  if (limited == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 1 MiB, set in the child alone, far below the 32 MiB to be written.
    rlimit lim{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = save_to_dir(later, dir());
    ::_exit(!r && r.error().code == std::errc::file_too_large ? 0 : 1);
  }
  ::waitpid(limited, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 0 only if the save failed with file_too_large; success or another error
  // gives 1.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed write reached just the temporary file, so the earlier session is still there byte
  // for byte.
  EXPECT_EQ(testkit::read_file(dir() / "s-50.toml"), before);
  EXPECT_TRUE(load_from_file(dir() / "s-50.toml"));
}

}  // namespace
}  // namespace vesk::session
