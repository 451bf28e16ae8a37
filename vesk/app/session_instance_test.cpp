// The running-instance record: its exact text, the removal of dead records, and removal of this
// process's own.
#include "vesk/app/session_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/temp_home.h"
#include "vesk/app/repl_dispatch_fullscreen.h"
#include "vesk/util/rt/process.h"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

TEST(SessionInstance, RecordText) {
  EXPECT_EQ(session_instance::record_text(42, "mlx", "qwen", "auto", 8765, "/w", 1700000000),
            "pid: 42\nprovider: mlx\nmodel: qwen\nbackend: auto\nport: 8765\nworkdir: /w\n"
            "started_at: 1700000000\n");
}

TEST(SessionInstance, RegisterRemovesDeadRecordsAndDeregisterRemovesOurs) {
  testkit::TempHome home;
  const fs::path dir = home.path() / ".vesk" / "instances";
  fs::create_directories(dir);
  // A process id far above the kernel's limit never runs; a record whose name is no process id
  // is no one's and goes too; a file of another kind stays.
  testkit::write_file(dir / "999999999.yaml", "pid: 999999999\n");
  testkit::write_file(dir / "notes.yaml", "pid\n");
  testkit::write_file(dir / "-5.yaml", "pid\n");
  testkit::write_file(dir / "99999999999.yaml", "pid\n");  // beyond 32 bits
  testkit::write_file(dir / "notes.txt", "kept\n");
  const std::string live = std::to_string(getppid()) + ".yaml";
  testkit::write_file(dir / live, "pid\n");
  session_instance::register_("anthropic", "m", "anthropic", 0, "/work");
  const fs::path ours = dir / (std::to_string(getpid()) + ".yaml");
  EXPECT_FALSE(fs::exists(dir / "999999999.yaml"));
  EXPECT_FALSE(fs::exists(dir / "notes.yaml"));
  EXPECT_FALSE(fs::exists(dir / "-5.yaml"));
  EXPECT_FALSE(fs::exists(dir / "99999999999.yaml"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_EQ(session_instance::own_path(), ours);
  const std::string text = testkit::read_file(ours);
  EXPECT_TRUE(text.starts_with("pid: " + std::to_string(getpid()) +
                               "\nprovider: anthropic\nmodel: m\nbackend: anthropic\nport: "
                               "0\nworkdir: /work\nstarted_at: "))
      << text;
  // A YAML reader sees the seven keys with their values.
  rt::Command py;
  py.argv = {"/usr/bin/python3", "-c",
             "import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); "
             "print(sorted(d), d['pid'], d['provider'], d['port'], d['workdir'])",
             ours.string()};
  auto r = rt::run(py);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "['backend', 'model', 'pid', 'port', 'provider', 'started_at', 'workdir'] " +
                        std::to_string(getpid()) + " anthropic 0 /work\n")
      << r->err;
  session_instance::deregister();
  EXPECT_FALSE(fs::exists(ours));
  session_instance::deregister();  // nothing left: still no failure
}

TEST(SessionInstance, WithoutAHomeTheWorkingDirectoryHoldsTheRecords) {
  testkit::TempHome home;
  ::unsetenv("HOME");
  EXPECT_EQ(session_instance::instances_dir(), fs::path(".") / ".vesk" / "instances");
  ::setenv("HOME", home.path().c_str(), 1);
}

TEST(SessionInstance, OtherProvidersAreTheirOwnBackendOnPortZero) {
  EXPECT_EQ(repl_dispatch::backend_of("anthropic"),
            (std::pair<std::string, std::uint16_t>{"anthropic", 0}));
}

}  // namespace
}  // namespace vesk::app
