/*
 * Runs the edit command against a temporary home with a shell script in place of the editor. The
 * script leaves its arguments in one file and a marker line in the settings file, so the tests can
 * check both what was launched and what was opened. The first test covers creation of the local
 * and global files and the choice of EDITOR over a blank VISUAL. The second covers the nano
 * fallback, a failing exit status and an editor that cannot be launched.
 */
#include "vesk/repl/commands/settings/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::repl::commands::settings {
namespace {
namespace fs = std::filesystem;

// An editor stand-in: records its arguments one per line, appends a line to the file it was
// given last, and exits with the status in its environment.
fs::path write_editor(const fs::path& dir, const std::string& name) {
  const fs::path script = dir / name;
  testkit::write_file(script,
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do echo \"$a\"; done > \"$ARGS_FILE\"\n"
                      "for last in \"$@\"; do :; done\n"
                      "echo '# edited' >> \"$last\"\n"
                      "exit ${EDITOR_STATUS:-0}\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// Members are built in this order: `args_file` needs `home`, and `args_env` needs `args_file`. The
// user context is set so that tests can see which files receive it.
struct EditFixture {
  testkit::TempHome home;
  testkit::TempDir bin{"qeta-editor-bin"};
  config::LoadedConfig loaded;
  fs::path args_file = home.path() / "args.txt";
  testkit::ScopedEnv args_env{"ARGS_FILE", args_file.c_str()};
  EditFixture() {
    loaded.workdir = home.path() / "proj";
    fs::create_directories(loaded.workdir);
    loaded.config.user_context = {"project note"};
  }
  std::string run(bool local) {
    ::testing::internal::CaptureStdout();
    auto r = edit::edit_settings(loaded, local);
    std::string out = ::testing::internal::GetCapturedStdout();
    // A non-zero editor status still passes here, since edit_settings reports it as printed text
    // and not as an error.
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return out;
  }
};

TEST(EditSettings, CreatesFromEffectiveConfigAndPassesPathLast) {
  EditFixture f;
  const fs::path editor = write_editor(f.bin.path(), "ed.sh");
  testkit::ScopedEnv visual("VISUAL", "   ");
  // The value has two words, so it also shows that an editor's own options come before the path.
  testkit::ScopedEnv ed("EDITOR", (editor.string() + " --wait").c_str());
  const fs::path local = f.loaded.workdir / ".vesk/config.toml";
  EXPECT_EQ(f.run(true), "\x1b[33mEditing settings:\x1b[0m " + local.string() +
                             "\n  editor: " + editor.string() + " --wait\n" +
                             "\x1b[32mSaved settings file:\x1b[0m " + local.string() +
                             "\nRestart vesk or open a new session for startup-time settings to "
                             "reload.\n\n");
  EXPECT_EQ(testkit::read_file(f.args_file), "--wait\n" + local.string() + "\n");
  const std::string text = testkit::read_file(local);
  EXPECT_NE(text.find("project note"), std::string::npos);
  // The marker comes last, so the file was written before the editor ran and not touched after it.
  EXPECT_TRUE(text.ends_with("# edited\n"));

  // The global file leaves the project's context out; an existing file is not rewritten.
  f.run(false);
  const fs::path global = f.home.path() / ".vesk/config.toml";
  EXPECT_EQ(testkit::read_file(global).find("project note"), std::string::npos);
  // This text differs from anything the configuration would produce, so a rewrite would show in
  // the comparison below.
  testkit::write_file(global, "kept = 1\n");
  f.run(false);
  EXPECT_EQ(testkit::read_file(global), "kept = 1\n# edited\n");
}

TEST(EditSettings, FailingEditorPrintsStatusAndNanoIsTheFallback) {
  EditFixture f;
  write_editor(f.bin.path(), "nano");
  // The fixture's directory comes first, so its `nano` is found before an installed one.
  testkit::ScopedEnv path("PATH", (f.bin.path().string() + ":/usr/bin:/bin").c_str());
  testkit::ScopedEnv visual("VISUAL", nullptr);
  testkit::ScopedEnv ed("EDITOR", nullptr);
  testkit::ScopedEnv status("EDITOR_STATUS", "1");
  const std::string out = f.run(false);
  EXPECT_NE(out.find("  editor: nano\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[31meditor exited with status:\x1b[0m exit status: 1\n\n")) << out;
  EXPECT_EQ(out.find("Saved settings file"), std::string::npos);
  // With no options in the editor setting, the path is the only argument.
  EXPECT_EQ(testkit::read_file(f.args_file), (f.home.path() / ".vesk/config.toml").string() + "\n");

  // The name contains a slash, so PATH is not searched and the launch itself fails.
  testkit::ScopedEnv missing("EDITOR", "/nonexistent/editor");
  ::testing::internal::CaptureStdout();
  auto r = edit::edit_settings(f.loaded, false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to launch editor '/nonexistent/editor': "));
}

}  // namespace
}  // namespace vesk::repl::commands::settings
