// Result elision settings and the newest-first walk over tool results.
#include "vesk/engine/result_elision.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "vesk/engine/tool_budget.h"
#include "vesk/util/utf8.h"

namespace vesk::engine::result_elision {
namespace {

// Reads a plain decimal number, with spaces around it and one leading plus allowed. Anything else
// gives the fallback, including a value too large for 64 bits. Zero is a valid value and is
// returned as such.
std::uint64_t read_number(const char* var, std::uint64_t fallback) {
  const char* v = std::getenv(var);
  if (!v || !util::is_valid_utf8(v)) return fallback;
  std::string_view s(v);
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return fallback;
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return fallback;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Requires the whole text to be used: for "5k" the parse succeeds with 5 but stops at the k, so
  // the fallback is returned.
  if (ec != std::errc() || p != s.data() + s.size()) return fallback;
  return n;
}

std::string note(std::uint64_t removed) {
  return fmt::format("\n… [{} older bytes elided — re-run to see again]", removed);
}

}  // namespace

namespace config {
std::optional<Settings> load() {
  if (const char* v = std::getenv("VESK_ELIDE"); v && std::string_view(v) == "off") {
    return std::nullopt;
  }
  return Settings{read_number("VESK_ELIDE_BUDGET", 18000), read_number("VESK_ELIDE_HEAD", 400),
                  read_number("VESK_ELIDE_KEEP", 1)};
}
}  // namespace config

namespace elide {
// Walks a copy from the newest block to the oldest, adding up the bytes that will be sent. A cut
// result adds only its shortened size, so an older one can still fit: with a budget of 18000 and
// results of 10000, 9000 and 5000 bytes, newest first, the second shrinks to about 450 and the
// third goes whole.
std::vector<provider::ApiMessage> elide(const std::vector<provider::ApiMessage>& messages,
                                        const Settings& st) {
  std::vector<provider::ApiMessage> copy = messages;
  std::uint64_t n = 0, used = 0;
  for (auto m = copy.rbegin(); m != copy.rend(); ++m) {
    for (auto b = m->content.rbegin(); b != m->content.rend(); ++b) {
      auto* r = std::get_if<provider::ContentBlock::ToolResult>(&b->value);
      if (!r) continue;
      ++n;
      const std::uint64_t len = r->content.size();
      // The newest `keep` results are never cut, yet they do use up the budget for the older ones.
      if (n <= st.keep) {
        used += len;
      } else if (st.head > 0 && st.head < len && st.budget < used + len) {
        // `head` is below `len` here, so the index is in range. The loop steps back over UTF-8
        // continuation bytes to keep the cut off the middle of a character.
        std::size_t cut = static_cast<std::size_t>(st.head);
        while (cut > 0 && (static_cast<unsigned char>(r->content[cut]) & 0xC0) == 0x80) --cut;
        std::string shortened = r->content.substr(0, cut) + note(len - cut);
        r->content = std::move(shortened);
        used += r->content.size();
      } else if (st.head == 0 && len > 0 && st.budget < used + len) {
        // With no head the note replaces everything. The `len > 0` test spares an empty result a
        // note about 0 bytes.
        r->content = note(len);
        used += r->content.size();
      } else {
        used += len;
      }
    }
  }
  return copy;
}
}  // namespace elide

// The settings are read from the environment on each call, and only for a local provider.
std::optional<std::vector<provider::ApiMessage>> apply(
    std::string_view provider_id, const std::vector<provider::ApiMessage>& messages) {
  if (!tool_budget::is_local_provider(provider_id)) return std::nullopt;
  auto settings = config::load();
  if (!settings) return std::nullopt;
  return elide::elide(messages, *settings);
}

}  // namespace vesk::engine::result_elision
