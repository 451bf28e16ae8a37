/*
 * Checks the set command from its text to the files on disk, then the env file writer and the
 * value parsers on their own. Each test works in a temporary home, so the files it finds there are
 * those it or the command made. Settings files are read back by a separate TOML reader, which also
 * proves that the output is valid TOML. Rejections are checked twice: by the exact message and by
 * the files that must be missing or unchanged.
 */
#include "vesk/repl/commands/settings/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/config/types.h"
#include "vesk/repl/commands/settings/apply.h"
#include "vesk/repl/commands/settings/env.h"

namespace vesk::repl::commands::settings {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0 and not a random value.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, leaving permissions that compare directly with 0600.
  return st.st_mode & 0777;
}

// A configuration with a working directory of its own under the temporary home.
struct Workspace {
  testkit::TempHome home;
  config::LoadedConfig loaded;
  Workspace() {
    loaded.workdir = home.path() / "project";
    fs::create_directories(loaded.workdir);
    // No test sets this value through the command, so finding it in a file shows that the whole
    // configuration was written.
    loaded.config.user_context = {"keep me"};
  }
  fs::path env_file() const { return home.path() / ".vesk/vesk.env"; }
  fs::path global_file() const { return home.path() / ".vesk/config.toml"; }
  fs::path local_file() const { return loaded.workdir / ".vesk/config.toml"; }

  std::string set(const std::string& text) {
    ::testing::internal::CaptureStdout();
    auto r = save::set_value(text, loaded);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Rejected input passes this check as well, because set_value returns an error only when
    // saving itself fails. Tests look at the output for rejections.
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
    return out;
  }
};

// Reads a written settings file back with the standard TOML reader; `dotted` names a value.
std::string toml_get(const fs::path& file, const std::string& dotted) {
  // Placed beside the settings file, whose directory must therefore exist, and removed again
  // below.
  const fs::path script = file.parent_path() / "read_back.py";
  testkit::write_file(script,
                      "import sys, tomllib\n"
                      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                      "for k in sys.argv[2].split('.'):\n"
                      "    d = d[k]\n"
                      "print(repr(d))\n");
  // Single quotes keep blanks in the paths from splitting the arguments.
  const std::string cmd =
      "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "' '" + dotted + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  fs::remove(script);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  // The text is Python's repr: strings carry quotes, as in 'grep', booleans are True or False, and
  // numbers are bare. A missing key makes the script fail before it prints, which gives an empty
  // string.
  return out;
}

TEST(SetValue, LocalPortSavesWholeConfigAndMirrorsIntoEnvFile) {
  Workspace w;
  // Stands for an unrelated line that the mirror must carry over.
  testkit::write_file(w.env_file(), "OPENAI_API_KEY=sk-secret\n");
  ASSERT_EQ(::chmod(w.env_file().c_str(), 0600), 0);
  EXPECT_EQ(
      w.set("mlx.port 8765 --local"),
      "\x1b[32mSaved:\x1b[0m mlx.port = 8765\n  " + w.local_file().string() +
          "\n  ~/.vesk/vesk.env\n"
          "  Restart vesk or open a new session for all startup-time settings to reload.\n\n");
  EXPECT_EQ(toml_get(w.local_file(), "mlx.port"), "8765");
  EXPECT_EQ(toml_get(w.local_file(), "user_context"), "['keep me']");
  // The command did not name this key; its default is written along with the rest.
  EXPECT_EQ(toml_get(w.local_file(), "mlx.host"), "'127.0.0.1'");
  EXPECT_FALSE(fs::exists(w.global_file()));
  // The old line stays first, then the separating empty line, then the new variable.
  EXPECT_EQ(testkit::read_file(w.env_file()), "OPENAI_API_KEY=sk-secret\n\nVESK_MLX_PORT=8765\n");
  EXPECT_EQ(mode_of(w.env_file()), 0600u);
}

TEST(SetValue, RejectedInputsPrintTheReasonAndWriteNothing) {
  struct Case {
    std::string text, message;
  };
  // Covers numbers out of range, words outside a fixed set, an empty and an unknown toggle name, a
  // key in a known section that cannot be edited, and an unknown section.
  const std::vector<Case> cases{
      {"mlx.port 99999", "mlx.port expects a number, got: 99999"},
      {"mlx.port -1", "mlx.port expects a number, got: -1"},
      {"mlx.autostart maybe", "mlx.autostart expects true/false, got: maybe"},
      {"training.self_update_mode sometimes",
       "training.self_update_mode expects manual/auto, got: sometimes"},
      {"toggles. on", "unknown toggle: toggles."},
      {"toggles.nope on", "unknown toggle: toggles.nope"},
      {"toggles.weight_streaming fast",
       "weight_streaming expects one of [\"Off\", \"Auto\", \"On\"], got: fast"},
      {"mlx.ttl_seconds 5", "unknown editable setting: mlx.ttl_seconds"},
      {"nope.key 1", "unknown editable setting: nope.key"},
  };
  for (const Case& c : cases) {
    // A new home for each case, so a file left by one could not hide or cause a failure in
    // another.
    Workspace w;
    EXPECT_EQ(w.set(c.text), "\x1b[31merror:\x1b[0m " + c.message + "\n\n") << c.text;
    EXPECT_FALSE(fs::exists(w.global_file())) << c.text;
    EXPECT_FALSE(fs::exists(w.env_file())) << c.text;
  }
  Workspace w;
  // The middle text has two words, but one is a flag, so the value is still missing.
  for (const char* text : {"mlx.port", "--local mlx.port", ""})
    EXPECT_EQ(w.set(text), "\x1b[31merror:\x1b[0m /settings set requires <key> <value>\n\n")
        << text;
  // Not even the directory is made, since the word count is checked before any path is used.
  EXPECT_FALSE(fs::exists(w.home.path() / ".vesk"));
}

TEST(SetValue, ValuesAreParsedFlagsMayStandAnywhere) {
  Workspace w;
  w.set("mlx.autostart YES");
  EXPECT_EQ(toml_get(w.global_file(), "mlx.autostart"), "True");
  // The env file keeps the typed "YES", while the settings file above holds a parsed boolean.
  EXPECT_EQ(testkit::read_file(w.env_file()), "VESK_MLX_AUTOSTART=YES\n");
  w.set("toggles.weight_stream_compress nf4");
  // The value is stored in the toggle's own spelling, not as typed.
  EXPECT_EQ(toml_get(w.global_file(), "toggles.weight_stream_compress"), "'NF4'");
  w.set("--local identity.name   Two    Words");
  EXPECT_EQ(toml_get(w.local_file(), "identity.name"), "'Two Words'");
  // The project file now exists, so it is the target without a flag; --global after --local wins.
  w.set("tips.mode anything");
  EXPECT_EQ(toml_get(w.local_file(), "tips.mode"), "'anything'");
  // The flag between key and value is removed wherever it stands, so the value is just "grep", and
  // the later --global decides the file.
  std::string out = w.set("search.backend --local grep --global");
  EXPECT_EQ(toml_get(w.global_file(), "search.backend"), "'grep'");
  // This key is mirrored too, as the next check shows, but the extra output line is printed for
  // "mlx." keys only.
  EXPECT_EQ(out.find("vesk.env"), std::string::npos);
  EXPECT_EQ(testkit::read_file(w.env_file()),
            "VESK_MLX_AUTOSTART=YES\n\nVESK_SEARCH_BACKEND=grep\n");
}

TEST(SetValue, ComputerKeysGoToTheirOwnFile) {
  Workspace w;
  const fs::path file = w.home.path() / ".vesk/computer.toml";
  // The list is not changed by the commands below, so it shows whether the setter keeps the rest
  // of the file.
  testkit::write_file(file, "[computer]\nallowed_bundle_ids = [\"com.example.app\"]\n");
  // The flag is accepted but changes nothing: the output names computer.toml, and no project file
  // appears.
  EXPECT_EQ(w.set("computer.enabled true --local"),
            "\x1b[32mSaved:\x1b[0m computer.enabled = true\n  ~/.vesk/computer.toml (applies on "
            "next tool call \u2014 no restart)\n\n");
  w.set("computer.backend cua-driver");
  // A value with a blank in it must arrive as one string and not be cut at the first word.
  w.set("computer.cua_command /opt/cua/bin/cua driver");
  EXPECT_EQ(toml_get(file, "computer.enabled"), "True");
  EXPECT_EQ(toml_get(file, "computer.backend"), "'cua-driver'");
  EXPECT_EQ(toml_get(file, "computer.cua_command"), "'/opt/cua/bin/cua driver'");
  EXPECT_EQ(toml_get(file, "computer.allowed_bundle_ids"), "['com.example.app']");
  EXPECT_FALSE(fs::exists(w.local_file()));
  EXPECT_FALSE(fs::exists(w.global_file()));

  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases{
      {"computer.verify maybe", "expected true/false, got maybe"},
      {"computer.backend xdotool", "expected one of [\"osascript\", \"cua-driver\"], got xdotool"},
      {"computer.capture_mode OCR", "expected one of [\"som\", \"vision\", \"ax\"], got OCR"},
      {"computer.approval never", "expected one of [\"ask\", \"session\", \"always\"], got never"},
      {"computer.nope 1", "unknown computer setting: computer.nope"},
  };
  // Taken after the valid changes, so the comparison covers them as well as the original list.
  const std::string before = testkit::read_file(file);
  for (const Case& c : cases)
    EXPECT_EQ(w.set(c.text), "\x1b[31merror:\x1b[0m " + c.message + "\n\n") << c.text;
  EXPECT_EQ(testkit::read_file(file), before);
  // A file that does not read is refused, not replaced by the defaults.
  testkit::write_file(file, "[computer\nallowed_bundle_ids = [\"keep\"]\n");
  // The table header has no closing bracket, so the file does not parse. The message must name the
  // file, and the text must stay as it is.
  const std::string out = w.set("computer.dry_run true");
  EXPECT_TRUE(out.starts_with("\x1b[31merror:\x1b[0m read " + file.string() + ": ")) << out;
  EXPECT_EQ(testkit::read_file(file), "[computer\nallowed_bundle_ids = [\"keep\"]\n");
}

TEST(WriteVeskEnv, ReplacesEveryAssignmentAndKeepsOtherLines) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // No file, an empty file and a last line without a newline each end in one added assignment. In
  // the fourth case both assignments change and nothing is added; the longer name and the comment
  // stay, while the indentation and the CR go.
  const std::vector<Case> cases{
      {std::nullopt, "VESK_MLX_HOST=h\n"},
      {"", "VESK_MLX_HOST=h\n"},
      {"A=1", "A=1\n\nVESK_MLX_HOST=h\n"},
      {"  VESK_MLX_HOST=old\nVESK_MLX_HOSTNAME=x\r\n# c\nVESK_MLX_HOST=two\n",
       "VESK_MLX_HOST=h\nVESK_MLX_HOSTNAME=x\n# c\nVESK_MLX_HOST=h\n"},
  };
  for (const Case& c : cases) {
    testkit::TempHome home;
    const fs::path file = home.path() / ".vesk/vesk.env";
    if (c.before) testkit::write_file(file, *c.before);
    ASSERT_TRUE(env::write_vesk_env("VESK_MLX_HOST", "h"));
    EXPECT_EQ(testkit::read_file(file), c.after);
    // Checked only where the writer made the file itself; otherwise the mode comes from the test's
    // own setup.
    if (!c.before) {
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }
}

TEST(WriteVeskEnv, KeepsModeAndRefusesUnreadableText) {
  testkit::TempHome home;
  const fs::path file = home.path() / ".vesk/vesk.env";
  testkit::write_file(file, "KEY=1\n");
  // Differs from the 0600 of a new file, so the check below can tell kept bits from reset ones.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(env::write_vesk_env("VESK_MLX_PORT", "1"));
  EXPECT_EQ(mode_of(file), 0640u);
  // The byte 0xff occurs nowhere in valid UTF-8, so the file cannot be read as text and the write
  // must be refused.
  const std::string broken = "KEY=\xff\xfe\n";
  testkit::write_file(file, broken);
  EXPECT_FALSE(env::write_vesk_env("VESK_MLX_PORT", "2"));
  EXPECT_EQ(testkit::read_file(file), broken);
}

TEST(Parsers, AcceptTheirWordsOnly) {
  // A leading plus is accepted, and 65535 is the largest 16-bit value.
  EXPECT_EQ(apply::parse<std::uint16_t>("+65535", "k"), 65535);
  // Refused are empty text, a sign alone, a negative number, blanks on either side, one above the
  // maximum, hexadecimal and a fraction.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "65536", "0x1", "1.0"})
    EXPECT_EQ(apply::parse<std::uint16_t>(bad, "k").error(),
              std::string("k expects a number, got: ") + bad);
  // The largest 64-bit value must parse without overflow, while the next line is one more than 32
  // bits can hold.
  EXPECT_EQ(apply::parse<std::uint64_t>("18446744073709551615", "k"), UINT64_MAX);
  EXPECT_FALSE(apply::parse<std::uint32_t>("4294967296", "k"));
  // Letter case does not matter, but the whole word must match: "y" is refused below although
  // "Yes" is accepted.
  for (const char* t : {"1", "ON", "Yes", "true"}) EXPECT_EQ(apply::parse_bool(t, "k"), true);
  for (const char* f : {"0", "no", "OFF", "False"}) EXPECT_EQ(apply::parse_bool(f, "k"), false);
  EXPECT_EQ(apply::parse_bool("y", "k").error(), "k expects true/false, got: y");
  // The result is the lower-case word, whatever the case of the input.
  EXPECT_EQ(apply::parse_mode("AUTO", "k"), "auto");
  EXPECT_EQ(apply::parse_mode("Manual", "k"), "manual");
}

}  // namespace
}  // namespace vesk::repl::commands::settings
