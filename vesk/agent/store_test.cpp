// The agent store and inbox on disk: paths under the root, the meta record's field rules, the
// inbox file's line rules and queue order, and the worker lock as other processes see it.
#include "vesk/agent/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/agent/inbox.h"

namespace vesk::agent {
namespace {
namespace fs = std::filesystem;
using inbox::InboxKind;
using inbox::InboxMessage;
using store::AgentMeta;
using store::AgentState;

// Gives each test its own root inside a temporary home. The root directory is not created here, so
// tests also cover the store making it on first use.
class AgentFiles : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VESK_AGENTS_ROOT", root().c_str(), 1); }
  void TearDown() override { ::unsetenv("VESK_AGENTS_ROOT"); }
  fs::path root() const { return home_.path() / "agents"; }
  testkit::TempHome home_;
};

TEST_F(AgentFiles, RootFollowsTheVariableAtEveryCall) {
  EXPECT_EQ(store::meta_path("a"), root() / "a" / "meta.toml");
  EXPECT_EQ(store::inbox_path("a"), root() / "a" / "inbox.jsonl");
  ::setenv("VESK_AGENTS_ROOT", "", 1);
  // An empty value is still a value: the root becomes the empty path, and joining "a" to it gives
  // a relative path.
  EXPECT_EQ(store::session_path("a"), fs::path("a") / "session.toml");
  ::unsetenv("VESK_AGENTS_ROOT");
  EXPECT_EQ(store::events_path("a"), home_.path() / ".vesk" / "agents" / "a" / "events.jsonl");
  {
    ::unsetenv("HOME");
    // With neither variable set, the root falls back to the working directory.
    EXPECT_EQ(store::agents_root(), fs::path(".") / ".vesk" / "agents");
    ::setenv("HOME", home_.path().c_str(), 1);
  }
}

TEST_F(AgentFiles, MetaFieldsAbsentAndOrdered) {
  // Leaves out label, provider and model and adds an unknown key; all of this must still load.
  testkit::write_file(store::meta_path("x"), "id = \"x\"\nstate = \"done\"\nextra = 1\n");
  auto m = store::load_meta("x");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->label, "");
  EXPECT_EQ(m->state, AgentState::Done);
  EXPECT_FALSE(m->waiting_for || m->parent || m->pid);
  ASSERT_TRUE(store::save_meta(*m));
  // Saving writes the whole record afresh: the unknown key is gone, the missing strings appear as
  // empty ones, and the unset optionals stay out.
  EXPECT_EQ(testkit::read_file(store::meta_path("x")),
            "id = \"x\"\nlabel = \"\"\nstate = \"done\"\nprovider = \"\"\nmodel = \"\"\n");

  // The pid is the largest 32-bit unsigned value, so a reader or writer that went through a signed
  // 32-bit type would fail here.
  AgentMeta full{"y", "l", AgentState::NeedsInput, "inbox", "p", "m", "par", 4294967295u};
  ASSERT_TRUE(store::save_meta(full));  // creates the directory
  EXPECT_EQ(testkit::read_file(store::meta_path("y")),
            "id = \"y\"\nlabel = \"l\"\nstate = \"needs-input\"\nwaiting_for = \"inbox\"\n"
            "provider = \"p\"\nmodel = \"m\"\nparent = \"par\"\npid = 4294967295\n");
  EXPECT_EQ(store::load_meta("y").value(), full);

  // A record names its own directory.
  full.id = "z";
  ASSERT_TRUE(store::save_meta(full));
  EXPECT_TRUE(fs::exists(store::meta_path("z")));
}

// The cases are a missing state, an unknown state, a negative pid, a pid one past the 32-bit
// maximum (4294967296) and a state in the wrong case. Each is refused while decoding, so the error
// is of kind Config and starts with the file's path.
TEST_F(AgentFiles, MetaReadErrors) {
  struct Case {
    const char* text;
  } cases[] = {{"id = \"b\"\n"},
               {"id = \"b\"\nstate = \"paused\"\n"},
               {"id = \"b\"\nstate = \"done\"\npid = -1\n"},
               {"id = \"b\"\nstate = \"done\"\npid = 4294967296\n"},
               {"id = \"b\"\nstate = \"Done\"\n"}};
  for (const auto& c : cases) {
    testkit::write_file(store::meta_path("b"), c.text);
    auto m = store::load_meta("b");
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().kind(), Error::Kind::Config);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(m.error().message().rfind(store::meta_path("b").string() + ": ", 0), 0u)
        << m.error().message();
  }
  // A file that cannot be opened fails before decoding, hence the "read" prefix instead of the
  // bare path.
  auto missing = store::load_meta("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("read " + store::meta_path("nobody").string(), 0), 0u);
  auto session = store::load_session("nobody");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "missing or invalid session at " + store::session_path("nobody").string());
}

TEST_F(AgentFiles, ListKeepsDirectoriesWithMeta) {
  EXPECT_TRUE(store::list_agent_ids().empty());  // no root yet
  // An empty file is enough, because listing checks that meta.toml is a regular file and does not
  // decode it.
  testkit::write_file(root() / "b" / "meta.toml", "");
  testkit::write_file(root() / "a" / "meta.toml", "");
  fs::create_directories(root() / "c");
  // With "d" a plain file, looking up d/meta.toml is an error, which must skip that entry and not
  // end the listing.
  testkit::write_file(root() / "d", "");
  // "b" was created first, so the expected order comes from the sort.
  EXPECT_EQ(store::list_agent_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AgentFiles, SessionRoundTrip) {
  session::Session s("agent-1-0", home_.path());
  // The line break checks that multi-line text survives the trip through TOML.
  s.push_user("hello\nthere");
  ASSERT_TRUE(store::save_session("agent-1-0", s));
  auto back = store::load_session("agent-1-0");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id(), "agent-1-0");
  EXPECT_EQ(back->messages(), s.messages());
}

TEST(AgentPid, LivenessOfProcesses) {
  EXPECT_TRUE(store::pid_alive(static_cast<std::uint32_t>(::getpid())));
  // Pid 1 must count as alive even where this process has no right to signal it.
  EXPECT_TRUE(store::pid_alive(1));  // another user's process
  // The child exits at once and stays a zombie until waitpid. The loop below allows about two
  // seconds (2000 waits of 1 ms) for that, and the first check after it runs before the child is
  // reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // An ended child not yet reaped is gone already.
  for (int i = 0; i < 2000 && store::pid_alive(static_cast<std::uint32_t>(child)); ++i) {
    ::usleep(1000);
  }
  EXPECT_FALSE(store::pid_alive(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(store::pid_alive(static_cast<std::uint32_t>(child)));
  // The kill call takes 0 to mean the caller's own process group, so a bare signal probe would
  // report it alive.
  EXPECT_FALSE(store::pid_alive(0));
}

TEST_F(AgentFiles, InboxQueueOrder) {
  EXPECT_FALSE(inbox::pop("q").value().has_value());
  EXPECT_FALSE(fs::exists(store::agent_dir("q")));  // a poll creates nothing
  EXPECT_TRUE(inbox::is_empty("q"));
  ASSERT_TRUE(inbox::append("q", InboxKind::Followup, "a"));
  ASSERT_TRUE(inbox::append("q", InboxKind::Followup, "b"));
  // Goes in last but must come out first, ahead of both queued messages.
  ASSERT_TRUE(inbox::push_front("q", InboxKind::Interrupt, "c\nd"));
  // The line break inside "c\nd" is stored escaped, which keeps one message to one line.
  EXPECT_EQ(testkit::read_file(store::inbox_path("q")),
            "{\"kind\":\"interrupt\",\"text\":\"c\\nd\"}\n{\"kind\":\"followup\",\"text\":\"a\"}\n"
            "{\"kind\":\"followup\",\"text\":\"b\"}\n");
  EXPECT_EQ(inbox::pop("q").value(), (InboxMessage{InboxKind::Interrupt, "c\nd"}));
  EXPECT_EQ(inbox::pop("q").value()->text, "a");
  EXPECT_EQ(inbox::pop("q").value()->text, "b");
  EXPECT_FALSE(inbox::pop("q").value().has_value());
  // Popping the last message leaves an empty file behind; it is not removed.
  EXPECT_EQ(testkit::read_file(store::inbox_path("q")), "");
}

// One bad line fails the whole file, even after a good one, as the "not json" case shows. The
// second case also ends without a line break, which is accepted.
TEST_F(AgentFiles, InboxLineRules) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<InboxMessage> want;
    const char* error;  // prefix of the failure, or nullptr
  } cases[] = {
      {"crlf and blank lines",
       "{\"kind\":\"followup\",\"text\":\"a\"}\r\n\r\n  "
       "\n{\"kind\":\"interrupt\",\"text\":\"b\"}\r\n",
       {{InboxKind::Followup, "a"}, {InboxKind::Interrupt, "b"}},
       nullptr},
      {"text first, unknown key",
       "{\"text\":\"t\",\"x\":1,\"kind\":\"followup\"}",
       {{InboxKind::Followup, "t"}},
       nullptr},
      {"capitalised kind", "{\"kind\":\"Followup\",\"text\":\"t\"}\n", {}, "parse inbox line: "},
      {"missing text", "{\"kind\":\"followup\"}\n", {}, "parse inbox line: "},
      {"key twice",
       "{\"kind\":\"followup\",\"text\":\"a\",\"text\":\"b\"}\n",
       {},
       "parse inbox line: "},
      {"not json", "{\"kind\":\"followup\",\"text\":\"a\"}\nnope\n", {}, "parse inbox line: "},
  };
  const fs::path path = root() / "r" / "inbox.jsonl";
  for (const auto& c : cases) {
    testkit::write_file(path, c.text);
    auto got = inbox::read_all(path);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
      // An inbox that cannot be read counts as empty. The worker's on_turn_error relies on this
      // answer: after a failed turn it then marks the agent done and returns the error, where a
      // queued message would keep it running.
      EXPECT_TRUE(inbox::is_empty("r")) << c.name;
      // Appending is refused too, so a damaged file is not extended.
      EXPECT_FALSE(inbox::append("r", InboxKind::Followup, "x")) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Written back without the carriage returns and blank lines.
  testkit::write_file(path, std::string(cases[0].text));
  ASSERT_TRUE(inbox::write_all(path, inbox::read_all(path).value()));
  EXPECT_EQ(testkit::read_file(path),
            "{\"kind\":\"followup\",\"text\":\"a\"}\n{\"kind\":\"interrupt\",\"text\":\"b\"}\n");
}

TEST_F(AgentFiles, PopKeepsTheMessageWhenTheWriteFails) {
  ASSERT_TRUE(inbox::append("w", InboxKind::Followup, "keep"));
  // Once "keep" is popped, the rest of the queue is a single line of 130 bytes: 27 before the
  // text, 100 of text, 2 to close it and the line break. That is well over the 16-byte limit set
  // in the child.
  ASSERT_TRUE(inbox::append("w", InboxKind::Followup, std::string(100, 'r')));
  // A file-size limit below the rest of the queue makes the rewrite fail, whatever the rights
  // of the test; the child takes it so this process keeps writing freely.
  const pid_t child = ::fork();
  // SIGXFSZ would by default kill the child at the limit. Ignored, it lets the write fail with an
  // error that pop can return, and the exit code tells the parent whether that error began with
  // "write ".
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto popped = inbox::pop("w");
    ::_exit(!popped.has_value() && popped.error().message().rfind("write ", 0) == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks for a normal exit first, since a child killed by a signal has no exit code to read.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The failed rewrite must have left the old file whole, so the first message is still at the
  // front.
  EXPECT_EQ(inbox::pop("w").value()->text, "keep");
}

// The holder has to be a separate process, because record locks belong to a process and a query
// does not report the caller's own. The pipes fix the order: "ready" says that the child has tried
// for the lock, and "done" lets it exit.
TEST_F(AgentFiles, WorkerLockHolderSeenFromOtherProcesses) {
  // No worker.lock exists yet, which must read as no holder.
  EXPECT_FALSE(store::worker_holder("k"));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = store::WorkerLock::try_acquire("k");
    // The lock lives until the child calls _exit, which runs no destructors, so it is the kernel
    // that drops it.
    char c = (lock && *lock) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(store::worker_holder("k"), child);
  // A second worker does not get it while the first lives.
  auto second = store::WorkerLock::try_acquire("k");
  // A lock held elsewhere is a successful call with an empty result, not an error.
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  (void)!::write(done[1], &c, 1);
  ::waitpid(child, nullptr, 0);
  // The lock file is still there after the child has gone; only the kernel's lock counts.
  EXPECT_FALSE(store::worker_holder("k"));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace vesk::agent
