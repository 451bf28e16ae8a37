#include <gtest/gtest.h>

#include "vesk/tool/desktop_view/desktop_tool.h"
#include "vesk/tool/registry.h"

namespace vesk::tool {
namespace {
using nlohmann::json;

struct Expected {
  std::unique_ptr<Tool> (*factory)();
  const char* name;
  const char* description;
  const char* schema;
};

const Expected kTools[] = {
    {&desktop_view::factory, "desktop_view",
     "Switch Vesk Desktop to an inspector view. Views: hex, disasm, decompiler, graph, diff, "
     "strings, artifacts, patches.",
     R"({"type":"object","properties":{"view":{"type":"string","description":"Vesk Desktop view to show.","enum":["hex","disasm","decompiler","graph","diff","strings","artifacts","patches"]}},"required":["view"]})"},
    {&desktop_goto_address::factory, "desktop_goto_address",
     "Navigate Vesk Desktop hex, disassembly, decompiler, or graph views to an address.",
     R"({"type":"object","properties":{"address":{"type":"string","description":"Address to navigate to, for example 0x100003f40."},"view":{"type":"string","description":"Optional target view. Defaults to disasm.","enum":["hex","disasm","decompiler","graph"]}},"required":["address"]})"},
    {&desktop_open_binary::factory, "desktop_open_binary",
     "Open a binary file in Vesk Desktop's reverse engineering workspace.",
     R"({"type":"object","properties":{"path":{"type":"string","description":"Absolute or workspace-relative binary path."}},"required":["path"]})"},
    {&desktop_show_xrefs::factory, "desktop_show_xrefs",
     "Show callers and data/code cross-references for an address in Vesk Desktop. Use this for "
     "requests like 'show xrefs for 0x...' instead of grep.",
     R"({"type":"object","properties":{"address":{"type":"string","description":"Target address, for example 0x100003f40 or 112."}},"required":["address"]})"},
    {&desktop_decompile_function::factory, "desktop_decompile_function",
     "Ask Vesk Desktop to decompile a function by address and show the decompiler view.",
     R"({"type":"object","properties":{"address":{"type":"string","description":"Function start address, for example 0x100003f40."},"name":{"type":"string","description":"Optional function label."}},"required":["address"]})"},
};

TEST(DesktopTools, DeclaredButNotImplemented) {
  const Registry registry;
  for (const Expected& e : kTools) {
    SCOPED_TRACE(e.name);
    const auto t = e.factory();
    EXPECT_EQ(t->name(), e.name);
    EXPECT_EQ(t->description(), e.description);
    EXPECT_TRUE(t->aliases().empty());
    EXPECT_EQ(t->search_hint(), std::nullopt);
    EXPECT_FALSE(t->redundant_with_native_vision());
    EXPECT_FALSE(t->implemented());
    EXPECT_EQ(t->input_schema(), json::parse(e.schema));
    EXPECT_EQ(t->output_schema(), std::nullopt);
    EXPECT_FALSE(t->is_concurrency_safe());
    EXPECT_FALSE(t->should_defer());
    EXPECT_FALSE(t->requires_user_interaction());
    EXPECT_FALSE(t->validate_input(json::array()).failed);
    EXPECT_TRUE(t->check_permissions(json::object()).is_allow());
    // Registered: the registry finds it by name.
    const Tool* found = registry.find(e.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name(), e.name);
  }
}

TEST(DesktopTools, Acknowledgements) {
  struct Call {
    std::size_t tool;
    json input;
    ToolOutput want;
  };
  const std::vector<Call> calls = {
      {0, {{"view", "hex"}}, ToolOutput::ok("desktop view requested: hex")},
      {0, {{"view", "sideways"}}, ToolOutput::ok("desktop view requested: sideways")},
      {0, {{"view", 3}}, ToolOutput::err("tool error [input]: missing field 'view'")},
      {1,
       {{"address", "0x100003f40"}},
       ToolOutput::ok("desktop navigation requested: disasm at 0x100003f40")},
      {1,
       {{"address", "0x10"}, {"view", 7}},
       ToolOutput::ok("desktop navigation requested: disasm at 0x10")},
      {1,
       {{"address", "zz"}, {"view", "graph"}},
       ToolOutput::ok("desktop navigation requested: graph at zz")},
      {1, {{"view", "hex"}}, ToolOutput::err("tool error [input]: missing field 'address'")},
      {2,
       {{"path", "/no/such/file"}},
       ToolOutput::ok("desktop binary open requested: /no/such/file")},
      {2, json::array({"path"}), ToolOutput::err("tool error [input]: missing field 'path'")},
      {2, "path", ToolOutput::err("tool error [input]: missing field 'path'")},
      {3, {{"address", "112"}}, ToolOutput::ok("desktop xrefs requested for 112")},
      {3, json::object(), ToolOutput::err("tool error [input]: missing field 'address'")},
      {3, {{"address", 112}}, ToolOutput::err("tool error [input]: missing field 'address'")},
      {4,
       {{"address", "0x100003f40"}},
       ToolOutput::ok("desktop decompile requested: function at 0x100003f40")},
      {4,
       {{"address", "0x1"}, {"name", "_main"}},
       ToolOutput::ok("desktop decompile requested: _main at 0x1")},
      {4,
       {{"address", "0x1"}, {"name", nullptr}},
       ToolOutput::ok("desktop decompile requested: function at 0x1")},
      {4, {{"name", "_main"}}, ToolOutput::err("tool error [input]: missing field 'address'")},
  };
  for (const Call& c : calls) {
    const auto t = kTools[c.tool].factory();
    EXPECT_EQ(t->call(c.input, "/", {}), c.want) << t->name() << " " << c.input.dump();
  }
}

}  // namespace
}  // namespace vesk::tool
