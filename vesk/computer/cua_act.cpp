// One computer-use action as one driver tool call aimed at the window of the latest capture.
#include <fmt/format.h>

#include <limits>

#include "vesk/computer/cua.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::computer::backend::cua {

namespace {

Res<std::string> text_member(const Json& input, const std::string& key) {
  if (input.is_object()) {
    if (auto it = input.find(key); it != input.end() && it->is_string())
      return it->get<std::string>();
  }
  return std::unexpected("missing " + key);
}

// The scroll amount: a non-negative integer held to 1..50, else 3.
std::int64_t scroll_amount(const Json& input) {
  if (!input.is_object()) return 3;
  const auto it = input.find("amount");
  if (it == input.end() || !it->is_number_integer()) return 3;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u == 0 ? 1 : u > 50 ? 50 : static_cast<std::int64_t>(u);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0) return 3;
  return v == 0 ? 1 : v > 50 ? 50 : v;
}

}  // namespace

namespace act_map {

std::optional<std::int64_t> i64_of(const Json& input, const std::string& key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

Res<std::int64_t> req(const Json& input, const std::string& key) {
  if (auto v = i64_of(input, key)) return *v;
  return std::unexpected("missing " + key);
}

Res<Mapped> map(const std::string& action, std::int64_t pid, std::optional<std::int64_t> window,
                const Json& input) {
  if (action == "drag") {
    Json args{{"pid", pid}};
    for (const char* k : {"from_x", "from_y", "to_x", "to_y"}) {
      auto v = req(input, k);
      if (!v) return std::unexpected(v.error());
      args[k] = *v;
    }
    return Mapped{"drag", std::move(args)};
  }
  if (action == "click" || action == "perform_secondary_action") {
    Json args{{"button", action == "click" ? "left" : "right"}, {"pid", pid}};
    if (const auto element = i64_of(input, "element")) {
      if (!window) return std::unexpected(std::string("no window_id for element click"));
      args["element_index"] = *element;
      args["window_id"] = *window;
    } else {
      const auto x = i64_of(input, "x");
      const auto y = i64_of(input, "y");
      if (!x || !y) return std::unexpected(std::string("click requires element or x/y"));
      args["x"] = *x;
      args["y"] = *y;
    }
    return Mapped{"click", std::move(args)};
  }
  if (action == "scroll") {
    std::string direction = "down";
    if (input.is_object()) {
      if (auto d = input.find("direction"); d != input.end() && d->is_string())
        direction = d->get<std::string>();
    }
    return Mapped{"scroll",
                  Json{{"amount", scroll_amount(input)}, {"direction", direction}, {"pid", pid}}};
  }
  return act_keys::map(action, pid, window, input);
}

}  // namespace act_map

namespace act_keys {

Res<act_map::Mapped> map(const std::string& action, std::int64_t pid,
                         std::optional<std::int64_t> window, const Json& input) {
  if (action == "select_text")
    return std::unexpected(
        std::string("select_text needs backend = \"osascript\" (cua-driver has no select tool)"));
  if (action == "type_text") {
    auto text = text_member(input, "text");
    if (!text) return std::unexpected(text.error());
    return act_map::Mapped{"type_text", Json{{"pid", pid}, {"text", *text}}};
  }
  if (action == "set_value") {
    const auto element = act_map::i64_of(input, "element");
    if (!element)
      return std::unexpected(std::string("set_value on cua-driver requires `element` (SOM index)"));
    if (!window) return std::unexpected(std::string("no window_id"));
    auto text = text_member(input, "text");
    if (!text) return std::unexpected(text.error());
    return act_map::Mapped{
        "set_value",
        Json{{"element_index", *element}, {"pid", pid}, {"value", *text}, {"window_id", *window}}};
  }
  if (action == "press_key") {
    auto key = text_member(input, "key");
    if (!key) return std::unexpected(key.error());
    std::vector<std::string> parts;
    std::string_view rest = *key;
    for (;;) {
      const auto plus = rest.find('+');
      parts.push_back(util::lower_full(util::trim_white_space(rest.substr(0, plus))));
      if (plus == std::string_view::npos) break;
      rest.remove_prefix(plus + 1);
    }
    if (parts.size() == 1)
      return act_map::Mapped{"press_key", Json{{"key", parts.front()}, {"pid", pid}}};
    return act_map::Mapped{"hotkey", Json{{"keys", parts}, {"pid", pid}}};
  }
  return std::unexpected("unknown computer action: " + action);
}

}  // namespace act_keys

namespace act {

Res<Json> act(const CuaDriverBackend& b, const std::string& action, const Json& input) {
  std::int64_t pid = 0;
  std::optional<std::int64_t> window;
  {
    auto locked = state::cell().lock();
    if (!locked) return std::unexpected(locked.error());
    if (!(*locked)->active_pid)
      return std::unexpected(std::string("no active window \u2014 computer.get_app_state first"));
    pid = *(*locked)->active_pid;
    window = (*locked)->active_window_id;
  }
  auto mapped = act_map::map(action, pid, window, input);
  if (!mapped) return std::unexpected(mapped.error());
  auto& [tool, args] = *mapped;
  if (const auto element = act_map::i64_of(args, "element_index")) {
    auto locked = state::cell().lock();
    if (!locked) return std::unexpected(locked.error());
    const CuaState& st = **locked;
    if (!st.token_tools.empty() && st.token_tools.contains(tool)) {
      if (auto t = st.element_tokens.find(*element); t != st.element_tokens.end())
        args["element_token"] = t->second;
    }
  }
  auto out = call::call_tool(b, tool, args);
  if (!out) return std::unexpected(out.error());
  if (out->is_error)
    return std::unexpected("cua-driver action failed: " +
                           out->text.dump(-1, ' ', false, Json::error_handler_t::replace));
  return Json{{"backend", kBackendName}, {"driver_says", out->text}};
}

}  // namespace act

}  // namespace vesk::computer::backend::cua
