// Tool budget settings, token estimates, depth shaping and the priority trim.
#include "vesk/engine/tool_budget.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::engine::tool_budget {
namespace {

// What ships with the program; a user tools.toml replaces it whole.
constexpr std::string_view kBuiltin = R"(# Tool budget for small local models.
[tools]
# Estimated tokens of the whole tool block; 0 disables the trim.
max_tool_tokens = 1200
local_providers = ["mlx"]
# Kept first when the block has to be trimmed.
priority = [
  "write", "read", "edit", "multi_edit", "apply_patch", "list", "glob", "grep", "bash",
  "disasm", "swift_string", "todo_write", "todo_read", "code_search", "codemap",
  "web_fetch", "web_search",
]
# Tools that keep their full schema before the session has used them.
core = ["read", "write", "edit", "list"]
)";

// Thrown by the readers below for a value of the wrong type, sign or count. parse() turns it into
// an empty result, so one bad value rejects the whole document and no half-filled config gets out.
struct Bad {};

// A lone string is not accepted as a list of one, and a single element that is not a string
// rejects the list. An empty array is fine and gives an empty list.
std::vector<std::string> read_strings(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) throw Bad{};
  std::vector<std::string> out;
  for (const auto& e : *a) {
    const auto* s = e.as_string();
    if (!s) throw Bad{};
    out.push_back(s->get());
  }
  return out;
}

// The sign is checked before the cast because -1 would otherwise become 2^64 - 1, a ceiling no
// tool block reaches. A float such as 5.0 is refused too, as it is not a TOML integer.
std::uint64_t read_u64(const toml::node& n) {
  const auto* i = n.as_integer();
  if (!i || i->get() < 0) throw Bad{};
  return static_cast<std::uint64_t>(i->get());
}

// Accepts two shapes: a table with named keys, or an array whose positions follow the field order
// of ToolBudgetConfig. Whatever is left out keeps its default, zero or an empty list.
ToolBudgetConfig read_config(const toml::node& n) {
  ToolBudgetConfig c;
  if (const toml::array* a = n.as_array()) {
    // Fewer than five items are allowed: [5, ["read"], ["mlx"]] sets the ceiling, the priority and
    // the local providers and leaves core and exclude empty.
    if (a->size() > 5) throw Bad{};
    for (std::size_t i = 0; i < a->size(); ++i) {
      const toml::node& v = *a->get(i);
      switch (i) {
        case 0:
          c.max_tool_tokens = read_u64(v);
          break;
        case 1:
          c.priority = read_strings(v);
          break;
        case 2:
          c.local_providers = read_strings(v);
          break;
        case 3:
          c.core = read_strings(v);
          break;
        case 4:
          c.exclude = read_strings(v);
          break;
      }
    }
    return c;
  }
  const toml::table* t = n.as_table();
  if (!t) throw Bad{};
  // Keys are looked up by name, so an unknown key in the table is ignored and does not reject the
  // file.
  if (const auto* v = t->get("max_tool_tokens")) c.max_tool_tokens = read_u64(*v);
  if (const auto* v = t->get("priority")) c.priority = read_strings(*v);
  if (const auto* v = t->get("local_providers")) c.local_providers = read_strings(*v);
  const auto* core = t->get("core");
  const auto* advertise = t->get("advertise");
  // Both keys name the same list, so a table holding both is refused, even when the two lists are
  // equal.
  if (core && advertise) throw Bad{};
  if (core || advertise) c.core = read_strings(core ? *core : *advertise);
  if (const auto* v = t->get("exclude")) c.exclude = read_strings(*v);
  return c;
}

// The match is exact and case-sensitive: "Read" is not covered by an entry "read".
bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

namespace store {

// The variable wins whenever it is set, even if its file does not exist; the home directory is not
// tried after it. The result is empty only when there is neither a variable nor a home directory.
std::optional<std::filesystem::path> config_path() {
  if (const char* v = std::getenv("VESK_TOOL_BUDGET_CONFIG")) return std::filesystem::path(v);
  if (auto home = platform::home_dir()) return *home / ".vesk" / "tools.toml";
  return std::nullopt;
}

std::optional<ToolBudgetConfig> parse(std::string_view text) {
  try {
    toml::table doc = toml::parse(text);
    const toml::node* tools = doc.get("tools");
    // A document without `tools` is valid and yields the defaults, so an empty settings file
    // switches the budget off and does not bring back the built-in settings.
    if (!tools) return ToolBudgetConfig{};
    return read_config(*tools);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  } catch (const Bad&) {
    return std::nullopt;
  }
}

// Reads the file anew on each call, so an edit counts from the next call on. A failure at any step
// falls through to the built-in text; the two are never merged.
ToolBudgetConfig load_config() {
  if (auto path = config_path()) {
    std::ifstream in(*path, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      if (!in.bad()) {
        const std::string text = buf.str();
        if (util::is_valid_utf8(text)) {
          if (auto c = parse(text)) return *c;
        }
      }
    }
  }
  return parse(kBuiltin).value_or(ToolBudgetConfig{});
}

}  // namespace store

namespace estimate {
std::uint64_t tool_tokens(const provider::ToolDef& tool) {
  std::uint64_t len = tool.name.size() + tool.description.size();
  try {
    // The strict handler throws on a string that is not valid UTF-8, and `len` then still holds
    // the name and description.
    len += tool.input_schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size();
  } catch (const nlohmann::json::exception&) {
    // A schema that cannot be written weighs nothing.
  }
  // Multiplying before dividing keeps the precision, and the result is rounded down: 392 bytes
  // give 466 * 100 / 466 = 100, and 4 bytes give 7800 / 466 = 16.
  return (len + 74) * 100 / 466;
}
// Rounds down per tool, not once for the sum, which matches how trim() adds up its costs.
std::uint64_t block_tokens(const std::vector<provider::ToolDef>& tools) {
  std::uint64_t sum = 0;
  for (const auto& t : tools) sum += tool_tokens(t);
  return sum;
}
}  // namespace estimate

std::vector<provider::ToolDef> apply_exclude(std::vector<provider::ToolDef> tools,
                                             const ToolBudgetConfig& cfg) {
  if (cfg.exclude.empty()) return tools;
  std::erase_if(tools, [&](const provider::ToolDef& t) { return listed(cfg.exclude, t.name); });
  return tools;
}

namespace depth {

// Shortens to the first sentence, or to at most 72 bytes. Results are cached under the full
// description for the life of the process, and the mutex guards that shared map, so a copy is
// returned.
std::string brief(const std::string& description) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(description); it != cache.end()) return it->second;
  std::size_t end = description.size();
  // The cut keeps the full stop and drops the space after it. A full stop at the very end or
  // before a line break does not match, and the full length stands.
  if (auto dot = description.find(". "); dot != std::string::npos) end = dot + 1;
  if (end > 72) {
    const std::string_view head(description.data(), 72);
    // Cuts before the last space in the first 72 bytes so that no word is split; without a space,
    // it backs up to a character boundary so that no UTF-8 sequence is split.
    auto space = head.rfind(' ');
    end = space != std::string_view::npos ? space : util::head_at_boundary(description, 72).size();
  }
  std::string b = description.substr(0, end);
  cache.emplace(description, b);
  return b;
}

std::vector<provider::ToolDef> shape(std::vector<provider::ToolDef> tools,
                                     const ToolBudgetConfig& cfg, const Names& used) {
  // An empty core list turns shaping off; without this check every unused tool would lose its
  // schema.
  if (cfg.core.empty()) return tools;
  for (auto& t : tools) {
    if (listed(cfg.core, t.name) || used.contains(t.name)) continue;
    t.description = brief(t.description);
    // Still an object schema, but with no parameters described, which is what makes the tool cheap
    // in the estimate.
    t.input_schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
  }
  return tools;
}

}  // namespace depth

namespace trim {

// A name listed twice gets its first position.
std::optional<std::size_t> rank(std::string_view name, const std::vector<std::string>& priority) {
  auto it = std::find(priority.begin(), priority.end(), name);
  if (it == priority.end()) return std::nullopt;
  return static_cast<std::size_t>(it - priority.begin());
}

std::vector<provider::ToolDef> trim(std::vector<provider::ToolDef> tools,
                                    const ToolBudgetConfig& cfg) {
  if (cfg.max_tool_tokens == 0 || tools.empty()) return tools;
  if (estimate::block_tokens(tools) <= cfg.max_tool_tokens) return tools;
  // Listed tools come first by rank. Unlisted ones compare as equal to each other, so the sort
  // must be stable to keep them in the order given.
  std::stable_sort(tools.begin(), tools.end(), [&](const auto& a, const auto& b) {
    auto ra = rank(a.name, cfg.priority), rb = rank(b.name, cfg.priority);
    if (!ra) return false;
    if (!rb) return true;
    return *ra < *rb;
  });
  std::vector<provider::ToolDef> kept;
  std::uint64_t total = 0;
  for (auto& t : tools) {
    const std::uint64_t cost = estimate::tool_tokens(t);
    // Skips this tool and goes on, so a smaller one later may still fit: with a ceiling of 100,
    // costs of 60, 50 and 30 keep the first and third. If no tool fits, the result is empty.
    if (total + cost > cfg.max_tool_tokens) continue;
    total += cost;
    kept.push_back(std::move(t));
  }
  return kept;
}

}  // namespace trim

// Exclusion holds for every provider, the rest for local ones only. Shaping has to come before the
// trim, which then weighs the shortened tools and can keep more of them.
std::vector<provider::ToolDef> gated(const ToolBudgetConfig& cfg, std::string_view provider_id,
                                     std::vector<provider::ToolDef> tools, const Names& used) {
  tools = apply_exclude(std::move(tools), cfg);
  if (!listed(cfg.local_providers, provider_id)) return tools;
  tools = depth::shape(std::move(tools), cfg, used);
  return trim::trim(std::move(tools), cfg);
}

std::vector<provider::ToolDef> apply(std::string_view provider_id,
                                     std::vector<provider::ToolDef> tools, const Names& used) {
  return gated(store::load_config(), provider_id, std::move(tools), used);
}

bool is_local_provider(std::string_view provider_id) {
  return listed(store::load_config().local_providers, provider_id);
}

}  // namespace vesk::engine::tool_budget
