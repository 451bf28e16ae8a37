// Configuration stack: value syntax, fill rules between the command line and both files, the
// environment bridge and the extension keys.
#include "win-tarvo-server/runtime/server_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "testkit/temp_home.h"

namespace quon {
namespace {

// Checks the configuration stack from the outside: tests write real files under temporary
// directories, run the stack or the single-file reader, and then look at the ServerConfig fields
// or the exported QETA_ variables. A variable that is absent reads as "<unset>", which keeps it
// apart from one that is set but empty. Variables outlive a parse, so within a test the order of
// files matters, and the fixture clears the ones it lists before each test. Two plain tests cover
// value parsing and home expansion without any file.
std::string env_or(const char* name, const char* fallback = "<unset>") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class ConfigStack : public ::testing::Test {
 protected:
  // The bridge leaves most variables that are already present alone, so a value left by the shell
  // or an earlier test would hide what a file exports.
  void SetUp() override {
    for (const char* v : {"QETA_ARCH", "QETA_KV_EVICT", "QETA_KV_TIER", "QETA_XMEM_DIR",
                          "QETA_KV_TIER_DIR", "QETA_MOE_STREAM", "QETA_MOE_ECAP", "QETA_THREADS",
                          "QETA_INT8_ACTIVATIONS", "QETA_NO_WARMUP"})
      unsetenv(v);
  }
  // The stack looks this file up through HOME, so it is found only while HOME leads to the
  // temporary home.
  std::string user_file(const std::string& text) {
    auto p = home_.path() / ".config/mlx-tarvo/config.toml";
    testkit::write_file(p, text);
    return p.string();
  }
  // Each call writes the same path, so a test has to read one file before it asks for the next.
  std::string other_file(const std::string& text) {
    auto p = dir_.path() / "server.conf";
    testkit::write_file(p, text);
    return p.string();
  }
  testkit::TempHome home_;
  testkit::TempDir dir_;
};

TEST(ConfigValue, ParsesQuotesCommentsAndBlanks) {
  // A # inside double quotes is text, and what follows the closing quote is dropped: "a # b"
  // trailing gives a # b. An unclosed quote runs to the end, and single quotes are ordinary
  // characters.
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"  abc  # remark", "abc"},
      {"\"a # b\" trailing", "a # b"},
      {"\"open to end", "open to end"},
      {"'single'", "'single'"},
      {"\"", ""},
      {"", ""},
      {"  \t ", ""},
      {"x=y", "x=y"},
      {"\" keep  \"", " keep  "},
      {"a\vb", "a\vb"},
  };
  for (const Case& c : cases) EXPECT_EQ(cfg_parse_value(c.raw), c.want) << c.raw;
  // Vertical tab and form feed do not count as blanks, so they also shield the spaces behind them.
  EXPECT_EQ(cfg_trim("\v x \f"), "\v x \f");
}

TEST(ConfigValue, ExpandsHomeOnlyForTildeSlash) {
  setenv("HOME", "/h", 1);
  EXPECT_EQ(cfg_expand_home("~/m"), "/h/m");
  EXPECT_EQ(cfg_expand_home("~"), "~");
  EXPECT_EQ(cfg_expand_home("~bob/m"), "~bob/m");
  EXPECT_EQ(cfg_expand_home("~\\m"), "~\\m");
  // Without HOME the value must stay whole; putting an empty prefix in its place would give /m.
  unsetenv("HOME");
  EXPECT_EQ(cfg_expand_home("~/m"), "~/m");
}

TEST_F(ConfigStack, FilePortFillsOnlyTheDefault) {
  std::string path = other_file("port = 9000\n");
  ServerConfig a;
  apply_config_stack(a, path);
  EXPECT_EQ(a.port, 9000);
  // A port that differs from the default 8765 counts as chosen, so 7000 survives the file's 9000.
  // The struct keeps no record of which fields were set, so an explicit 8765 looks untouched.
  ServerConfig b;
  b.port = 7000;
  apply_config_stack(b, path);
  EXPECT_EQ(b.port, 7000);
}

TEST_F(ConfigStack, ModelTildeExpandsFromFileOnly) {
  ServerConfig cfg;
  apply_config_stack(cfg, other_file("model = ~/models/tiny\n"));
  EXPECT_EQ(cfg.model, (home_.path() / "models/tiny").string());
}

// The user file is merged first, so model is no longer empty when the second file arrives, while
// host still has its default and takes 0.0.0.0.
TEST_F(ConfigStack, UserFileWinsOverConfigFile) {
  user_file("model = from-user\n");
  ServerConfig cfg;
  apply_config_stack(cfg, other_file("model = from-config\nhost = 0.0.0.0\n"));
  EXPECT_EQ(cfg.model, "from-user");
  EXPECT_EQ(cfg.host, "0.0.0.0");
}

TEST_F(ConfigStack, SectionHeadersCommentsAndOddLinesAreSkipped) {
  ServerConfig cfg;
  apply_config_stack(cfg, other_file("[server]\n# port = 1\nno equals here\n= 5\nport = 9100\n"));
  EXPECT_EQ(cfg.port, 9100);
  // The line splits at its first equals sign, so the rest, a=b, is the value.
  ServerConfig two = parse_server_config(other_file("host = a=b\n"));
  EXPECT_EQ(two.host, "a=b");
}

TEST_F(ConfigStack, UseMetalIsCaseSensitiveAndNeverTurnedOffByAFile) {
  EXPECT_THROW(parse_server_config(other_file("use_metal = True\n")), std::runtime_error);
  EXPECT_FALSE(parse_server_config(other_file("use_metal = 0\n")).use_metal);
  // The user file turns the flag on first; the later false counts as nothing to merge, not as a
  // request to turn it off.
  user_file("use_metal = 1\n");
  ServerConfig cfg;
  apply_config_stack(cfg, other_file("use_metal = false\n"));
  EXPECT_TRUE(cfg.use_metal);
}

TEST_F(ConfigStack, EnvironmentBridgeKeepsPresentVariablesExceptArch) {
  setenv("QETA_KV_EVICT", "lru", 1);
  setenv("QETA_ARCH", "FromEnv", 1);
  parse_server_config(other_file("kv_evict = fifo\narch = FromFile\nkv_tier = false\n"));
  EXPECT_EQ(env_or("QETA_KV_EVICT"), "lru");
  EXPECT_EQ(env_or("QETA_ARCH"), "FromFile");
  EXPECT_EQ(env_or("QETA_KV_TIER"), "<unset>");
  // The false case has to come before this one, since an exported variable would still be there
  // afterwards.
  parse_server_config(other_file("kv_tier = 1\n"));
  EXPECT_EQ(env_or("QETA_KV_TIER"), "1");
}

// Arch overwrites what is present, so the file read last wins, the reverse of model.
TEST_F(ConfigStack, ArchFromConfigFileWinsOverUserFile) {
  user_file("arch = UserArch\n");
  ServerConfig cfg;
  apply_config_stack(cfg, other_file("arch = ConfigArch\n"));
  EXPECT_EQ(env_or("QETA_ARCH"), "ConfigArch");
}

TEST_F(ConfigStack, ExtensionKeys) {
  // Both keys export to one variable, so the first line sets it and the second finds it present: x
  // stays, not y.
  parse_server_config(other_file("xmem = ~/x\nextended_memory = ~/y\n"));
  EXPECT_EQ(env_or("QETA_XMEM_DIR"), (home_.path() / "x").string());
  parse_server_config(other_file("kv_dir = ~/kv1\nkv_tier_dir = ~/kv2\n"));
  EXPECT_EQ(env_or("QETA_KV_TIER_DIR"), (home_.path() / "kv1").string());
  // False exports nothing at all, not a "0".
  parse_server_config(other_file("moe_expert_stream = false\n"));
  EXPECT_EQ(env_or("QETA_MOE_STREAM"), "<unset>");
  parse_server_config(other_file("moe_expert_stream = 1\nmoe_ecap = 12\n"));
  EXPECT_EQ(env_or("QETA_MOE_STREAM"), "1");
  EXPECT_EQ(env_or("QETA_MOE_ECAP"), "12");
  parse_server_config(other_file("int8_activations = 0\n"));
  EXPECT_EQ(env_or("QETA_INT8_ACTIVATIONS"), "<unset>");
  parse_server_config(other_file("int8_activations = true\n"));
  EXPECT_EQ(env_or("QETA_INT8_ACTIVATIONS"), "1");
}

// A word the reader gives no meaning would silently leave the setting off: every boolean key
// refuses it, naming the file, the line and the key, and nothing of the line takes effect.
TEST_F(ConfigStack, ABooleanKeyRefusesAWordThatIsNoBoolean) {
  struct Case {
    const char* key;
    const char* value;
    const char* var;  // what a "true" would set; must stay unset
  } cases[] = {
      {"int8_activations", "yes", "QETA_INT8_ACTIVATIONS"},
      {"int8_activations", "on", "QETA_INT8_ACTIVATIONS"},
      {"moe_expert_stream", "TRUE", "QETA_MOE_STREAM"},
      {"kv_tier", "no", "QETA_KV_TIER"},
      {"no_warmup", "2", "QETA_NO_WARMUP"},
      {"use_metal", "enabled", ""},
  };
  for (const Case& c : cases) {
    const std::string path =
        other_file(std::string("# settings\nport = 9000\n") + c.key + " = " + c.value + "\n");
    ServerConfig cfg;
    try {
      apply_config_stack(cfg, path);
      ADD_FAILURE() << c.key << " = " << c.value << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error: " + path + ":3: " + c.key + " = \"" + c.value +
                                           "\" is not a boolean; write true or false (or 1 or 0)");
    }
    // An empty name marks use_metal, which has no variable to look at.
    if (*c.var != '\0') {
      EXPECT_EQ(env_or(c.var), "<unset>") << c.key;
    }
  }
}

TEST_F(ConfigStack, InertKeysExportNothingAndUnknownKeysAreIgnored) {
  ServerConfig cfg;
  apply_config_stack(cfg, other_file("threads = 8\nupstream_port = 1\nwhatever = 3\n"));
  EXPECT_EQ(cfg.threads, 4);
  EXPECT_EQ(cfg.upstream_port, 8766);
  EXPECT_EQ(env_or("QETA_THREADS"), "<unset>");
}

TEST_F(ConfigStack, MalformedNumbersEndTheStartUp) {
  ServerConfig cfg;
  EXPECT_THROW(apply_config_stack(cfg, other_file("port = abc\n")), std::invalid_argument);
  // A threads value changes no setting but is still converted, so a number beyond the 32-bit range
  // stops the start-up. Text after leading digits is ignored: 9001abc gives 9001.
  EXPECT_THROW(apply_config_stack(cfg, other_file("threads = 99999999999\n")), std::out_of_range);
  EXPECT_EQ(parse_server_config(other_file("port = 9001abc\n")).port, 9001);
}

TEST_F(ConfigStack, WithoutHomeOnlyTheConfigFileIsRead) {
  user_file("model = from-user\n");
  std::string path = other_file("port = 9200\n");
  // The user file exists by now, so an empty model shows that it was not looked up, rather than
  // that it was absent.
  unsetenv("HOME");
  ServerConfig cfg;
  apply_config_stack(cfg, path);
  EXPECT_EQ(cfg.model, "");
  EXPECT_EQ(cfg.port, 9200);
  ServerConfig missing;
  apply_config_stack(missing, (dir_.path() / "absent").string());
  EXPECT_EQ(missing.port, 8765);
}

}  // namespace
}  // namespace quon
