// The ten tools: schemas as rendered, the snapshot rule of validation, and the dispatcher over a
// recording backend (the disabled refusal for all ten, argument passing, prefix stripping).
#include "vesk/tool/computer/computer.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/computer/recording_backend.h"
#include "vesk/computer/session.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::computer {
namespace {

using nlohmann::json;

std::vector<std::unique_ptr<Tool>> all_tools() {
  std::vector<std::unique_ptr<Tool>> out;
  for (auto f : {&factory_list_apps, &factory_get_app_state, &factory_click, &factory_drag,
                 &factory_scroll, &factory_press_key, &factory_type_text, &factory_set_value,
                 &factory_select_text, &factory_secondary})
    out.push_back(f());
  return out;
}

TEST(ComputerTools, SchemasAndFlags) {
  const std::pair<const char*, const char*> want[] = {
      {"computer.list_apps", R"({"properties":{},"type":"object"})"},
      {"computer.get_app_state",
       R"({"properties":{"app":{"type":"string"},"mode":{"enum":["som","vision","ax"],"type":"string"}},"type":"object"})"},
      {"computer.click",
       R"({"properties":{"app":{"type":"string"},"snapshot_id":{"type":"string"},"x":{"type":"integer"},"y":{"type":"integer"}},"required":["snapshot_id","x","y"],"type":"object"})"},
      {"computer.drag",
       R"({"properties":{"app":{"type":"string"},"from_x":{"type":"integer"},"from_y":{"type":"integer"},"snapshot_id":{"type":"string"},"to_x":{"type":"integer"},"to_y":{"type":"integer"}},"required":["snapshot_id","from_x","from_y","to_x","to_y"],"type":"object"})"},
      {"computer.scroll",
       R"({"properties":{"amount":{"maximum":20,"minimum":1,"type":"integer"},"app":{"type":"string"},"direction":{"enum":["up","down"],"type":"string"},"snapshot_id":{"type":"string"}},"required":["snapshot_id"],"type":"object"})"},
      {"computer.press_key",
       R"({"properties":{"app":{"type":"string"},"key":{"type":"string"},"snapshot_id":{"type":"string"}},"required":["snapshot_id","key"],"type":"object"})"},
      {"computer.type_text",
       R"({"properties":{"app":{"type":"string"},"snapshot_id":{"type":"string"},"text":{"type":"string"}},"required":["snapshot_id","text"],"type":"object"})"},
      {"computer.set_value",
       R"({"properties":{"app":{"type":"string"},"snapshot_id":{"type":"string"},"text":{"type":"string"}},"required":["snapshot_id","text"],"type":"object"})"},
      {"computer.select_text",
       R"({"properties":{"app":{"type":"string"},"mode":{"enum":["all"],"type":"string"},"snapshot_id":{"type":"string"}},"required":["snapshot_id"],"type":"object"})"},
      {"computer.perform_secondary_action",
       R"({"properties":{"app":{"type":"string"},"snapshot_id":{"type":"string"}},"required":["snapshot_id"],"type":"object"})"},
  };
  auto tools = all_tools();
  ASSERT_EQ(tools.size(), 10u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = *tools[i];
    EXPECT_EQ(t.name(), want[i].first);
    EXPECT_EQ(t.input_schema().dump(), want[i].second) << t.name();
    EXPECT_FALSE(t.is_concurrency_safe());
    EXPECT_TRUE(t.implemented());
    EXPECT_TRUE(t.aliases().empty());
    EXPECT_FALSE(t.output_schema());
    EXPECT_EQ(t.description(), i == 0 ? "List visible macOS apps for Computer Use."
                               : i == 1
                                   ? "Snapshot a macOS app and issue a fresh action snapshot_id."
                                   : "Perform a guarded Computer Use action against the "
                                     "current app session.");
    // Observing tools always pass; action tools need a string snapshot_id (empty passes).
    const bool observe = i < 2;
    for (const json& input : {json{{"x", 1}, {"y", 2}}, json{{"snapshot_id", 5}}, json::array()}) {
      const ValidationResult v = t.validate_input(input);
      EXPECT_EQ(v.failed, !observe) << t.name() << input.dump();
      if (!observe) {
        EXPECT_EQ(v.message, "missing snapshot_id from computer.get_app_state");
        EXPECT_EQ(v.code, 400);
      }
    }
    EXPECT_FALSE(t.validate_input({{"snapshot_id", ""}}).failed);
  }
  EXPECT_EQ(input_schema_for("computer.unknown"),
            input_schema_for("computer.perform_secondary_action"));
  // All ten are registered whatever the configuration says.
  Registry reg;
  for (const auto& w : want) EXPECT_NE(reg.find_exact(w.first), nullptr) << w.first;
}

TEST(ComputerTools, Dispatch) {
  testkit::TempHome home;
  vesk::computer::testing::Recording rec(home.path());
  const std::string disabled =
      "Computer Use is disabled. Set [computer] enabled = true in ~/.vesk/computer.toml";
  for (const auto& t : all_tools()) {
    EXPECT_EQ(t->call({{"snapshot_id", "x"}}, home.path(), {}), ToolOutput::err(disabled))
        << t->name();
  }
  EXPECT_TRUE(rec->calls.empty());

  testkit::write_file(home.path() / ".vesk/computer.toml",
                      "[computer]\nenabled = true\nbackend = \"cua-driver\"\nverify = false\n");
  // A run with no one to ask drives nothing unless its configuration says it may.
  const std::string unattended =
      "Computer Use is off in a non-interactive run. Set [computer] noninteractive = true in "
      "~/.vesk/computer.toml to let runs with no one to ask drive the desktop";
  for (const auto& t : all_tools())
    EXPECT_EQ(t->call({{"snapshot_id", "x"}}, home.path(), {}), ToolOutput::err(unattended))
        << t->name();
  EXPECT_TRUE(rec->calls.empty());
  testkit::write_file(home.path() / ".vesk/computer.toml",
                      "[computer]\nenabled = true\nbackend = \"cua-driver\"\nverify = false\n"
                      "noninteractive = true\n");
  EXPECT_EQ(call("computer.list_apps", json()),
            ToolOutput::ok(R"([{"frontmost":true,"name":"App","pid":321}])"));
  ASSERT_TRUE(vesk::computer::session::start_session("App", "foreground_control"));
  // A non-string app is passed as absent: the session's app is captured.
  auto snap = call("computer.get_app_state", {{"app", 5}, {"mode", "ax"}});
  ASSERT_FALSE(snap.is_error) << snap.content;
  EXPECT_EQ(rec->calls.back(), "capture App ax");
  const std::string id = json::parse(snap.content)["snapshot_id"];
  // The prefix goes however often it is repeated.
  auto done = call("computer.computer.click", {{"snapshot_id", id}, {"x", 1}, {"y", 2}});
  EXPECT_EQ(
      done.content,
      R"({"action":"click","app":"App","backend":"cua-driver","next":"Call computer.get_app_state before another action.","ok":true,"result":{"acted":"click"},"verification":null})");
  EXPECT_EQ(call("computer.click", {{"snapshot_id", id}}),
            ToolOutput::err("You first must call computer.get_app_state before taking an action."));
}

}  // namespace
}  // namespace vesk::tool::computer
