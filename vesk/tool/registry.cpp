// Registration lists and the registry built from them.
#include "vesk/tool/registry.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "vesk/util/text_case.h"

namespace vesk::tool {
namespace {

struct Lists {
  std::mutex mutex;
  std::vector<ToolDescriptor> tools;
  std::vector<DynamicToolContributor> contributors;
};

// Function-local so that registration from any static initialiser finds it constructed.
Lists& lists() {
  static Lists l;
  return l;
}

// Static initialisers run in link order, which the build does not fix; the order in which the
// registry lists (and offers) tools is this one.
constexpr std::array<std::string_view, 47> kToolOrder = {
    "apply_patch",
    "web_fetch",
    "Task",
    "task_update",
    "task_create",
    "task_get",
    "task_list",
    "ask_user",
    "list",
    "glob",
    "edit",
    "desktop_goto_address",
    "desktop_open_binary",
    "todo_write",
    "lsp_rename",
    "read",
    "Multitask",
    "codemap",
    "write",
    "grep",
    "desktop_decompile_function",
    "desktop_show_xrefs",
    "web_search",
    "image_view",
    "zorbel_pane",
    "bash",
    "todo_read",
    "disasm",
    "spawn_subagents",
    "lsp_diagnostics",
    "lsp_references",
    "notebook_edit",
    "swift_string",
    "desktop_view",
    "lsp_symbols",
    "code_search",
    "multi_edit",
    "computer.get_app_state",
    "computer.type_text",
    "computer.press_key",
    "computer.drag",
    "computer.scroll",
    "computer.select_text",
    "computer.set_value",
    "computer.perform_secondary_action",
    "computer.click",
    "computer.list_apps",
};

std::size_t order_rank(std::string_view name) {
  auto it = std::find(kToolOrder.begin(), kToolOrder.end(), name);
  return static_cast<std::size_t>(it - kToolOrder.begin());
}

std::string lower(std::string_view text) { return util::lower_full(text); }

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

ToolRegistration::ToolRegistration(ToolDescriptor d) {
  std::lock_guard lock(lists().mutex);
  lists().tools.push_back(d);
}

ContributorRegistration::ContributorRegistration(DynamicToolContributor c) {
  std::lock_guard lock(lists().mutex);
  lists().contributors.push_back(c);
}

std::vector<ToolDescriptor> descriptors() {
  std::lock_guard lock(lists().mutex);
  return lists().tools;
}

std::vector<DynamicToolContributor> contributors() {
  std::lock_guard lock(lists().mutex);
  return lists().contributors;
}

Registry::Registry() {
  std::vector<std::unique_ptr<Tool>> built;
  for (const ToolDescriptor& d : descriptors()) {
    if (auto t = d.factory()) built.push_back(std::move(t));
  }
  std::stable_sort(built.begin(), built.end(), [](const auto& a, const auto& b) {
    return order_rank(a->name()) < order_rank(b->name());
  });
  tools_ = std::move(built);
  for (const DynamicToolContributor& c : contributors()) {
    for (auto& t : c.contribute()) {
      if (t) tools_.push_back(std::move(t));
    }
  }
}

const Tool* Registry::find(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t->name() == name) return t.get();
    for (std::string_view alias : t->aliases()) {
      if (alias == name) return t.get();
    }
  }
  return nullptr;
}

const Tool* Registry::find_exact(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t->name() == name) return t.get();
  }
  return nullptr;
}

std::vector<const Tool*> Registry::search(std::string_view query) const {
  const std::string q = lower(query);
  std::vector<const Tool*> out;
  for (const auto& t : tools_) {
    bool hit = contains(lower(t->name()), q);
    if (!hit) {
      for (std::string_view alias : t->aliases()) {
        if (contains(lower(alias), q)) {
          hit = true;
          break;
        }
      }
    }
    if (!hit) {
      if (auto hint = t->search_hint()) hit = contains(lower(*hint), q);
    }
    if (hit) out.push_back(t.get());
  }
  return out;
}

std::vector<const Tool*> Registry::read_only() const {
  std::vector<const Tool*> out;
  for (const auto& t : tools_) {
    if (t->is_concurrency_safe()) out.push_back(t.get());
  }
  return out;
}

}  // namespace vesk::tool
