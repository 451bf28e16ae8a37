// The tool budget's settings, estimates, shaping and trim, and the capability-family
// projection with its family line, widening and round-0 choice.
#include "vesk/engine/tool_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/temp_home.h"
#include "vesk/engine/tool_projection.h"

namespace vesk::engine {
namespace {

using nlohmann::json;
using provider::ToolDef;
using tool_budget::ToolBudgetConfig;

// The schema is 17 bytes when written out, so def("a") has 1 + 10 + 17 = 28 bytes and costs (28 +
// 74) * 100 / 466 = 21 tokens.
ToolDef def(std::string name, std::size_t desc_bytes = 10) {
  return {std::move(name), std::string(desc_bytes, 'd'), json{{"type", "object"}}};
}
// Comparing the name lists checks which tools were kept and their order in one step.
std::vector<std::string> names(const std::vector<ToolDef>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Sets the variable for a scope, or removes it when the value is null; it is unset afterwards in
// both cases. Only the pointer to the name is kept, so the name must outlive the guard, as a
// literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ToolBudget, Estimates) {
  // (4 + 74) * 100 / 466 is 16.7, rounded down.
  EXPECT_EQ(tool_budget::estimate::tool_tokens({"", "", json()}), 16u);  // "null" is 4 bytes
  // 33 is the byte length of the compact schema. The description is sized so that the fixed 74
  // brings the sum to exactly 466 and the division leaves no remainder.
  ToolDef t{
      "abcd", std::string(388 - 33, 'x'), {{"type", "object"}, {"properties", json::object()}}};
  EXPECT_EQ(tool_budget::estimate::tool_tokens(t), 100u);  // L = 4 + 355 + 33 = 392
  EXPECT_EQ(tool_budget::estimate::block_tokens({t, t}), 200u);
}

TEST(ToolBudget, Briefs) {
  using tool_budget::depth::brief;
  EXPECT_EQ(brief("Find files matching a glob pattern. Supports ** for recursive matching. Returns "
                  "newline-separated list of matching paths."),
            "Find files matching a glob pattern.");
  EXPECT_EQ(brief("HTTP GET fetch. Same-host/www redirects auto-follow; cross-host redirects need "
                  "a new call."),
            "HTTP GET fetch.");
  // The first sentence ends beyond byte 72, so the cut falls on the last space before it, at byte
  // 65; "creating" would run past the limit.
  EXPECT_EQ(brief("Write content to a file, REPLACING the file's entire contents (or creating it "
                  "if it does not exist). This is"),
            "Write content to a file, REPLACING the file's entire contents (or");
  EXPECT_EQ(brief("Short and whole"), "Short and whole");
  // No space within the first 72 bytes and a character across byte 72: cut before it.
  const std::string wide = std::string(71, 'a') + "é" + "tail";
  // The two bytes of "é" sit at offsets 71 and 72, so a cut at 72 would split it.
  EXPECT_EQ(brief(wide), std::string(71, 'a'));
}

// The expected values tell two outcomes apart: a rejected or missing file gives the built-in
// settings (1200, "mlx" and the core list), while an accepted one gives its own values, with zero
// and empty lists for what it leaves out.
TEST(ToolBudget, SettingsFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: the file is missing
    std::uint64_t want_max;
    std::vector<std::string> want_local;
    std::vector<std::string> want_core;
  };
  // Repeats the core list of the built-in settings text, so the two have to change together, as do
  // the 1200 and "mlx" in the rows below.
  const std::vector<std::string> builtin_core = {"read", "write", "edit", "list"};
  const Case cases[] = {
      {"missing file", std::nullopt, 1200, {"mlx"}, builtin_core},
      {"only local providers",
       "[tools]\nlocal_providers = [\"mlx\", \"ollama\"]\n",
       0,
       {"mlx", "ollama"},
       {}},
      {"syntax error", "[tools\n", 1200, {"mlx"}, builtin_core},
      {"negative ceiling", "[tools]\nmax_tool_tokens = -1\n", 1200, {"mlx"}, builtin_core},
      {"core and advertise",
       "[tools]\ncore = [\"a\"]\nadvertise = [\"b\"]\n",
       1200,
       {"mlx"},
       builtin_core},
      {"advertise alone", "[tools]\nadvertise = [\"b\"]\n", 0, {}, {"b"}},
      {"no tools table", "", 0, {}, {}},
      {"positional", "tools = [5, [\"read\"], [\"mlx\"]]\n", 5, {"mlx"}, {}},
  };
  testkit::TempDir dir;
  const auto path = dir.path() / "tools.toml";
  // Points the loader at the temporary file, so the settings in the user's home directory play no
  // part.
  EnvGuard env("VESK_TOOL_BUDGET_CONFIG", path.c_str());
  for (const Case& c : cases) {
    // Without this, the case with no text would read the file left by the case before it. Removing
    // a file that is not there is no error.
    std::filesystem::remove(path);
    if (c.text) testkit::write_file(path, *c.text);
    ToolBudgetConfig cfg = tool_budget::store::load_config();
    EXPECT_EQ(cfg.max_tool_tokens, c.want_max) << c.name;
    EXPECT_EQ(cfg.local_providers, c.want_local) << c.name;
    EXPECT_EQ(cfg.core, c.want_core) << c.name;
  }
}

TEST(ToolBudget, GatedPipeline) {
  // The ceiling stays at its default of 0, so the trim passes everything and the differences seen
  // below come from exclusion and shaping.
  ToolBudgetConfig cfg;
  cfg.local_providers = {"mlx"};
  cfg.core = {"read"};
  cfg.exclude = {"bash"};
  // "Read" differs from the core entry "read" only in case, and is expected to be shaped like any
  // other tool.
  std::vector<ToolDef> tools = {def("read", 200), def("bash"), def("grep", 200), def("Read")};
  // Exclusion applies everywhere; shaping only for local providers.
  auto remote = tool_budget::gated(cfg, "anthropic", tools, {});
  EXPECT_EQ(names(remote), (std::vector<std::string>{"read", "grep", "Read"}));
  EXPECT_EQ(remote[1].description.size(), 200u);
  // With "bash" excluded the indexes are 0 for "read", 1 for "grep" and 2 for "Read".
  auto local = tool_budget::gated(cfg, "mlx", tools, {"grep"});
  EXPECT_EQ(local[0].input_schema, json({{"type", "object"}}));  // core keeps its schema
  EXPECT_EQ(local[1].description.size(), 200u);                  // used keeps its schema
  EXPECT_EQ(local[2].input_schema, json({{"properties", json::object()}, {"type", "object"}}));
}

TEST(ToolBudget, TrimByPriority) {
  ToolBudgetConfig cfg;
  // "b" is listed twice on purpose; its first position has to count, so its rank is 0 and not 3.
  cfg.priority = {"b", "big", "a", "b"};
  std::vector<ToolDef> tools = {def("u1"), def("a"), def("big", 2000), def("b"), def("u2")};
  // The four small tools cost 21 + 21 + 22 + 22 = 86, and "big" alone costs 449. The ceiling
  // equals the sum exactly, so this also checks that a block just reaching it is kept whole.
  cfg.max_tool_tokens =
      tool_budget::estimate::block_tokens({def("b"), def("a"), def("u1"), def("u2")});
  // Listed first in their order, then unlisted in given order; the big one is dropped and a
  // later smaller tool still fits.
  EXPECT_EQ(names(tool_budget::trim::trim(tools, cfg)),
            (std::vector<std::string>{"b", "a", "u1", "u2"}));
  // A block that fits is returned before the sort, so the given order is expected here and not the
  // priority order.
  cfg.max_tool_tokens = 100000;
  EXPECT_EQ(names(tool_budget::trim::trim(tools, cfg)), names(tools));  // under the ceiling
  // The tool costs 21 tokens, so nothing fits and an empty list is the right answer.
  cfg.max_tool_tokens = 1;
  EXPECT_TRUE(tool_budget::trim::trim({def("a")}, cfg).empty());
  EXPECT_EQ(tool_budget::trim::rank("b", cfg.priority), 0u);
}

// Tools as an engine would offer them, in registry order.
std::vector<ToolDef> offer() {
  std::vector<ToolDef> out;
  for (const char* n : {"read", "write", "edit", "list", "grep", "glob", "bash", "todo_write",
                        "web_fetch", "lsp_rename"}) {
    out.push_back(def(n));
  }
  return out;
}

// Compared in full, so the wording, the family order and the tools in brackets all have to match.
// The three families cover exactly the four tools held back from offer().
constexpr const char* kLine =
    "\n\nOther capability families exist but their tools are not attached this turn: "
    "search(grep,glob), tasks(todo_write), web(web_fetch). If the task needs one, reply with "
    "exactly FAMILY:<name> and it will be attached.";

TEST(ToolProjection, ProjectionAndFamilyLine) {
  auto p = tool_projection::project::c_project(offer(), {});
  EXPECT_EQ(names(p.tools),
            (std::vector<std::string>{"read", "write", "edit", "list", "bash", "lsp_rename"}));
  EXPECT_EQ(p.family_line, std::optional<std::string>(kLine));
  // With all three families widened nothing is held back, so all ten tools return and there is no
  // line to show.
  auto widened = tool_projection::project::c_project(offer(), {"search", "tasks", "web"});
  EXPECT_EQ(widened.tools.size(), offer().size());
  EXPECT_FALSE(widened.family_line);
}

TEST(ToolProjection, ModesAndProviders) {
  struct Case {
    const char* mode;
    const char* provider;
    std::size_t want_tools;
    bool want_line;
  };
  // A null mode leaves the variable unset: "mlx" is then projected and "anthropic" is not, while
  // "on" projects "anthropic" too. A projected offer has 6 tools and a family line, an untouched
  // one has 10 and none.
  for (const Case& c : {Case{nullptr, "mlx", 6, true}, Case{"on", "anthropic", 6, true},
                        Case{nullptr, "anthropic", 10, false}, Case{"off", "anthropic", 10, false},
                        Case{"OFF", "anthropic", 10, false}}) {
    EnvGuard env("VESK_TOOL_PROJECTION", c.mode);
    auto p = tool_projection::apply(c.provider, offer(), {}, {});
    EXPECT_EQ(p.tools.size(), c.want_tools) << (c.mode ? c.mode : "unset") << c.provider;
    EXPECT_EQ(p.family_line.has_value(), c.want_line) << (c.mode ? c.mode : "unset");
  }
}

TEST(ToolProjection, SeedingAndWidening) {
  using tool_projection::widen::detect;
  // Of the three tools only "grep" adds a family; "read" and "bash" are attached without widening.
  EXPECT_EQ(tool_projection::seed::seed_widened({"grep", "read", "bash"}),
            (tool_projection::Names{"search"}));
  const std::vector<std::string> offered = {"read", "web_fetch"};
  // The family name is matched without regard to case and returned in lower case.
  EXPECT_EQ(detect("please FAMILY:Web", {}, offered), "web");
  // Of two requests in the same text, the later one is returned.
  EXPECT_EQ(detect("FAMILY:web and FAMILY:search", {}, offered), "search");
  EXPECT_EQ(detect("", {{"1", "web_fetch", {}}}, offered), std::nullopt);
  EXPECT_EQ(detect("", {{"1", "todo_write", {}}}, offered), "tasks");
  EXPECT_EQ(detect("", {{"1", "web_fetch", {}}}, {}), "web");
  EXPECT_EQ(detect("nothing here", {}, offered), std::nullopt);
}

TEST(ToolProjection, RoundZeroChoice) {
  using provider::ToolChoice;
  using tool_projection::choice::compute;
  EXPECT_EQ(compute(true, {"read", "write", "lsp_rename"}), ToolChoice{ToolChoice::Required{}});
  EXPECT_EQ(compute(true, {"lsp_rename", "write", "mystery"}),
            ToolChoice{ToolChoice::Tool{"write"}});
  // A tool offered alone is forced by name, even one with an unfamiliar name.
  EXPECT_EQ(compute(true, {"mystery"}), ToolChoice{ToolChoice::Tool{"mystery"}});
  // Auto is expected when the flag is false, whatever is offered, and also when it is true but
  // there is no tool to choose.
  EXPECT_EQ(compute(false, {"read"}), ToolChoice{ToolChoice::Auto{}});
  EXPECT_EQ(compute(true, {}), ToolChoice{ToolChoice::Auto{}});
}

TEST(ToolProjection, FamilyFilesAllOrNothing) {
  // A set that holds an empty document gives no result at all, not a shorter list. In the next
  // check `tools` is a string where a list is needed.
  EXPECT_FALSE(tool_projection::table::parse_all({"name = \"x\"\ntools = [\"a\"]\n", ""}));
  EXPECT_FALSE(tool_projection::table::parse_all({"name = \"x\"\ntools = \"a\"\n"}));
  auto ok = tool_projection::table::parse_all(
      {"name = \"files\"\ntools = [\"read\"]\nbaseline = true\n"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<tool_projection::Family>{{"files", {"read"}, true}}));
}

}  // namespace
}  // namespace vesk::engine
