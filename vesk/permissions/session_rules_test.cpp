// The rules a session starts with: the user's and a project's file with the configured and the
// command line's modes, a project file that counts only once trusted, files that exist but do
// not read, the legacy JSON file, and the written form as a real TOML reader sees it.
#include "vesk/permissions/session_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/permissions/rules_io.h"
#include "vesk/util/rt/process.h"

namespace vesk::permissions {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::read_file;
using testkit::write_file;
using M = PermissionMode;

struct Files {
  testkit::TempDir home{"qeta-home"};
  testkit::TempDir project{"qeta-proj"};
  fs::path global() const { return home.path() / ".vesk" / "permissions.toml"; }
  fs::path local() const { return project.path() / ".vesk" / "permissions.toml"; }
  SessionRulesRequest request(std::string configured, std::optional<std::string> cli) const {
    return {project.path(), home.path(), std::move(configured), std::move(cli), {}};
  }
};

TEST(SessionRules, GlobalProjectConfigurationAndCommandLine) {
  struct Case {
    const char* name;
    const char* global;   // null: no file
    const char* project;  // null: no file
    const char* configured;
    std::optional<std::string> cli;
    bool trusted;  // the user answered yes about the project file
    PermissionRules want;
    bool save_to_project;
  };
  const Case cases[] = {
      {"nothing: the configuration",
       nullptr,
       nullptr,
       "auto",
       std::nullopt,
       false,
       {{}, {}, M::Auto},
       false},
      {"nothing, bad configuration: accept-edits",
       nullptr,
       nullptr,
       "x",
       std::nullopt,
       false,
       {{}, {}, M::AcceptEdits},
       false},
      {"the user's file beats the configuration",
       "mode = \"ask\"\nallow = [\"Read(*)\"]\n",
       nullptr,
       "bypass",
       std::nullopt,
       false,
       {{"Read(*)"}, {}, M::Ask},
       false},
      {"the command line beats the file",
       "mode = \"ask\"\n",
       nullptr,
       "auto",
       "bypass",
       false,
       {{}, {}, M::Bypass},
       false},
      {"an unparsable command line is ignored",
       "mode = \"ask\"\n",
       nullptr,
       "auto",
       "nope",
       false,
       {{}, {}, M::Ask},
       false},
      {"untrusted project: only its deny rules and a stricter mode",
       "mode = \"accept-edits\"\nallow = [\"Read(*)\"]\n",
       "mode = \"ask\"\nallow = [\"*\"]\ndeny = [\"Bash(curl *\"]\n",
       "bypass",
       std::nullopt,
       false,
       {{"Read(*)"}, {"Bash(curl *"}, M::Ask},
       false},
      {"untrusted project cannot loosen the mode",
       nullptr,
       "mode = \"bypass\"\nallow = [\"*\"]\n",
       "ask",
       std::nullopt,
       false,
       {{}, {}, M::Ask},
       false},
      {"trusted project is in effect alone",
       "mode = \"ask\"\ndeny = [\"Write(*)\"]\n",
       "allow = [\"Bash(ls)\"]\n",
       "ask",
       std::nullopt,
       true,
       {{"Bash(ls)"}, {}, M::AcceptEdits},
       true},
      {"trusted project, command line still wins",
       nullptr,
       "mode = \"ask\"\nallow = [\"x\"]\n",
       "ask",
       "auto",
       true,
       {{"x"}, {}, M::Auto},
       true},
      {"incomparable modes give ask",
       "mode = \"auto\"\n",
       "mode = \"accept-edits\"\n",
       "ask",
       std::nullopt,
       false,
       {{}, {}, M::Ask},
       false},
  };
  for (const Case& c : cases) {
    Files f;
    if (c.global) write_file(f.global(), c.global);
    if (c.project) write_file(f.local(), c.project);
    SessionRulesRequest req = f.request(c.configured, c.cli);
    int asked = 0;
    req.ask = [&](const std::string& q) {
      ++asked;
      EXPECT_EQ(q, "Trust the permission rules in " + f.local().string() + "? [y/N]");
      return c.trusted;
    };
    const SessionRules got = load_session_rules(req);
    EXPECT_EQ(got.rules, c.want) << c.name;
    EXPECT_EQ(got.save_to, c.save_to_project ? f.local() : f.global()) << c.name;
    // A file that needs no trust is not asked about; the answer is kept for the next session.
    if (asked == 1) {
      req.ask = [&](const std::string&) {
        ADD_FAILURE() << "asked twice: " << c.name;
        return false;
      };
      EXPECT_EQ(load_session_rules(req).rules, c.want) << c.name;
    }
  }
}

TEST(SessionRules, AnUntrustedProjectFileWarnsAndAChangedFileAsksAgain) {
  Files f;
  write_file(f.local(), "mode = \"bypass\"\nallow = [\"*\"]\n");
  // Nobody to ask (a one-shot run): ignored with one warning naming the file.
  SessionRules r = load_session_rules(f.request("accept-edits", std::nullopt));
  EXPECT_EQ(r.rules, (PermissionRules{{}, {}, M::AcceptEdits}));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_THAT(r.warnings[0], HasSubstr(f.local().string()));

  SessionRulesRequest req = f.request("accept-edits", std::nullopt);
  req.ask = [](const std::string&) { return true; };
  EXPECT_EQ(load_session_rules(req).rules, (PermissionRules{{"*"}, {}, M::Bypass}));
  EXPECT_TRUE(load_session_rules(req).warnings.empty());
  EXPECT_TRUE(fs::exists(f.home.path() / ".vesk" / "trusted_permissions.toml"));

  write_file(f.local(), "mode = \"bypass\"\nallow = [\"*\", \"more\"]\n");
  int asked = 0;
  req.ask = [&](const std::string&) {
    ++asked;
    return false;
  };
  EXPECT_EQ(load_session_rules(req).rules.mode, M::AcceptEdits);
  EXPECT_EQ(asked, 1);
}

TEST(SessionRules, AFileThatExistsButDoesNotReadAsksForEverything) {
  // The warning says where in the file the fault is.
  const std::pair<const char*, const char*> files[] = {
      {"mode = \"acceptEdits\"\n", ": `mode` at line 1 column 8;"},
      {"allow = [\n",
       "not valid TOML: Error while parsing array: encountered end-of-file at line 1 column 11;"},
      {"mode = 1\n", ": `mode` at line 1 column 8;"},
      {"mode = \"ask\"\ndeny = [\"Write(.env)\", 3]\n", ": `deny` at line 2 column 8;"},
  };
  for (const auto& [text, place] : files) {
    Files f;
    write_file(f.global(), text);
    const SessionRules r = load_session_rules(f.request("bypass", std::nullopt));
    EXPECT_EQ(r.rules.mode, M::Ask) << text;
    ASSERT_EQ(r.warnings.size(), 1u) << text;
    EXPECT_THAT(r.warnings[0], HasSubstr(f.global().string()));
    EXPECT_THAT(r.warnings[0], HasSubstr(place));
    // The user's explicit choice on the command line still counts.
    EXPECT_EQ(load_session_rules(f.request("bypass", "auto")).rules.mode, M::Auto);
  }
  Files f;
  fs::create_directories(f.local());  // a directory where the project file should be
  EXPECT_EQ(load_session_rules(f.request("bypass", std::nullopt)).rules.mode, M::Ask);
}

// A misspelt key is passed over and the rules it holds are not in effect: it is named with its
// place, in the user's file and in a project's, and the rest of the file still holds.
TEST(SessionRules, AnUnknownKeyIsNamedWithItsPlace) {
  Files f;
  write_file(f.global(), "mode = \"bypass\"\ndenny = [\"Bash(echo*)\"]\n  alow = []\n");
  SessionRules r = load_session_rules(f.request("ask", std::nullopt));
  // The echo the misspelt rule meant to refuse runs under bypass: the note is all there is.
  EXPECT_EQ(r.rules.mode, M::Bypass);
  EXPECT_TRUE(r.rules.deny.empty());
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"warning: " + f.global().string() +
                                          ": unknown key `denny` at line 2 column 1 is ignored",
                                      "warning: " + f.global().string() +
                                          ": unknown key `alow` at line 3 column 3 is ignored"}));
  // A project's file is named as well; its deny rules still join the user's.
  write_file(f.local(), "deny = [\"Bash(curl*)\"]\n[typo]\nx = 1\n");
  r = load_session_rules(f.request("ask", std::nullopt));
  EXPECT_EQ(r.rules.deny, std::vector<std::string>{"Bash(curl*)"});
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0], "warning: " + f.local().string() +
                               ": unknown key `typo` at line 2 column 2 is ignored");
}

TEST(SessionRules, LegacyJsonIsConvertedOnceAndLeftInPlace) {
  Files f;
  const fs::path json = f.home.path() / ".vesk" / "permissions.json";
  const std::string legacy =
      "{\"mode\": \"ask\", \"allow\": [\"Read(*)\"], \"deny\": [\"Bash(rm *\"], \"x\": 1}\n";
  write_file(json, legacy);
  auto loaded = PermissionRules::load_with_source_from(f.project.path(), f.global());
  EXPECT_EQ(loaded.rules, (PermissionRules{{"Read(*)"}, {"Bash(rm *"}, M::Ask}));
  EXPECT_EQ(loaded.source, f.global());
  EXPECT_EQ(read_file(f.global()),
            "mode = \"ask\"\nallow = [\n    \"Read(*)\",\n]\ndeny = [\n    \"Bash(rm *\",\n]\n");
  EXPECT_EQ(read_file(json), legacy);
  // Once the TOML file exists the JSON file is not read again.
  write_file(json, "{\"mode\": \"bypass\"}");
  EXPECT_EQ(PermissionRules::load_with_source_from(f.project.path(), f.global()).rules.mode,
            M::Ask);
  for (const char* bad : {"{\"mode\": \"acceptEdits\"}", "{} x", "[]", "{\"allow\": [1]}"}) {
    EXPECT_EQ(parse_rules_json(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_rules_json(" {} \n"), PermissionRules{});
}

TEST(SessionRules, TheWrittenFormReadsBackWithARealTomlReader) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  testkit::TempDir dir;
  const PermissionRules rules{
      {"Bash(echo \"a\\b\")", "Write(é)", "tab\there"}, {"Bash(rm *", "x\x01y"}, M::Auto};
  const fs::path file = dir.path() / "sub" / "permissions.toml";
  ASSERT_TRUE(write_toml(file, rules));
  const fs::path empty = dir.path() / "empty.toml";
  ASSERT_TRUE(write_toml(empty, PermissionRules{}));
  EXPECT_EQ(read_file(empty), "mode = \"accept-edits\"\nallow = []\ndeny = []\n");
  for (const fs::path& p : {file, empty}) {
    rt::Command py;
    py.argv = {"/usr/bin/python3", "-c",
               "import json,sys,tomllib\n"
               "print(json.dumps(tomllib.load(open(sys.argv[1],'rb')), sort_keys=True))",
               p.string()};
    auto r = rt::run(py);
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : "");
    const auto got = nlohmann::json::parse(r->out);
    const PermissionRules& want = p == file ? rules : PermissionRules{};
    EXPECT_EQ(got["mode"], std::string(to_string(want.mode)));
    EXPECT_EQ(got["allow"].get<std::vector<std::string>>(), want.allow);
    EXPECT_EQ(got["deny"].get<std::vector<std::string>>(), want.deny);
  }
  // A rule that is not UTF-8 is refused, and nothing is written.
  const fs::path bad = dir.path() / "bad.toml";
  EXPECT_FALSE(write_toml(bad, PermissionRules{{"\xff"}, {}, M::Ask}));
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_FALSE(add_allow_rules_to_file(bad, {"\xfe"}, M::Ask));
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(write_toml("permissions.toml", PermissionRules{}).error().message(),
            "permissions path has no parent");
}

TEST(SessionRules, SaveEffectiveWritesTheFileInEffect) {
  testkit::TempHome home;
  testkit::TempDir project;
  PermissionRules r{{"A"}, {}, M::Ask};
  auto to = r.save_effective(project.path());
  ASSERT_TRUE(to);
  EXPECT_EQ(*to, home.path() / ".vesk" / "permissions.toml");
  write_file(project.path() / ".vesk" / "permissions.toml", "allow = []\n");
  to = r.save_effective(project.path());
  ASSERT_TRUE(to);
  EXPECT_EQ(*to, project.path() / ".vesk" / "permissions.toml");
  EXPECT_EQ(read_toml(*to), r);
}

}  // namespace
}  // namespace vesk::permissions
