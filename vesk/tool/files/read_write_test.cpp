// read and write: numbering and slices, refusals of what cannot be read, and the read-state
// gates in front of a write.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "vesk/tool/files/files_test_util.h"

namespace vesk::tool::files {
namespace {
using nlohmann::json;

// Tests the read and write tools, first through the rendering helpers on plain strings and then
// through whole calls on files in the fixture's directory. ReadTool and WriteTool are both the
// same fixture, named twice so that results are grouped by tool. The write tests build on the
// read-state: a read or an earlier write opens the gate for an existing file, a later modification
// time closes it, and each engine has its own memory. Refusals are checked together with what they
// must leave untouched.
TEST(ReadRender, NumberingAndSlices) {
  std::string three = "a\nb\nc\n";
  // Bounds outside the text are clamped, so 0 to 9 on three lines gives all three. An end of 0, or
  // one before the start, gives empty output and no error. The final newline adds no fourth line,
  // and a carriage return before a newline is dropped.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> start, end;
    std::string want;
  } cases[] = {
      {three, {}, {}, "     1\ta\n     2\tb\n     3\tc"},
      {three, 2, {}, "     2\tb\n     3\tc"},
      {three, {}, 2, "     1\ta\n     2\tb"},
      {three, 0, 9, "     1\ta\n     2\tb\n     3\tc"},
      {three, {}, 0, ""},
      {three, 3, 2, ""},
      {"x\r\ny\r\n", {}, {}, "     1\tx\n     2\ty"},
      {"", {}, {}, ""},
      {"a\n\nb", 1, 2, "     1\ta"},
  };
  for (const auto& c : cases) {
    auto r = rendered_slice(c.text, c.start, c.end);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(rendered_slice(three, 4, {}).error(), "start_line 4 > file length 3");
  EXPECT_EQ(rendered_slice("", 1, {}).error(), "start_line 1 > file length 0");
  // Numbers are padded to six columns, and a seven-digit one widens the column instead of being
  // cut.
  EXPECT_EQ(number_lines("z", 1000000), "1000000\tz");
}

TEST(ReadRender, SizesAndEditMatching) {
  EXPECT_EQ(format_size(1023), "1023B");
  EXPECT_EQ(format_size(1024), "1.0KB");
  // The unit is chosen before rounding: 1048575 is one byte short of 1 MB, so it stays in KB and
  // 1023.999 rounds up to 1024.0.
  EXPECT_EQ(format_size(1048575), "1024.0KB");
  EXPECT_EQ(format_size(1048576), "1.0MB");
  // Matches do not overlap, in line with how multi_edit replaces them.
  EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
  // An empty pattern matches before each character and at the end, so 5 characters give 6.
  EXPECT_EQ(count_occurrences("abcde", ""), 6u);
  // Counted in characters, not bytes: two letters of two bytes each give 3, where bytes would give
  // 5.
  EXPECT_EQ(count_occurrences("\u00e9\u00e9", ""), 3u);
}

using ReadTool = FilesTest;

TEST_F(ReadTool, ReadsAndRemembers) {
  put("a.txt", "one\ntwo\n");
  auto out = call(read, {{"file_path", "a.txt"}, {"start_line", 2}});
  EXPECT_EQ(out, ToolOutput::ok("     2\ttwo"));
  EXPECT_EQ(state::active_file(), cwd / "a.txt");
  EXPECT_TRUE(state::is_tracked(cwd / "a.txt"));
  // A failed read changes neither.
  EXPECT_TRUE(call(read, {{"path", "a.txt"}, {"start_line", 9}}).is_error);
  EXPECT_TRUE(call(read, {{"path", "missing.txt"}}).is_error);
  // Still the file from the first call, although two failed reads came after it.
  EXPECT_EQ(state::active_file(), cwd / "a.txt");
  // An active file exists at this point, yet read does not fall back to it as path-less edits do.
  auto missing = call(read, json::object());
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.content.starts_with("tool error [input]: missing 'path'")) << missing.content;
}

TEST_F(ReadTool, RefusesDevicesFifosAndBadText) {
  EXPECT_EQ(read->validate_input({{"path", "/dev/tty"}}),
            ValidationResult::fail("refusing device file", 1));
  // Validation matches exact spellings only, so these two pass it; the calls below show that
  // reading has its own check of the file type.
  EXPECT_FALSE(read->validate_input({{"path", "/dev/./tty"}}).failed);
  EXPECT_FALSE(read->validate_input({{"path", "/dev/tty/"}}).failed);
  // Neither a FIFO without a writer nor an endless device may hang or exhaust memory.
  ASSERT_EQ(::mkfifo((cwd / "pipe").c_str(), 0600), 0);
  auto fifo = call(read, {{"path", "pipe"}});
  EXPECT_TRUE(fifo.is_error);
  EXPECT_NE(fifo.content.find("not a regular file"), std::string::npos) << fifo.content;
  EXPECT_TRUE(call(read, {{"path", "/dev/./zero"}}).is_error);
  // The byte 0xff cannot occur in UTF-8. The explicit length 2 states how many bytes the file
  // gets.
  put("bin", std::string("a\xff", 2));
  EXPECT_EQ(call(read, {{"path", "bin"}}).content,
            "cannot read '" + (cwd / "bin").string() + "': stream did not contain valid UTF-8");
  auto dir = call(read, {{"path", "."}});
  EXPECT_EQ(dir.content, "cannot read '" + cwd.string() + "': Is a directory (os error 21)");
}

// read is offered as safe to run concurrently: the shared read-state and ignore matcher hold.
TEST_F(ReadTool, ConcurrentReads) {
  put(".veskignore", "hidden.txt\n");
  for (int i = 0; i < 8; ++i) put("f" + std::to_string(i), "line " + std::to_string(i) + "\n");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // The engine id is thread-local and starts at 0 in a new thread. Each worker therefore adopts
  // the test's engine; otherwise its reads could be recorded under another one and the tracking
  // check at the end would miss them.
  std::uint64_t engine = state::current_engine();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      state::EngineScope scope(engine);
      for (int k = 0; k < 40; ++k) {
        auto out = read->call({{"path", "f" + std::to_string(i)}}, cwd, {});
        if (out.is_error || out.content != "     1\tline " + std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Workers only count failures; the verdict is given after the join, when all of them have
  // finished.
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(state::is_tracked(cwd / ("f" + std::to_string(i))));
}

TEST_F(ReadTool, RefusesWhatTheIgnoreRulesExclude) {
  put(".veskignore", "secret.txt\n");
  put("secret.txt", "x");
  EXPECT_EQ(call(read, {{"path", "secret.txt"}}), ToolOutput::err("path excluded by .veskignore"));
}

using WriteTool = FilesTest;

TEST_F(WriteTool, CreatesWithPreview) {
  auto out = call(write, {{"path", "new/dir/f.txt"}, {"content", "a\nb"}});
  EXPECT_EQ(out, ToolOutput::ok("Create(new/dir/f.txt)\n--- /dev/null\n+++ b/new/dir/f.txt\n"
                                "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"));
  EXPECT_EQ(get("new/dir/f.txt"), "a\nb");
  EXPECT_EQ(state::active_file(), cwd / "new/dir/f.txt");
  // An empty new file has no lines to show, so the report ends after its heading.
  EXPECT_EQ(call(write, {{"path", "empty"}, {"content", ""}}), ToolOutput::ok("Create(empty)\n"));
  // Written once, remembered: a second write needs no read.
  EXPECT_FALSE(call(write, {{"path", "empty"}, {"content", "x"}}).is_error);
  auto missing = call(write, {{"path", "x"}});
  EXPECT_EQ(missing.content, "tool error [input]: missing field 'content'");
}

TEST_F(WriteTool, ExistenceAndStalenessGates) {
  put("old.txt", "before\n");
  const std::string refusal =
      "file 'old.txt' already exists. Read it first, or set overwrite=true to replace it.";
  EXPECT_EQ(call(write, {{"path", "old.txt"}, {"content", "x"}}), ToolOutput::err(refusal));
  // The string "true" is not a boolean and does not count as consent to overwrite.
  EXPECT_EQ(call(write, {{"path", "old.txt"}, {"content", "x"}, {"overwrite", "true"}}),
            ToolOutput::err(refusal));
  EXPECT_EQ(get("old.txt"), "before\n");
  auto forced = call(write, {{"path", "old.txt"}, {"content", "x"}, {"overwrite", true}});
  ASSERT_FALSE(forced.is_error) << forced.content;
  // Replacing an existing file leaves a backup, and the report names it.
  EXPECT_NE(forced.content.find(" (backup: "), std::string::npos);
  EXPECT_EQ(backups(), 1u);

  put("seen.txt", "v1\n");
  ASSERT_FALSE(call(read, {{"path", "seen.txt"}}).is_error);
  // Moves the time on disk past the one the read remembered, as an outside change would.
  touch_by("seen.txt", 5000);
  // overwrite=true lifts the existence gate but not the staleness gate.
  auto stale = call(write, {{"path", "seen.txt"}, {"content", "v2"}, {"overwrite", true}});
  EXPECT_TRUE(stale.is_error);
  EXPECT_TRUE(stale.content.starts_with("file changed on disk after it was last read (mtime "));
  EXPECT_TRUE(
      stale.content.ends_with("): re-read '" + (cwd / "seen.txt").string() + "' before editing"));
  // Reading again stores the new time, so the next write passes even without overwrite.
  ASSERT_FALSE(call(read, {{"path", "seen.txt"}}).is_error);
  EXPECT_FALSE(call(write, {{"path", "seen.txt"}, {"content", "v2"}}).is_error);
  // Set back to the remembered time: not stale.
  touch_by("seen.txt", 3000);
  touch_by("seen.txt", -3000);
  EXPECT_FALSE(call(write, {{"path", "seen.txt"}, {"content", "v3"}}).is_error);
}

TEST_F(WriteTool, DirectoryIsNeverReplaced) {
  put("d/inside.txt", "keep");
  EXPECT_TRUE(
      call(write, {{"path", "d"}, {"content", "x"}}).content.starts_with("file 'd' already"));
  // Consent to overwrite covers files, not directories: the content inside survives, and the
  // failed write does not make the directory active.
  auto forced = call(write, {{"path", "d"}, {"content", "x"}, {"overwrite", true}});
  EXPECT_TRUE(forced.is_error) << forced.content;
  EXPECT_EQ(get("d/inside.txt"), "keep");
  EXPECT_NE(state::active_file(), cwd / "d");
}

TEST_F(WriteTool, OverwritingWhatIsNotARegularFileFailsAtOnce) {
  ASSERT_EQ(::mkfifo((cwd / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(cwd / "pipe", cwd / "to-pipe");
  // Covers a FIFO, a link that leads to it and a device, which must all get the same refusal.
  for (const char* path : {"pipe", "to-pipe", "/dev/null"}) {
    // Run apart, so that a call that blocks on the FIFO fails the test instead of hanging it.
    auto pending = std::async(std::launch::async, [&] {
      return call(write, {{"path", path}, {"content", "x"}, {"overwrite", true}});
    });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Opening the write end releases a reader stuck in open(), so that pending.get() below can
      // return. With O_NONBLOCK this open fails at once if nobody is reading, hence the check on
      // the descriptor.
      const int unblock = ::open((cwd / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
      ADD_FAILURE() << path << ": the write waited on the FIFO";
    }
    const ToolOutput out = pending.get();
    EXPECT_EQ(out, ToolOutput::err("backup failed for '" + std::string(path) +
                                   "': not a regular file (a device, FIFO or socket is never "
                                   "backed up or replaced)"));
  }
  // The refused writes must leave the FIFO a FIFO and the link a link, with no backup made.
  EXPECT_EQ(std::filesystem::symlink_status(cwd / "pipe").type(), std::filesystem::file_type::fifo);
  EXPECT_TRUE(std::filesystem::is_symlink(cwd / "to-pipe"));
  EXPECT_EQ(backups(), 0u);
  EXPECT_NE(state::active_file(), cwd / "pipe");
}

TEST_F(WriteTool, ReadStateIsKeptPerEngine) {
  put("shared.txt", "x\n");
  {
    // The id only has to differ from the test's own engine. The scope closes before the write
    // below, which brings the previous engine back.
    state::EngineScope other(0xE1);
    ASSERT_FALSE(call(read, {{"path", "shared.txt"}}).is_error);
  }
  // Another engine's read neither unlocks this engine's overwrite gate nor becomes its active
  // file.
  EXPECT_TRUE(call(write, {{"path", "shared.txt"}, {"content", "y"}}).is_error);
  // Without a path, an edit looks for the active file of the current engine. There is none here,
  // so the missing path is reported.
  auto pathless = call(edit, {{"old_str", "x"}, {"new_str", "z"}});
  EXPECT_TRUE(pathless.is_error);
  EXPECT_TRUE(pathless.content.starts_with("tool error [input]: missing 'path'"));
  EXPECT_EQ(get("shared.txt"), "x\n");
}

}  // namespace
}  // namespace vesk::tool::files
