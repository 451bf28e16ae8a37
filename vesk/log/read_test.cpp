// Reading the event log back and the trace bundle, checked with unzip and python's zipfile.
#include "vesk/log/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"
#include "vesk/log/event_sink.h"
#include "vesk/log/testing.h"
#include "vesk/util/rt/process.h"

namespace vesk::log {
namespace {
using testing::run_out;

TEST(ReadEvents, SkipsBlankAndBrokenLinesAndFiltersOnStringKinds) {
  testkit::TempDir dir;
  const auto p = dir.path() / "l.jsonl";
  // Six of these lines are JSON values: four objects, the string "bare" and the number 7. The last
  // line has no line feed, so it also checks the reader's final step.
  testkit::write_file(
      p,
      "{\"kind\":\"text\",\"seq\":1}\n\n   \n{broken\n\"bare\"\n7\n"
      "{\"kind\":5}\n{\"kind\":\"error\",\"seq\":2}\n{\"kind\":\"text\",\"seq\":3}");
  auto all = read::read_events(p, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 6u);
  EXPECT_EQ(all->at(1), "bare");
  // The object whose `kind` is the number 5 matches no row, and a kind nobody wrote gives an empty
  // list, not an error.
  const struct {
    const char* kind;
    std::vector<int> seqs;
  } cases[] = {{"text", {1, 3}}, {"error", {2}}, {"usage", {}}};
  for (const auto& c : cases) {
    auto got = read::read_events(p, std::string(c.kind));
    ASSERT_TRUE(got);
    std::vector<int> seqs;
    for (const auto& v : *got) seqs.push_back(v["seq"]);
    EXPECT_EQ(seqs, c.seqs) << c.kind;
  }
  // `last_n` works on its own copy, so `*all` stays whole between these checks. Asking for more
  // than there is returns the list unchanged.
  EXPECT_EQ(read::last_n(*all, 2).size(), 2u);
  EXPECT_EQ(read::last_n(*all, 2).back()["seq"], 3);
  EXPECT_TRUE(read::last_n(*all, 0).empty());
  EXPECT_EQ(read::last_n(*all, 100), *all);
  EXPECT_FALSE(read::read_events(dir.path() / "missing.jsonl", std::nullopt));
  // The first line is good, yet the bytes on the second fail the whole read, unlike the malformed
  // JSON above.
  testkit::write_file(p, "{\"kind\":\"text\"}\n\xff\xfe\n");
  EXPECT_FALSE(read::read_events(p, std::nullopt));
}

TEST(TraceBundle, MissingLogFailsBeforeAnyDirectoryIsMade) {
  testkit::TempHome home;
  EXPECT_EQ(read::session_log_path("abc"), home.path() / ".vesk" / "logs" / "abc.jsonl");
  auto r = bundle::export_trace_bundle("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no log file for session abc");
  // The failed export must not have created the directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vesk" / "exports"));
}

TEST(TraceBundle, OneDeflatedEntryWithTheLogsBytes) {
  testkit::TempHome home;
  {
    auto s = EventSink::open("sess-1");
    ASSERT_TRUE(s);
    // The é puts multi-byte text into the log, so the comparisons below also cover bytes outside
    // ASCII.
    for (int i = 0; i < 50; ++i) (void)(*s)->append(LogEvent{LogEvent::Text{"some text é"}});
  }
  const std::string log = testkit::read_file(home.path() / ".vesk" / "logs" / "sess-1.jsonl");
  const auto before = std::chrono::system_clock::now();
  auto path = bundle::export_trace_bundle("sess-1");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(path->parent_path(), home.path() / ".vesk" / "exports");
  EXPECT_TRUE(path->filename().string().starts_with("trace-bundle-"));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Checks the archive's own mode, which differs on purpose from the `-rw-r--r--` that the listing
  // below shows for the entry inside it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // `unzip -Z` lists the entry's details; `defN` there stands for deflate at its normal level.
  const std::string listing = run_out({"unzip", "-Z", path->string()});
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  EXPECT_NE(listing.find("defN"), std::string::npos) << listing;
  EXPECT_NE(listing.find("sess-1.jsonl"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1 file"), std::string::npos) << listing;
  // `-p` sends the entry's bytes to standard output with nothing added, so they can be compared
  // with the log directly.
  EXPECT_EQ(run_out({"unzip", "-p", path->string(), "sess-1.jsonl"}), log);

  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // `timegm` reads the stored date as UTC, so an entry stamped in local time would be off by the
  // zone's offset in zones other than UTC. The 4 seconds allow for the two-second steps of ZIP
  // dates and for the time the export takes.
  const std::string py =
      "import sys,zipfile,calendar\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "i=z.infolist()\n"
      "assert len(i)==1 and i[0].filename=='sess-1.jsonl', i\n"
      "assert i[0].compress_type==zipfile.ZIP_DEFLATED\n"
      "assert (i[0].external_attr>>16)==0o100644, oct(i[0].external_attr>>16)\n"
      "t=calendar.timegm(i[0].date_time)\n"
      "assert abs(t-int(sys.argv[2]))<=4, (t, sys.argv[2])\n"
      "sys.stdout.write(z.read('sess-1.jsonl').decode())\n";
  // The script prints the entry only after its assertions hold, so a failed one shows up here as
  // missing output.
  EXPECT_EQ(run_out({"/usr/bin/python3", "-c", py, path->string(), std::to_string(secs)}), log);
}

}  // namespace
}  // namespace vesk::log
