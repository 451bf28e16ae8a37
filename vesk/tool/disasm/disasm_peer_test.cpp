// The disasm tool over llvm-otool-14's disassembly of an executable linked at test time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/tool/disasm/disasm.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::disasm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DisasmPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* t : {"clang-14", "ld64.lld-14", "llvm-otool-14", "llvm-nm-14"}) {
      int st = 0;
      testkit::run_shell(std::string("command -v ") + t, &st);
      if (st != 0) {
        missing_ = t;
        return;
      }
    }
    dir_ = new testkit::TempDir("disasm-peer");
    std::string src;
    // Twenty functions of a known size, and one long one for the cap.
    for (int i = 0; i < 20; ++i)
      src += fmt::format("__attribute__((noinline)) int verify_{0}(int x) {{ return x * {0} + 1; }}\n", i);
    src += "__attribute__((noinline)) long long_one(long x) {\n";
    for (int i = 0; i < 60; ++i) src += fmt::format("  x = x * {} + (x >> 3);\n", i + 3);
    src += "  return x;\n}\nint main(int c, char** v) { (void)v; return verify_3(c) + (int)long_one(c); }\n";
    testkit::write_file(dir_->path() / "d.c", src);
    const auto q = [](const fs::path& p) { return testkit::shell_quote(p.string()); };
    int st = 0;
    const std::string log = testkit::run_shell(
        "clang-14 -target x86_64-apple-macos11 -O1 -fno-stack-protector -c " + q(dir_->path() / "d.c") +
            " -o " + q(dir_->path() / "d.o") +
            " && ld64.lld-14 -arch x86_64 -platform_version macos 11.0 11.0 -e _main -o " +
            q(dir_->path() / "bin") + " " + q(dir_->path() / "d.o"),
        &st);
    ASSERT_EQ(st, 0) << log;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (missing_) GTEST_SKIP() << missing_ << " is not installed";
    // Only the Debian build of otool is wanted here, whatever else is on the search path.
    if (testkit::run_shell("command -v otool").empty() == false)
      GTEST_SKIP() << "another otool is on the search path";
  }
  static ToolOutput call(json input, const fs::path& cwd = "/") {
    return DisasmTool().call(std::move(input), cwd, {});
  }
  static std::string bin() { return (dir_->path() / "bin").string(); }

  static inline testkit::TempDir* dir_ = nullptr;
  static inline const char* missing_ = nullptr;
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(DisasmPeer, MenuOfLabels) {
  const ToolOutput out = call({{"binary", bin()}});
  ASSERT_FALSE(out.is_error) << out.content;
  const auto lines = lines_of(out.content);
  // The header line with the path, then one label per function symbol the symbol lister names.
  std::vector<std::string> names;
  for (const auto& l : lines_of(testkit::run_shell("llvm-nm-14 -n --defined-only " +
                                                   testkit::shell_quote(bin()))))
    if (l.find(" T ") != std::string::npos && l.find("__mh_execute_header") == std::string::npos)
      names.push_back(l.substr(l.rfind(' ') + 1) + ":");
  ASSERT_EQ(names.size(), 22u);
  ASSERT_EQ(lines.size(), 1 + 1 + names.size());
  EXPECT_EQ(lines[0], fmt::format("{} functions in {}. Call disasm again with symbol=<substr> for "
                                  "one function's code:",
                                  names.size() + 1, bin()));
  EXPECT_EQ(lines[1], bin() + ":");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), names);

  const ToolOutput capped = call({{"path", bin()}, {"max_lines", 5}});
  EXPECT_EQ(lines_of(capped.content).size(), 1 + 5 + 1u);
  EXPECT_TRUE(capped.content.ends_with("\n... (5-line cap)"));
  EXPECT_EQ(call({{"binary", bin()}, {"max_lines", 0}}).content,
            fmt::format("23 functions in {}. Call disasm again with symbol=<substr> for one "
                        "function's code:\n\n... (0-line cap)",
                        bin()));
}

TEST_F(DisasmPeer, OneFunctionBySubstring) {
  const ToolOutput out = call({{"binary", "bin"}, {"symbol", "verify_1"}}, dir_->path());
  ASSERT_FALSE(out.is_error) << out.content;
  const auto lines = lines_of(out.content);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "_verify_1:");  // the first in otool's order; verify_10 comes later
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(lines[i][0]))) << lines[i];
    EXPECT_EQ(lines[i].find(':'), std::string::npos) << lines[i];
  }
  EXPECT_EQ(out.content.find("... ("), std::string::npos);

  const ToolOutput full = call({{"binary", bin()}, {"symbol", "long_one"}, {"max_lines", 4000}});
  const std::size_t n = lines_of(full.content).size();
  ASSERT_GT(n, 60u);
  const ToolOutput cut = call({{"binary", bin()}, {"symbol", "long_one"}, {"max_lines", 50}});
  EXPECT_EQ(lines_of(cut.content).size(), 51u);
  EXPECT_TRUE(cut.content.ends_with("\n... (50-line cap)"));
  const ToolOutput exact = call({{"binary", bin()}, {"symbol", "long_one"}, {"max_lines", n}});
  EXPECT_EQ(exact.content, full.content);
  for (const json& cap : {json(-5), json(2.5), json("500")}) {
    const ToolOutput d = call({{"binary", bin()}, {"symbol", "long_one"}, {"max_lines", cap}});
    EXPECT_EQ(lines_of(d.content).size(), std::min<std::size_t>(n, 300) + (n > 300)) << cap.dump();
  }
  EXPECT_EQ(call({{"binary", bin()}, {"symbol", "long_one"}, {"max_lines", 0}}).content,
            "\n... (0-line cap)");

  EXPECT_EQ(call({{"binary", bin()}, {"symbol", "pushq"}}),
            ToolOutput::ok(fmt::format("no function label matching 'pushq' in {}", bin())));
  EXPECT_EQ(call({{"binary", bin()}, {"symbol", "VERIFY"}}).is_error, false);
}

TEST_F(DisasmPeer, Failures) {
  EXPECT_EQ(call({{"symbol", "x"}}),
            ToolOutput::err("tool error [input]: missing 'binary' — put the file path at the top "
                            "level, e.g. {\"binary\": \"file.txt\", …}"));
  const ToolOutput absent = call({{"binary", "absent"}}, dir_->path());
  EXPECT_TRUE(absent.is_error);
  EXPECT_TRUE(absent.content.starts_with("otool failed: ")) << absent.content;
  EXPECT_NE(absent.content.find("No such file or directory"), std::string::npos);
  testkit::TempDir empty("no-otool");
  testkit::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(call({{"binary", bin()}}),
            ToolOutput::err("failed to spawn otool: No such file or directory (os error 2)"));
}

TEST(Disasm, Interface) {
  DisasmTool t;
  EXPECT_EQ(t.name(), "disasm");
  EXPECT_TRUE(t.implemented());
  EXPECT_TRUE(t.is_concurrency_safe());
  EXPECT_FALSE(t.should_defer());
  EXPECT_TRUE(t.aliases().empty());
  const json schema = t.input_schema();
  EXPECT_EQ(schema["required"], json::array({"binary"}));
  EXPECT_EQ(schema["properties"]["max_lines"]["default"], 300);
  EXPECT_EQ(schema["properties"]["max_lines"]["type"], "integer");
  EXPECT_EQ(schema["properties"].size(), 4u);
  EXPECT_NE(Registry().find_exact("disasm"), nullptr);
  EXPECT_EQ(disasm_run::line_cap({{"max_lines", 10000}}), 4000u);
  EXPECT_EQ(disasm_run::line_cap(json::object()), 300u);
}

}  // namespace
}  // namespace vesk::tool::disasm
