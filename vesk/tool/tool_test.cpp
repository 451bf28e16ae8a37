// Tests of the tool interface defaults, the registry's look-ups, the argument readers and the
// dispatch helpers.
#include <gtest/gtest.h>

#include "vesk/tool/builder.h"
#include "vesk/tool/dispatch.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool {
namespace {

using nlohmann::json;

class NamedTool : public Tool {
 public:
  NamedTool(std::string name, std::vector<std::string> aliases = {},
            std::optional<std::string> hint = std::nullopt, bool safe = false)
      : name_(std::move(name)), aliases_(std::move(aliases)), hint_(std::move(hint)), safe_(safe) {}
  std::string_view name() const override { return name_; }
  // Every instance has this text, including the words "file" and "tests"; the search test relies
  // on that to show that descriptions are not searched.
  std::string_view description() const override { return "a file tool for tests"; }
  std::vector<std::string_view> aliases() const override {
    return {aliases_.begin(), aliases_.end()};
  }
  std::optional<std::string_view> search_hint() const override {
    if (hint_) return std::string_view(*hint_);
    return std::nullopt;
  }
  bool is_concurrency_safe() const override { return safe_; }
  json input_schema() const override { return {{"type", "object"}}; }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    return ToolOutput::ok(name_ + ":" + input.dump());
  }

 private:
  std::string name_;
  std::vector<std::string> aliases_;
  std::optional<std::string> hint_;
  bool safe_;
};

// The four tools differ on purpose: "read" and "write" have aliases and hints, "list" has neither
// but is concurrency-safe like "read", and "bash" has only its name.
Registry sample_registry() {
  std::vector<std::unique_ptr<Tool>> tools;
  tools.push_back(std::make_unique<NamedTool>("read", std::vector<std::string>{"cat", "view"},
                                              "read file contents with optional line range", true));
  tools.push_back(std::make_unique<NamedTool>("write", std::vector<std::string>{"create"},
                                              "create or overwrite a file with atomic write"));
  tools.push_back(
      std::make_unique<NamedTool>("list", std::vector<std::string>{}, std::nullopt, true));
  tools.push_back(std::make_unique<NamedTool>("bash"));
  return Registry(std::move(tools));
}

// Keeps the order, so callers check the sequence as well as the members. The names are copied, so
// the result may outlive the registry it came from.
std::vector<std::string> names(const std::vector<const Tool*>& tools) {
  std::vector<std::string> out;
  for (const Tool* t : tools) out.emplace_back(t->name());
  return out;
}

// Aliases, hint and concurrency come from NamedTool's constructor defaults here; the other answers
// come from Tool itself.
TEST(ToolDefaults, ToolThatDefinesNothingOptionalAnswersTheDefaults) {
  NamedTool t("plain");
  EXPECT_TRUE(t.aliases().empty());
  EXPECT_FALSE(t.search_hint());
  EXPECT_FALSE(t.redundant_with_native_vision());
  EXPECT_TRUE(t.implemented());
  EXPECT_FALSE(t.output_schema());
  EXPECT_FALSE(t.is_concurrency_safe());
  EXPECT_FALSE(t.should_defer());
  EXPECT_FALSE(t.requires_user_interaction());
  EXPECT_EQ(t.validate_input(json::object()), ValidationResult::valid());
  EXPECT_TRUE(t.check_permissions(json::object()).is_allow());
}

// "Read" finds nothing because matching is case-sensitive, and an empty query matches no tool.
TEST(Registry, FindMatchesNameOrAliasExactly) {
  Registry r = sample_registry();
  struct Case {
    const char* query;
    const char* found;  // nullptr: nothing
  };
  for (const Case& c : {Case{"read", "read"}, Case{"cat", "read"}, Case{"view", "read"},
                        Case{"Read", nullptr}, Case{"create", "write"}, Case{"", nullptr}}) {
    const Tool* t = r.find(c.query);
    if (c.found) {
      ASSERT_NE(t, nullptr) << c.query;
      EXPECT_EQ(t->name(), c.found) << c.query;
    } else {
      EXPECT_EQ(t, nullptr) << c.query;
    }
  }
  // find_exact looks at names alone, so an alias that find accepts gives nullptr here.
  EXPECT_EQ(r.find_exact("cat"), nullptr);
  EXPECT_EQ(r.find_exact("read")->name(), "read");
}

TEST(Registry, SearchIgnoresCaseAndDescriptions) {
  Registry r = sample_registry();
  // "list" and "bash" also have "file" in their description but not in a name, alias or hint, so
  // they must not appear.
  EXPECT_EQ(names(r.search("FILE")), (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(names(r.search("tests")), std::vector<std::string>{});  // description only
  // An empty query matches every tool, the opposite of what find does with one.
  EXPECT_EQ(names(r.search("")), (std::vector<std::string>{"read", "write", "list", "bash"}));
  EXPECT_EQ(names(r.search("CAT")), std::vector<std::string>{"read"});
}

TEST(Registry, ReadOnlyListsConcurrencySafeToolsInOrder) {
  // The temporary registry lives until the end of the full expression, long enough for names to
  // copy from the tools it owns.
  EXPECT_EQ(names(sample_registry().read_only()), (std::vector<std::string>{"read", "list"}));
}

// Registered out of the program's order on purpose: the registry restores it.
std::unique_ptr<Tool> make_grep() { return std::make_unique<NamedTool>("grep"); }
std::unique_ptr<Tool> make_apply_patch() { return std::make_unique<NamedTool>("apply_patch"); }
// A name outside the program's order; the test below expects it after the ones that order knows.
std::unique_ptr<Tool> make_unlisted() { return std::make_unique<NamedTool>("zz_test_only"); }
// A contributor returns a whole batch of tools where a plain registration makes one, and its tools
// are placed last.
std::vector<std::unique_ptr<Tool>> contribute() {
  std::vector<std::unique_ptr<Tool>> v;
  v.push_back(std::make_unique<NamedTool>("mcp__srv__echo"));
  return v;
}
// These objects register when they are constructed, in the order grep, zz_test_only, apply_patch,
// which differs from the order expected below.
const ToolRegistration kGrep{{&make_grep}};
const ToolRegistration kUnlisted{{&make_unlisted}};
const ToolRegistration kPatch{{&make_apply_patch}};
const ContributorRegistration kMcp{{&contribute}};

// A default-constructed Registry collects whatever is registered in the test program. The
// comparison is exact, so one more registration linked into it would change the result.
TEST(Registry, BuiltFromRegistrationsInProgramOrderThenContributors) {
  Registry r;
  std::vector<std::string> got;
  for (const auto& t : r.tools()) got.emplace_back(t->name());
  EXPECT_EQ(got,
            (std::vector<std::string>{"apply_patch", "grep", "zz_test_only", "mcp__srv__echo"}));
}

TEST(ToolBuilder, OverridesAliasesAndHintAndForwardsTheRest) {
  auto b = std::make_unique<ToolBuilder>(std::make_unique<NamedTool>("read"));
  // The builder has to be configured before it is moved into the vector, since b is null
  // afterwards.
  b->with_aliases({"peek"}).with_search_hint("look inside");
  std::vector<std::unique_ptr<Tool>> v;
  v.push_back(std::move(b));
  Registry r(std::move(v));
  const Tool* t = r.find("peek");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->search_hint(), "look inside");
  // The "read:" prefix shows that the call reached the wrapped tool with its input unchanged.
  EXPECT_EQ(t->call(json{{"a", 1}}, "/", {}), ToolOutput::ok("read:{\"a\":1}"));
}

TEST(ArgumentReaders, GetStr) {
  EXPECT_EQ(*helpers::get_str(json{{"path", "a.txt"}}, "path"), "a.txt");
  // Arguments that are not an object, a value of the wrong type and a missing key all give the
  // same message. The array that contains the word "path" is there to show that an element is not
  // taken for a key.
  for (const json& args :
       {json::array({"path"}), json("path"), json(nullptr), json{{"path", 3}}, json::object()}) {
    auto r = helpers::get_str(args, "path");
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error().display(), "tool error [input]: missing field 'path'");
  }
}

TEST(ArgumentReaders, GetStrAliased) {
  // The number under "path" is passed over and the search goes on to "file_path", so a wrong type
  // under one name does not hide a usable value under the next.
  EXPECT_EQ(*helpers::get_str_aliased(json{{"path", 3}, {"file_path", "b"}}, {"path", "file_path"}),
            "b");
  auto r = helpers::get_str_aliased(json::object(), {"path", "file_path"});
  ASSERT_FALSE(r);
  // The message names only the first of the accepted keys.
  EXPECT_EQ(r.error().display(),
            "tool error [input]: missing 'path' — put the file path at the top level, e.g. "
            "{\"path\": \"file.txt\", …}");
}

TEST(ArgumentReaders, GetU64AndGetBool) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The numbers are parsed from text so that they get the types a real JSON input would have.
  // "5e0" is whole in value but parses as floating point, so it is refused just like "5.5".
  for (const Case& c :
       {Case{"5", 5}, Case{"0", 0}, Case{"5.5", std::nullopt}, Case{"-1", std::nullopt},
        Case{"\"5\"", std::nullopt}, Case{"5e0", std::nullopt}, Case{"true", std::nullopt}}) {
    json args = {{"n", json::parse(c.text)}};
    EXPECT_EQ(helpers::get_u64(args, "n"), c.want) << c.text;
  }
  EXPECT_EQ(helpers::get_u64(json{{"n", 7}}, "n"), 7u);  // a signed integer built in code
  EXPECT_EQ(helpers::get_bool(json{{"b", true}}, "b"), true);
  // Neither the string "true" nor the number 1 is converted; only a JSON boolean counts.
  EXPECT_EQ(helpers::get_bool(json{{"b", "true"}}, "b"), std::nullopt);
  EXPECT_EQ(helpers::get_bool(json{{"b", 1}}, "b"), std::nullopt);
}

// An Ask verdict becomes an error output too, and its suggestions do not appear in the text.
TEST(Dispatch, DenyOutputTexts) {
  EXPECT_EQ(dispatch::deny_output(PermissionDecision::deny("no writes")),
            ToolOutput::err("tool denied: no writes"));
  EXPECT_EQ(dispatch::deny_output(PermissionDecision::ask("confirm", {"edit sandbox.toml"})),
            ToolOutput::err("tool requires permission: confirm"));
}

// One rules object is changed from step to step, so the order of the checks matters. An empty
// optional means the gate raises no objection; otherwise it holds the error output.
TEST(Dispatch, GateAppliesTheModesRules) {
  using permissions::AgentMode;
  permissions::PermissionRules rules;
  rules.deny = {"write"};
  const json input = {{"path", "a.txt"}};
  EXPECT_EQ(dispatch::gate::check(&rules, AgentMode::Build, "write", input, "/"),
            ToolOutput::err("permission denied: write not allowed under current mode"));
  // With no rules at all, the gate lets the same call through that the deny list stopped.
  EXPECT_EQ(dispatch::gate::check(nullptr, AgentMode::Build, "write", input, "/"), std::nullopt);
  // The deny entry is removed first, so that the mode alone decides the remaining checks.
  rules.deny.clear();
  rules.mode = permissions::PermissionMode::Ask;
  EXPECT_EQ(dispatch::gate::check(&rules, AgentMode::Ask, "write", input, "/"),
            ToolOutput::err("permission required: write needs approval"));
  // The same write that needed approval under Ask now passes without it.
  rules.mode = permissions::PermissionMode::AcceptEdits;
  EXPECT_EQ(dispatch::gate::check(&rules, AgentMode::Build, "write", input, "/"), std::nullopt);
}

}  // namespace
}  // namespace vesk::tool
