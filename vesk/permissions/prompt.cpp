// The permission question of line mode and its reply slot.
#include "vesk/permissions/prompt.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace vesk::permissions::prompt {
namespace {

std::mutex slot_mutex;
std::optional<rt::Sender<PromptChoice>> slot;

std::string string_field(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string format_summary_pub(std::string_view tool_name, const nlohmann::json& input) {
  if (tool_name == "bash") return fmt::format("bash({})", string_field(input, "command"));
  if (tool_name == "write") return fmt::format("write({})", string_field(input, "path"));
  return std::string(tool_name);
}

void install_perm_reply(std::string_view tool_name, const nlohmann::json& input,
                        rt::Sender<PromptChoice> reply) {
  const std::string q = fmt::format("\x1b[33m! Allow {}? [y/n/a(lways)] \x1b[0m",
                                    format_summary_pub(tool_name, input));
  std::fwrite(q.data(), 1, q.size(), stdout);
  std::fflush(stdout);
  std::lock_guard lock(slot_mutex);
  // Dropping the old sender closes its channel: that question is answered "no".
  slot = std::move(reply);
}

std::optional<PromptChoice> parse_choice(std::string_view t) {
  for (std::string_view y : {"y", "Y", "yes", "YES", "Yes"}) {
    if (t == y) return PromptChoice::Yes;
  }
  for (std::string_view n : {"n", "N", "no", "NO", "No"}) {
    if (t == n) return PromptChoice::No;
  }
  for (std::string_view a : {"a", "A", "always", "ALWAYS", "Always"}) {
    if (t == a) return PromptChoice::Always;
  }
  return std::nullopt;
}

bool answer_perm_reply(std::string_view text) {
  auto choice = parse_choice(text);
  if (!choice) return false;
  std::optional<rt::Sender<PromptChoice>> tx;
  {
    std::lock_guard lock(slot_mutex);
    if (!slot) return false;
    tx = std::move(slot);
    slot.reset();
  }
  (void)tx->send(*choice);
  return true;
}

bool perm_reply_pending() {
  std::lock_guard lock(slot_mutex);
  return slot.has_value();
}

}  // namespace vesk::permissions::prompt
