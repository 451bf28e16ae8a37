// The model picker's rows, cursor, favourites file and folder editing; the folder modal; the
// provider picker's groups and stepping.
#include "vesk/repl/state/pickers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/model_files/roots/roots.h"

namespace vesk::repl {
namespace {

namespace fs = std::filesystem;
using model_catalog::ModelEntry;

// Drives the picker states through their own methods and compares rows, cursor, messages and the
// files left on disk. The fixture gives each of its tests a temporary home and a catalogue of four
// entries made by `entry`, and `describe` turns the rows into one string, so a whole list is
// checked at once. Row numbers assigned to `cursor` refer to that string, counted from 0. The
// folder tests reload the catalogue, so their model counts do not come from the four entries. The
// provider picker needs no fixture, because it is given its specs directly.
ModelEntry entry(std::string provider, std::string id, std::string name = "") {
  ModelEntry e = model_catalog::synthetic("", "", "");
  e.provider = std::move(provider);
  e.model_id = std::move(id);
  e.display_name = name.empty() ? e.model_id : std::move(name);
  e.available = true;
  return e;
}

// Opened in binary mode so that the comparison sees the exact bytes, line ends included.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rows as short words: F favourites header, P:name(+ collapsed), M:id, S, R0.., A.
std::string describe(const ModelPickerState& s) {
  std::string out;
  for (const PickerRow& r : s.display_rows()) {
    if (!out.empty()) out += " ";
    // `if constexpr` is required here: the lambda is compiled once per row kind, and only some
    // kinds have `index` or `provider`.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, PickerRow::AddFolder>) out += "A";
          if constexpr (std::is_same_v<T, PickerRow::ScanHeader>) out += "S";
          if constexpr (std::is_same_v<T, PickerRow::Root>) out += "R" + std::to_string(v.index);
          if constexpr (std::is_same_v<T, PickerRow::FavoritesHeader>) out += "F";
          if constexpr (std::is_same_v<T, PickerRow::ProviderHeader>)
            out += "P:" + v.provider + (v.collapsed ? "+" : "");
          // A model row holds only a position, so the id comes from the state's `items`.
          if constexpr (std::is_same_v<T, PickerRow::Model>)
            out += "M:" + s.items[v.index].model_id;
        },
        r.value);
  }
  return out;
}

// `home` is a member, so it exists before SetUp and outlives TearDown. The roots are invalidated
// at both ends so that no test sees the folders of another.
class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_catalog::install({entry("Anthropic", "claude-x"), entry("OpenAI", "gpt-a"),
                            entry("OpenAI", "gpt-b"), entry("OpenAI", "o3-mini")});
    model_catalog::roots::invalidate();
  }
  void TearDown() override { model_catalog::roots::invalidate(); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // roots are invalidated.
  void write_roots(const std::string& text) {
    fs::create_directories(home.path() / ".vesk");
    std::ofstream(home.path() / ".vesk" / "model-roots.toml") << text;
    model_catalog::roots::invalidate();
  }
  testkit::TempHome home;
};

TEST_F(PickerTest, RowsGroupFavouritesAndFolders) {
  // The second root is disabled and must still get a row, R1; otherwise it could not be enabled
  // again from the list.
  write_roots("[[roots]]\npath = \"/a\"\n\n[[roots]]\npath = \"/b\"\nenabled = false\n");
  ModelPickerState s = ModelPickerState::create();
  EXPECT_EQ(describe(s), "P:Anthropic M:claude-x P:OpenAI M:gpt-a M:gpt-b M:o3-mini S R0 R1 A");
  // A favourite moves out of its provider group instead of showing twice, and an id without a
  // catalogue entry gets no row.
  s.favorites = {"gpt-b", "missing"};
  EXPECT_EQ(describe(s), "F M:gpt-b P:Anthropic M:claude-x P:OpenAI M:gpt-a M:o3-mini S R0 R1 A");
  // A query drops the folders (not the add row) and unmatched favourites.
  s.update_query("GPT-A");
  EXPECT_EQ(describe(s), "P:OpenAI M:gpt-a A");
  // The favourite is the group's only match here, so the provider header stays with no model below
  // it.
  s.favorites = {"gpt-a"};
  EXPECT_EQ(describe(s), "F M:gpt-a P:OpenAI A");
}

TEST_F(PickerTest, CollapseOnlyWhileQueryIsEmpty) {
  ModelPickerState s = ModelPickerState::create();
  // Rows 0 and 1 are the Anthropic header and its one model.
  s.cursor = 2;  // the OpenAI header
  s.toggle_collapse();
  EXPECT_EQ(describe(s), "P:Anthropic M:claude-x P:OpenAI+ S A");
  EXPECT_EQ(s.cursor, 2u);
  s.toggle_collapse();
  EXPECT_EQ(describe(s), "P:Anthropic M:claude-x P:OpenAI M:gpt-a M:gpt-b M:o3-mini S A");
  s.toggle_collapse();
  // A query shows a collapsed group open but keeps its name in `collapsed`, so clearing the query
  // folds it again.
  s.update_query("gpt");
  EXPECT_EQ(describe(s), "P:OpenAI M:gpt-a M:gpt-b A");
  s.toggle_collapse();  // shown expanded, so the toggle adds (it was there already)
  EXPECT_TRUE(s.collapsed.contains("OpenAI"));
  s.update_query("");
  EXPECT_EQ(describe(s), "P:Anthropic M:claude-x P:OpenAI+ S A");
}

TEST_F(PickerTest, CursorWrapsAndTypingResetsIt) {
  ModelPickerState s = ModelPickerState::create();
  // There are eight rows: two provider headers, four models, the scan header and the add row. Up
  // from row 0 therefore lands on row 7.
  const std::size_t n = s.display_rows().size();
  s.select_up();
  EXPECT_EQ(s.cursor, n - 1);
  EXPECT_TRUE(s.cursor_on_add_folder());
  s.select_down();
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_TRUE(s.cursor_on_header());
  s.cursor = 4;
  EXPECT_EQ(s.selected_model_id(), "gpt-b");
  s.push_char(U'o');
  EXPECT_EQ(s.cursor, 0u);
  // This character takes two bytes in UTF-8; pop_char must remove both, not just the last one.
  s.push_char(U'é');
  EXPECT_EQ(s.query, "oé");
  s.pop_char();
  EXPECT_EQ(s.query, "o");
  // refresh_items clamps a cursor past the end onto the last row.
  s.cursor = 99;
  s.refresh_items();
  EXPECT_EQ(s.cursor, s.display_rows().size() - 1);
}

TEST_F(PickerTest, FavouriteToggleWritesSortedToml) {
  ModelPickerState s = ModelPickerState::create();
  s.cursor = 4;  // gpt-b
  s.toggle_favorite();
  ASSERT_EQ(describe(s), "F M:gpt-b P:Anthropic M:claude-x P:OpenAI M:gpt-a M:o3-mini S A");
  s.cursor = 1;
  EXPECT_EQ(s.selected_model_id(), "gpt-b");
  // With gpt-b on top the rows are F, gpt-b, P:Anthropic, claude-x, P:OpenAI, gpt-a, which puts
  // gpt-a at 5. Once it moves up as well, claude-x sits at 4.
  s.cursor = 5;
  s.toggle_favorite();  // gpt-a
  s.cursor = 4;
  s.toggle_favorite();  // claude-x
  const fs::path file = home.path() / ".vesk" / "favorites.toml";
  EXPECT_EQ(testkit::tomllib_json(file), R"({"favorites": ["claude-x", "gpt-a", "gpt-b"]})");
  EXPECT_EQ(read(file), "favorites = [\n    \"claude-x\",\n    \"gpt-a\",\n    \"gpt-b\",\n]\n");
  // A header or the detection entry changes nothing.
  s.cursor = 0;
  s.toggle_favorite();
  EXPECT_EQ(s.favorites.size(), 3u);
  // Removing the last one writes an empty list.
  s.favorites = {"gpt-a"};
  s.cursor = 1;
  s.toggle_favorite();
  EXPECT_EQ(testkit::tomllib_json(file), R"({"favorites": []})");
}

TEST_F(PickerTest, LegacyJsonConvertedOnce) {
  namespace fav = model_picker::favorites;
  fs::create_directories(home.path() / ".vesk");
  { std::ofstream(fav::json_path()) << " [\"b\", \"a\", \"a\"]\n"; }
  // This first load triggers the conversion. The duplicate "a" disappears in the set, and the
  // white space around the array does no harm.
  EXPECT_EQ(fav::load_favorites(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(testkit::tomllib_json(fav::toml_path()), R"({"favorites": ["a", "b"]})");
  EXPECT_TRUE(fs::exists(fav::json_path()));
  // From now on the TOML file alone counts.
  { std::ofstream(fav::json_path()) << "[\"z\"]"; }
  EXPECT_EQ(fav::load_favorites(), (std::set<std::string>{"a", "b"}));
}

TEST_F(PickerTest, FavouriteFilesThatReadAsEmpty) {
  namespace fav = model_picker::favorites;
  // A null member means that file is not created for the case.
  struct Case {
    const char* json;
    const char* toml;
  };
  const Case cases[] = {
      {"[\"a\"] x", nullptr},    // text after the array: no conversion
      {"{\"a\": 1}", nullptr},   // not an array
      {nullptr, "other = 1\n"},  // no favorites key
      {nullptr, "favorites = \"a\"\n"}, {nullptr, "favorites = [\"a\", 1]\n"},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty directory; a TOML file left by an earlier case would keep the
    // JSON from being read.
    fs::remove_all(home.path() / ".vesk");
    fs::create_directories(home.path() / ".vesk");
    if (c.json) std::ofstream(fav::json_path()) << c.json;
    if (c.toml) std::ofstream(fav::toml_path()) << c.toml;
    EXPECT_TRUE(fav::load_favorites().empty()) << (c.json ? c.json : c.toml);
    // Unusable JSON must not leave a TOML file, since even an empty one would stop a later
    // conversion.
    if (c.json) {
      EXPECT_FALSE(fs::exists(fav::toml_path())) << c.json;
    }
  }
  // Extra keys are ignored when reading.
  { std::ofstream(fav::toml_path()) << "x = 2\nfavorites = [\"q\"]\n"; }
  EXPECT_EQ(fav::load_favorites(), std::set<std::string>{"q"});
}

TEST_F(PickerTest, FavouritesFollowHomeOrTheCurrentDirectory) {
  // The null value removes HOME for the length of the test.
  testkit::ScopedEnv unset("HOME", nullptr);
  EXPECT_EQ(model_picker::favorites::toml_path(), fs::path(".") / ".vesk" / "favorites.toml");
}

TEST_F(PickerTest, InlineFolderEditing) {
  const fs::path models = home.path() / "models";
  testkit::LocalServerPortsLock lock;  // the reloads ask the local servers
  // Each directory gets a config and a weights file, so the scan counts it as a model.
  for (const char* m : {"m1", "m2"}) {
    fs::create_directories(models / m);
    std::ofstream(models / m / "config.json") << "{}";
    std::ofstream(models / m / "model.safetensors") << "x";
  }
  ModelPickerState s = ModelPickerState::create();
  s.begin_add_folder();
  // The spaces and the tilde are deliberate: the file must hold the trimmed, expanded path, and
  // the label is its last component.
  s.editor->insert_str("  ~/models ");
  s.commit_add_folder();
  // A reload rebuilds from the sources: "Detect all models" and the two folders.
  EXPECT_EQ(s.hint, "Added \"models\" — 3 models");
  EXPECT_FALSE(s.editor);
  EXPECT_EQ(
      testkit::tomllib_json(home.path() / ".vesk" / "model-roots.toml"),
      R"({"roots": [{"path": ")" + models.string() + R"(", "label": "models", "depth": 2}]})");
  // Blank text: the editor closes and the file is untouched.
  const std::string before = read(home.path() / ".vesk" / "model-roots.toml");
  // Opens the editor on an existing root, so this also shows that a blank commit does not
  // overwrite that root's path.
  s.begin_edit_root(0, "");
  s.editor->insert_str("   ");
  s.commit_add_folder();
  EXPECT_EQ(s.hint, "");
  EXPECT_EQ(read(home.path() / ".vesk" / "model-roots.toml"), before);
  s.toggle_root(0);
  EXPECT_EQ(s.hint, "Folder muted — 2 models");
  // The cursor must be on the toggled root after the rebuild, so that pressing the key again acts
  // on the same folder.
  EXPECT_EQ(s.cursor_root_idx(), 0u);
  // A rejected path reports the error without a model count, because no reload happens. Root 0
  // survives and can be removed next.
  s.begin_edit_root(0, "/nope");
  s.commit_add_folder();
  EXPECT_EQ(s.hint, "Failed: not a folder: /nope");
  s.remove_root(0);
  EXPECT_EQ(s.hint, "Removed folder — 2 models");
}

TEST_F(PickerTest, FolderModalMessages) {
  const fs::path a = home.path() / "a", b = home.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  testkit::LocalServerPortsLock lock;  // the reloads ask the local servers
  FolderModalState m = FolderModalState::create();
  // With no roots yet, stepping keeps the selection at 0, and editing and deleting have nothing to
  // act on.
  m.down();
  EXPECT_EQ(m.selected, 0u);
  m.begin_edit();
  m.ask_delete();
  EXPECT_FALSE(m.editing);
  EXPECT_FALSE(m.confirm_delete);
  m.input.insert_str("/missing");
  m.commit_add();
  EXPECT_EQ(m.status, "Failed: not a folder: /missing");
  // A failed add keeps the typed text so that it can be corrected; the successful one below clears
  // the input.
  EXPECT_EQ(m.input_text(), "/missing");
  // insert_str adds to what is there, so a fresh text area is needed to drop the old path.
  m.input = tui::TextArea();
  m.input.insert_str(a.string());
  m.commit_add();
  EXPECT_EQ(m.status, "Added \"a\" — 2 models");
  EXPECT_EQ(m.input_text(), "");
  m.input.insert_str(a.string());
  m.commit_add();
  EXPECT_EQ(m.status, "Failed: already a scan root");
  m.input = tui::TextArea();
  m.input.insert_str(b.string());
  m.commit_add();
  // The selection follows the folder just added: /b is the second root, at index 1.
  EXPECT_EQ(m.selected, 1u);
  m.toggle_mute();
  EXPECT_EQ(m.status, "Muted — 2 models");
  m.begin_edit();
  // Unlike the picker's inline editor, the modal does not take empty text as a cancel. It tries
  // the empty path and reports the failure.
  m.input = tui::TextArea();
  m.commit_edit();
  EXPECT_EQ(m.status, "Failed: not a folder: ");
  // Only asks; the root goes when confirm_remove is called.
  m.ask_delete();
  EXPECT_EQ(m.status, "Delete " + b.string() + "? Enter confirm · Esc cancel");
  m.confirm_remove();
  EXPECT_EQ(m.status, "Removed — 2 models");
  EXPECT_EQ(m.selected, 0u);  // the last root went, so the selection moved up
  EXPECT_EQ(FolderModalState::root_count(), 1u);
}

TEST_F(PickerTest, BlinkFlipsEveryHalfSecond) {
  FolderModalState m = FolderModalState::create();
  // Times are taken relative to `blink_at`, so the test never has to sleep. The call at 499 ms
  // must not move that mark, or the one at 500 ms would not flip.
  const auto t0 = m.blink_at;
  EXPECT_FALSE(m.tick_cursor(t0 + std::chrono::milliseconds(499)));
  EXPECT_TRUE(m.tick_cursor(t0 + std::chrono::milliseconds(500)));
  EXPECT_FALSE(m.cursor_visible);
  m.reset_cursor_blink();
  EXPECT_TRUE(m.cursor_visible);
}

TEST(ProviderPicker, GroupsSelectionAndStepping) {
  using Spec = ProviderPickerState::Spec;
  // The specs are out of group order on purpose. "OpenAI" differs from "openai" only in case and
  // must land in Other, which shows that ids are compared exactly.
  const std::vector<Spec> specs = {{"groq", "Groq"},     {"OpenAI", "Capital"},
                                   {"openai", "OpenAI"}, {"ollama", "Ollama"},
                                   {"auto", "Auto"},     {"anthropic", "Claude"}};
  ProviderPickerState s = ProviderPickerState::create("openai", specs);
  std::string shown;
  for (const auto& it : s.items) {
    if (auto* g = std::get_if<ProviderPickerItem::GroupHeader>(&it.value))
      shown += "[" + g->label + "]";
    else
      shown += std::get<ProviderPickerItem::ProviderEntry>(it.value).id + ",";
  }
  EXPECT_EQ(
      shown,
      "[Auto-Route]auto,[Offline / Local]ollama,[Paid]openai,anthropic,[Free]groq,[Other]OpenAI,");
  EXPECT_EQ(s.selected_provider_id(), "openai");
  // An unknown current id selects the first provider, at 1 because row 0 is its group header.
  EXPECT_EQ(ProviderPickerState::create("nope", specs).selected, 1u);
  // Up from the first provider wraps to the last; Down from the last to the first.
  s.selected = 1;
  // The items are five headers and six providers. Up from 1 skips the header at 0 and wraps to 10;
  // Down from 10 skips the same header and returns to 1.
  s.select_up();
  EXPECT_EQ(s.selected_provider_id(), "OpenAI");
  s.select_down();
  EXPECT_EQ(s.selected_provider_id(), "auto");
  // Without specs no group gets a header either, so the list is truly empty.
  ProviderPickerState empty = ProviderPickerState::create("x", {});
  EXPECT_TRUE(empty.items.empty());
  empty.select_down();
  EXPECT_EQ(empty.selected, 0u);
  EXPECT_FALSE(empty.selected_provider_id());
}

}  // namespace
}  // namespace vesk::repl
