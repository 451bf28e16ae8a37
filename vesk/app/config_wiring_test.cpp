// Start-up with the configuration: it loads before any routing, --print-config prints it, and
// no test of this binary looks at the machine's local model runtimes.
#include <gtest/gtest.h>

#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/app/run_cli.h"
#include "vesk/config/defaults_file.h"
#include "vesk/config/save.h"
#include "vesk/provider/mlx/fake_local_stack.h"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

// Installed before main for every test of this binary: the load builds the built-in
// configuration on first run, which would otherwise probe the machine.
struct Machine {
  // Declared before scope, which refers to it: members are built in this order and destroyed in
  // reverse, so the fake outlives its installation.
  provider::mlx::FakeLocalStack fake;
  provider::mlx::ScopedLocalStack scope{fake};
  // With no volume roots left, the result does not depend on which disks the machine has mounted.
  Machine() { config::detail::volume_roots().clear(); }
};
// The local static is built once, at the first call, and then lives until the program ends.
Machine& machine() {
  static Machine m;
  return m;
}
// The comma expression calls machine() for its effect and yields true; nothing reads the constant,
// hence the attribute.
[[maybe_unused]] const bool kInstalled = (machine(), true);

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(std::vector<const char*> args) {
  args.insert(args.begin(), "vesk");
  std::ostringstream out, err;
  const int status = main_body(static_cast<int>(args.size()), args.data(), out, err);
  return {status, out.str(), err.str()};
}

TEST(PrintConfig, DefaultsOnlyAndMergedSources) {
  testkit::TempHome home;
  testkit::TempDir work;
  const Outcome first = run({"-C", work.path().c_str(), "--print-config"});
  EXPECT_EQ(first.status, 0) << first.err;
  // Loads again with the same -C, so the expected text follows the current defaults instead of a
  // copy kept in the test.
  auto loaded = config::load(*Cli::parse(std::vector<std::string>{"vesk", "-C", work.path()}));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(first.out, *config::render_toml(loaded->config) + "\nconfig sources: defaults only\n");

  testkit::write_file(home.path() / ".vesk/config.toml", "[provider]\nmodel = \"g\"\n");
  testkit::write_file(work.path() / ".vesk/config.yaml", "provider: {default: p}\n");
  // Each key is settled by itself: the home file gives model "g", the project file gives default
  // "p", and `-m cli` replaces "g", so the output has "p" and "cli".
  const Outcome merged = run({"-C", work.path().c_str(), "--print-config", "-m", "cli"});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("[provider]\ndefault = \"p\"\nmodel = \"cli\"\n"), std::string::npos);
  // Sources are listed home first, then project. The project path is made canonical because a
  // temporary directory may be reached through a symbolic link.
  const std::string tail = "\nconfig sources:\n  " + (home.path() / ".vesk/config.toml").string() +
                           "\n  " + (fs::canonical(work.path()) / ".vesk/config.yaml").string() +
                           "\n";
  EXPECT_EQ(merged.out.substr(merged.out.size() - tail.size()), tail);
}

// --help and --version end before the configuration is read; --print-config reports it.
TEST(StartUp, AMalformedConfigurationStopsThePrintButNotHelpOrVersion) {
  testkit::TempHome home;
  testkit::TempDir work;
  const fs::path bad = home.path() / ".vesk/config.toml";
  testkit::write_file(bad, "[provider]\nmodel = 5\n");
  for (const char* flag : {"--help", "--version"}) {
    const Outcome r = run({"-C", work.path().c_str(), flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_NE(r.out, "") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  for (const char* flag : {"--print-config"}) {
    const Outcome r = run({"-C", work.path().c_str(), flag});
    EXPECT_EQ(r.status, 1);
    // The load fails before anything is printed, so no partial configuration appears.
    EXPECT_EQ(r.out, "");
    // A prefix test: rfind from position 0 matches only at the start. The source excerpt that may
    // follow is left open, apart from the type message checked next.
    EXPECT_EQ(r.err.rfind("error: failed to parse config '" + bad.string() +
                              "': TOML parse error at line 2, column 9\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("invalid type: integer `5`, expected a string"), std::string::npos);
  }
}

TEST(StartUp, ABadCommandLineReadsNoConfiguration) {
  testkit::TempHome home;
  const Outcome r = run({"--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unknown argument: --bogus\n");
  // Parsing fails before the load is reached, so nothing has been created under the temporary
  // home.
  EXPECT_FALSE(fs::exists(home.path() / ".vesk"));
}

}  // namespace
}  // namespace vesk::app
