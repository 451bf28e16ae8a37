// The provider picker's groups and stepping.
#include <array>
#include <string_view>

#include "vesk/provider/builtins.h"
#include "vesk/repl/state/pickers.h"

namespace vesk::repl {

namespace {
// Builds the provider list and moves the selection through it. The specs are sorted into five
// fixed groups, each with a header row, and headers and providers share one list. The selection is
// an index into that list, so creation and both steps skip headers to keep it on a provider.
struct Group {
  std::string_view label;
  std::vector<std::string_view> ids;  // empty: every id no other group takes
};
// Built once, on first use. The catch-all must stay last, because group_of returns the last index
// for an unlisted id.
const std::array<Group, 5>& groups() {
  static const std::array<Group, 5> g = {{
      {"Auto-Route", {"auto", "auto-route"}},
      {"Offline / Local", {"jan", "ollama", "offline", "lm-studio", "llamafile"}},
      {"Paid", {"openai", "anthropic"}},
      {"Free",
       {"zai", "groq", "kimi", "nvidia", "aliyun", "mistral", "cerebras", "together", "deepseek",
        "openrouter"}},
      {"Other", {}},
  }};
  return g;
}
// Ids must match exactly, case included: "openai" gives 2 (Paid), "OpenAI" gives 4 (Other).
std::size_t group_of(std::string_view id) {
  for (std::size_t g = 0; g + 1 < groups().size(); ++g)
    for (std::string_view x : groups()[g].ids)
      if (x == id) return g;
  return groups().size() - 1;
}
bool is_entry(const ProviderPickerItem& it) {
  return std::holds_alternative<ProviderPickerItem::ProviderEntry>(it.value);
}
}  // namespace

ProviderPickerState ProviderPickerState::create(const std::string& current) {
  std::vector<Spec> specs;
  for (auto& c : provider::config_loader::load_provider_specs())
    specs.push_back({std::move(c.id), std::move(c.display_name)});
  return create(current, specs);
}

ProviderPickerState ProviderPickerState::create(const std::string& current,
                                                const std::vector<Spec>& specs) {
  ProviderPickerState s;
  // Going group by group fixes the order of the groups, while providers inside a group keep the
  // order of `specs`. A header is added only with its first member, so empty groups do not show.
  for (std::size_t g = 0; g < groups().size(); ++g) {
    bool headed = false;
    for (const Spec& sp : specs) {
      if (group_of(sp.id) != g) continue;
      if (!headed) {
        s.items.push_back({ProviderPickerItem::GroupHeader{std::string(groups()[g].label)}});
        headed = true;
      }
      s.items.push_back({ProviderPickerItem::ProviderEntry{sp.id, sp.display_name}});
    }
  }
  std::optional<std::size_t> first, match;
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    auto* e = std::get_if<ProviderPickerItem::ProviderEntry>(&s.items[i].value);
    if (!e) continue;
    if (!first) first = i;
    if (!match && e->id == current) match = i;
  }
  // The current provider wins, then the first provider of the list; 0 is left for an empty list.
  s.selected = match ? *match : first ? *first : 0;
  s.current = current;
  return s;
}

void ProviderPickerState::select_down() {
  const std::size_t n = items.size();
  if (n == 0) {
    selected = 0;
    return;
  }
  // Brings an index past the end back into range before stepping.
  std::size_t pos = selected % n;
  // At most `n` steps: the last one comes back to the start, so a lone provider stays selected,
  // and a list without providers ends the loop unchanged.
  for (std::size_t k = 0; k < n; ++k) {
    pos = (pos + 1) % n;
    if (is_entry(items[pos])) {
      selected = pos;
      return;
    }
  }
}

void ProviderPickerState::select_up() {
  const std::size_t n = items.size();
  if (n == 0) {
    selected = 0;
    return;
  }
  std::size_t pos = selected % n;
  for (std::size_t k = 0; k < n; ++k) {
    // The index is unsigned, so 0 has to wrap to the last row explicitly.
    pos = pos == 0 ? n - 1 : pos - 1;
    if (is_entry(items[pos])) {
      selected = pos;
      return;
    }
  }
}

std::optional<std::string> ProviderPickerState::selected_provider_id() const {
  // `selected` is a public field and may point past the end or at a header; both give no id.
  if (selected >= items.size()) return std::nullopt;
  if (auto* e = std::get_if<ProviderPickerItem::ProviderEntry>(&items[selected].value))
    return e->id;
  return std::nullopt;
}

}  // namespace vesk::repl
