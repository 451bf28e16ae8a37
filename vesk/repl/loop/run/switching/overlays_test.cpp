// The overlay keys through the key map: the model picker with its folder editing, the folder
// modal and the provider picker, ending in the switch they ask for.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/engine/engine.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/repl/loop/run/keymap/dispatch.h"
#include "vesk/repl/loop/run/switching/named_provider_test.h"
#include "vesk/repl/loop/run/switching/switching.h"

namespace vesk::repl {
namespace {

namespace fs = std::filesystem;
using K = tui::KeyCode::Kind;
using model_catalog::ModelEntry;

// Feeds key events to the key dispatcher and checks what they leave behind: cursor, filter, hints,
// the pending action and the TOML files under a temporary home. The dispatcher gets nothing but
// the event and the AppState, so the overlay that takes a key follows from which of the state's
// optional overlays is set. Enter on a model or provider only stores a pending action; nothing
// here drains it, so the provider test calls the switch itself. The last test goes the other way
// and checks how the openers fill the pickers from an engine.
tui::KeyEvent key(K k, tui::KeyModifiers m = tui::KeyModifiers::None) {
  return tui::KeyEvent{tui::KeyCode::of(k), m};
}
tui::KeyEvent ch(char32_t c) { return tui::KeyEvent{tui::KeyCode::character(c)}; }

// The id doubles as the display name. It is copied into model_id first and moved from only
// afterwards, so those two lines must keep their order.
ModelEntry entry(std::string provider, std::string id) {
  ModelEntry e = model_catalog::synthetic("", "", "");
  e.provider = std::move(provider);
  e.model_id = id;
  e.display_name = std::move(id);
  e.available = true;
  return e;
}

// The home is declared before the state, so it is set up first and outlives the state that reads
// and writes files in it.
class OverlayKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    model_catalog::install({entry("", "__detect__"), entry("OpenAI", "gpt-a"),
                            entry("OpenAI", "gpt-b"), entry("Zeta", "z-1")});
    // Folder roots are cached between reads. Dropping them before the picker is created keeps the
    // roots of an earlier test's home out of this one; TearDown does the same for the next test.
    model_catalog::roots::invalidate();
    s.model_picker = ModelPickerState::create();
  }
  void TearDown() override { model_catalog::roots::invalidate(); }
  void press(const tui::KeyEvent& k) { loop::run::keymap::dispatch::route(k, s); }
  void type(std::string_view text) {
    // The cast stops a byte above 127 from being sign-extended into a huge code point. Each byte
    // becomes its own key press, so the text has to be ASCII.
    for (char c : text) press(ch(static_cast<unsigned char>(c)));
  }
  testkit::TempHome home;
  AppState s;
};

TEST_F(OverlayKeys, PickerNavigationFilterAndFavourite) {
  // The cursor counts display rows, headings included, so the wrap is checked against
  // display_rows() and not against the number of models.
  const std::size_t rows = s.model_picker->display_rows().size();
  press(key(K::Up));
  EXPECT_EQ(s.model_picker->cursor, rows - 1);
  press(key(K::Down));
  EXPECT_EQ(s.model_picker->cursor, 0u);
  // Moves the cursor off row 0 first; otherwise the check after typing could not tell a reset from
  // a cursor that never moved.
  press(key(K::Down));
  press(key(K::Down));
  type("gpt");
  EXPECT_EQ(s.model_picker->query, "gpt");
  EXPECT_EQ(s.model_picker->cursor, 0u);
  // Items counts models only. The display adds the OpenAI heading as row 0, which is why one Down
  // is needed to reach gpt-a.
  EXPECT_EQ(s.model_picker->items.size(), 2u);
  press(key(K::Down));  // gpt-a, under the OpenAI header
  press(ch(U'f'));
  EXPECT_EQ(testkit::tomllib_json(home.path() / ".vesk" / "favorites.toml"),
            R"({"favorites": ["gpt-a"]})");
  EXPECT_EQ(s.model_picker->query, "gpt");  // f is never typed into the filter
  press(key(K::Backspace));
  EXPECT_EQ(s.model_picker->query, "gp");
  press(key(K::Esc));
  EXPECT_FALSE(s.model_picker);
}

TEST_F(OverlayKeys, EnterOnDetectKeepsThePickerOpen) {
  // The "__detect__" entry comes first, without a heading.
  ASSERT_EQ(s.model_picker->selected_model_id(), "__detect__");
  press(key(K::Enter));
  ASSERT_TRUE(s.model_picker);
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->get_if<PendingAsync::ApplyModel>()->model_id, "__detect__");
  // Row 0 is the detect entry and row 1 the OpenAI heading, so two steps end on gpt-a in row 2.
  press(key(K::Down));
  press(key(K::Down));  // gpt-a
  press(key(K::Enter));
  EXPECT_FALSE(s.model_picker);
  // The second Enter replaces the action that the first one left in pending.
  EXPECT_EQ(s.pending->get_if<PendingAsync::ApplyModel>()->model_id, "gpt-a");
}

TEST_F(OverlayKeys, FolderModalAddsMutesAndRemoves) {
  const fs::path models = home.path() / "weights";
  fs::create_directories(models / "tiny");
  // The two files together make the folder count as one model. It lies one level below "weights",
  // within the depth of 2 that is saved for an added folder.
  std::ofstream(models / "tiny" / "config.json") << "{}";
  std::ofstream(models / "tiny" / "model.safetensors") << "x";
  testkit::LocalServerPortsLock lock;  // the reloads ask the local servers
  press(ch(U'a'));
  ASSERT_TRUE(s.folder_modal);
  type("/no/such");
  press(key(K::Enter));
  EXPECT_EQ(s.folder_modal->status, "Failed: not a folder: /no/such");
  EXPECT_EQ(s.folder_modal->input_text(), "/no/such");
  // A failed add keeps the typed path for correction, so its eight characters have to be erased
  // before the next one is typed.
  for (int i = 0; i < 8; ++i) press(key(K::Backspace));
  type(models.string());
  press(key(K::Enter));
  // A reload rebuilds from the sources: "Detect all models" and the folder's model.
  EXPECT_EQ(s.folder_modal->status, "Added \"weights\" — 2 models");
  // Only the path was typed: the label comes from the folder's own name, and the depth is filled
  // in.
  EXPECT_EQ(testkit::tomllib_json(home.path() / ".vesk" / "model-roots.toml"),
            R"({"raziduvo_root": "~/.vesk-raziduvo", "roots": [{"path": ")" + models.string() +
                R"(", "label": "weights", "depth": 2}]})");
  // Typed text makes d a character; with the input empty it asks to delete.
  type("xd");
  EXPECT_EQ(s.folder_modal->input_text(), "xd");
  press(key(K::Backspace));
  press(key(K::Backspace));
  press(ch(U'd'));
  ASSERT_TRUE(s.folder_modal->confirm_delete);
  // While the question is open, other keys are swallowed: x does not reach the input, and neither
  // key answers or withdraws the question.
  press(ch(U'x'));
  press(key(K::Down));
  EXPECT_EQ(s.folder_modal->input_text(), "");
  press(key(K::Esc));  // withdraws the question only
  EXPECT_TRUE(s.folder_modal);
  EXPECT_FALSE(s.folder_modal->confirm_delete);
  press(key(K::Esc));  // closes the modal; the picker refreshes and stays
  EXPECT_FALSE(s.folder_modal);
  ASSERT_TRUE(s.model_picker);
  // In the picker: m mutes the folder row, d asks, Enter removes.
  const auto rows = s.model_picker->display_rows();
  // Looks for the folder row by its type, because its index depends on how many headings and
  // models the display holds.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (std::holds_alternative<PickerRow::Root>(rows[i].value)) s.model_picker->cursor = i;
  press(ch(U'm'));
  EXPECT_EQ(s.model_picker->hint, "Folder muted — 2 models");
  press(ch(U'd'));
  EXPECT_EQ(s.model_picker->hint,
            "Delete " + models.string() + " from model-roots.toml? Enter confirm · Esc cancel");
  press(key(K::Enter));
  EXPECT_EQ(s.model_picker->hint, "Removed folder — 2 models");
  // Removing the last folder drops the whole "roots" array from the file and leaves the other key
  // in place.
  EXPECT_EQ(testkit::tomllib_json(home.path() / ".vesk" / "model-roots.toml"),
            R"({"raziduvo_root": "~/.vesk-raziduvo"})");
}

TEST_F(OverlayKeys, RootRowEditAndDeleteAreWithdrawnByEsc) {
  const fs::path root = home.path() / "weights";
  fs::create_directories(root);
  testkit::write_file(home.path() / ".vesk" / "model-roots.toml",
                      "[[roots]]\npath = \"" + root.string() + "\"\n");
  // SetUp created the picker before this file existed; without dropping the cached roots, the
  // folder row might not show up below.
  model_catalog::roots::invalidate();
  const std::string before = testkit::read_file(home.path() / ".vesk" / "model-roots.toml");
  // This reference points into the optional, so it must not be used once the last Esc has closed
  // the picker.
  auto& p = *s.model_picker;
  const auto rows = p.display_rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (std::holds_alternative<PickerRow::Root>(rows[i].value)) p.cursor = i;
  press(key(K::Enter));  // edits the root in place
  ASSERT_TRUE(p.editor);
  // The index counts configured folders, not display rows. Comparing the optional with 0 also
  // tells the first folder from no folder being edited.
  EXPECT_EQ(p.editing_root, 0u);
  EXPECT_EQ(p.add_text(), root.string());
  EXPECT_TRUE(p.hint.starts_with("Edit folder → model-roots.toml"));
  type("fa");  // typed into the editor, not taken as the favourite or add keys
  EXPECT_EQ(p.add_text(), root.string() + "fa");
  EXPECT_FALSE(s.folder_modal);
  press(key(K::Esc));
  EXPECT_FALSE(p.editor);
  EXPECT_FALSE(p.editing_root);
  EXPECT_EQ(p.hint, "");
  press(ch(U'd'));
  EXPECT_EQ(p.pending_delete, 0u);
  press(key(K::Esc));
  EXPECT_FALSE(p.pending_delete);
  EXPECT_EQ(p.hint, "");
  EXPECT_EQ(testkit::read_file(home.path() / ".vesk" / "model-roots.toml"), before);
  ASSERT_TRUE(s.model_picker);
  // With the folder modal open, the first Esc closes the modal and the second the picker.
  press(ch(U'a'));
  ASSERT_TRUE(s.folder_modal);
  press(key(K::Esc));
  EXPECT_FALSE(s.folder_modal);
  ASSERT_TRUE(s.model_picker);
  press(key(K::Esc));
  EXPECT_FALSE(s.model_picker);
}

TEST_F(OverlayKeys, ProviderPickerPagesWrapAndEnterSwitches) {
  s.model_picker.reset();
  s.provider_picker = ProviderPickerState::create(
      "groq", {{"openai", "OpenAI"}, {"anthropic", "Anthropic"}, {"groq", "Groq"}});
  // Groq has index 2. PageDown gives 2 + 5 = 7, and 7 mod 3 = 1 is Anthropic; Up then reaches
  // index 0, OpenAI.
  EXPECT_EQ(s.provider_picker->selected_provider_id(), "groq");
  press(key(K::PageDown));  // five steps over three providers: two after the start
  EXPECT_EQ(s.provider_picker->selected_provider_id(), "anthropic");
  press(key(K::Up));
  EXPECT_EQ(s.provider_picker->selected_provider_id(), "openai");
  press(key(K::Enter));
  EXPECT_FALSE(s.provider_picker);
  ASSERT_TRUE(s.pending);
  // A copy, so the id does not depend on the pending action inside the state that the handler is
  // given to change.
  const std::string id = s.pending->get_if<PendingAsync::ApplyProvider>()->provider_id;
  EXPECT_EQ(id, "openai");

  // The pending action's switch, with the key in the provider's env file.
  testkit::ScopedEnv no_key("OPENAI_API_KEY", nullptr);
  // With the variable unset above, the key can come only from this file, whose name is the
  // provider id in lower case.
  fs::create_directories(home.path() / ".vesk" / "providers");
  std::ofstream(home.path() / ".vesk" / "providers" / "openai.env") << "OPENAI_API_KEY=k\n";
  model_catalog::install({entry("OpenAI", "gpt-a")});
  auto p = std::make_unique<testing::NamedProvider>("groq", "");
  engine::Engine eng(std::move(p), tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
                     permissions::PermissionRules{}, "/", config::IdentityConfig{});
  session::Session session("s", "/");
  config::LoadedConfig cfg;
  testkit::TempDir work;
  cfg.workdir = work.path();
  loop::run::pending_drain::apply_model::handle_apply_provider(s, eng, session, cfg, id);
  ASSERT_FALSE(s.toasts.empty());
  EXPECT_EQ(s.toasts.back().text, "Switched to provider: openai");
  EXPECT_EQ(s.provider, "openai");

  s.provider_picker = ProviderPickerState::create("openai", {{"openai", "OpenAI"}});
  // The earlier Enter's action is still stored here. It is cleared so that the last check shows
  // whether Esc stores one.
  s.pending.reset();
  press(key(K::Esc));
  EXPECT_FALSE(s.provider_picker);
  EXPECT_FALSE(s.pending);
}

}  // namespace
}  // namespace vesk::repl

namespace vesk::repl {
namespace {

TEST(Openers, PickersOpenOnTheRunningProviderAndModel) {
  testkit::TempHome home;
  model_catalog::install({entry("OpenAI", "gpt-a")});
  model_catalog::roots::invalidate();
  engine::Engine eng(testing::named("openai", "gpt-a"),
                     tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
                     permissions::PermissionRules{}, "/", config::IdentityConfig{});
  AppState s;
  // Stands for a picker left open with a filter typed in; the empty query below shows that the
  // opener replaces it instead of reusing it.
  s.model_picker.emplace();
  s.model_picker->query = "old";
  loop::run::pending_drain::open_pickers::open_model_picker(s, eng);
  EXPECT_EQ(s.model_picker->current_model, "gpt-a");
  EXPECT_EQ(s.model_picker->query, "");
  EXPECT_EQ(s.model_picker->items.size(), 1u);
  loop::run::pending_drain::open_pickers::open_provider_picker(s, eng);
  // The name comes from the engine, since the provider in this fresh AppState was never set.
  EXPECT_EQ(s.provider_picker->current, "openai");
}

}  // namespace
}  // namespace vesk::repl
