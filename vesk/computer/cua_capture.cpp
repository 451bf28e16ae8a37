// Choosing the driver's window for an application and capturing it in one of the three modes.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <system_error>

#include "vesk/computer/b64.h"
#include "vesk/computer/cua.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/platform.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::computer::backend::cua {

namespace {

std::uint64_t epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ASCII letters and digits stay, every other character (a multi-byte one counts once) becomes
// "-".
std::string file_word(std::string_view text) {
  // "Café 2" becomes "Caf--2": the two bytes of "é" give one dash and the space gives another.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    // Only a lead byte gathers the continuation bytes after it, up to four bytes in all. A stray
    // continuation byte stands alone and gives its own dash.
    if (c >= 0xC0) {
      while (i + len < text.size() && len < 4 &&
             (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
        ++len;
    }
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return out;
}

// A missing member and one that is not a string both give empty text, so a window without a title
// is still usable.
std::string str_or_empty(const Json& obj, const char* key) {
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

namespace windows {

// Sorts the windows by z_index, keeps those whose application matches, and takes the first that is
// not off screen. With z 3 off screen, no z on screen and z 1 off screen, the order is 1, 3, none,
// and the window without a z_index wins. A successful pick also becomes the active window in the
// shared state.
Res<Window> pick(const CuaDriverBackend& b, const std::string& app) {
  auto listed = call::call_tool(b, "list_windows", Json{{"on_screen_only", true}});
  if (!listed) return std::unexpected(listed.error());
  std::vector<Json> all;
  if (listed->structured.is_object()) {
    if (auto w = listed->structured.find("windows"); w != listed->structured.end() && w->is_array())
      all.assign(w->begin(), w->end());
  }
  if (all.empty())
    return std::unexpected(std::string("cua-driver list_windows returned no windows"));
  // An entry without a usable z_index gets the largest value and so sorts last.
  const auto z = [](const Json& w) {
    if (!w.is_object()) return std::numeric_limits<std::int64_t>::max();
    return act_map::i64_of(w, "z_index").value_or(std::numeric_limits<std::int64_t>::max());
  };
  // The stable sort keeps the driver's own order among equal z values.
  std::stable_sort(all.begin(), all.end(),
                   [&](const Json& l, const Json& r) { return z(l) < z(r); });
  std::vector<Json> kept;
  if (app.empty()) {
    kept = std::move(all);
  } else {
    // The match is a substring test on lowered text, so "CALC" finds "Calculator". Windows without
    // a text app_name can be picked only when no application is asked for.
    const std::string want = util::lower_full(app);
    for (Json& w : all) {
      if (!w.is_object()) continue;
      auto name = w.find("app_name");
      if (name == w.end() || !name->is_string()) continue;
      if (util::lower_full(name->get<std::string>()).find(want) != std::string::npos)
        kept.push_back(std::move(w));
    }
    if (kept.empty())
      return std::unexpected(fmt::format(
          "no on-screen window matched app {}; call computer.list_apps (macOS reports localized "
          "names)",
          util::debug_quoted(app)));
  }
  // If every candidate is off screen, the front one is used all the same.
  const Json* chosen = &kept.front();
  for (const Json& w : kept) {
    const auto off = w.is_object() ? w.find("off_screen") : w.end();
    // Only a boolean true counts as off screen; a missing or differently typed member does not. An
    // entry that is no object can thus be chosen, and is refused right after the loop.
    if (!(w.is_object() && off != w.end() && off->is_boolean() && off->get<bool>())) {
      chosen = &w;
      break;
    }
  }
  if (!chosen->is_object()) return std::unexpected(std::string("window missing pid"));
  Window win;
  const auto pid = act_map::i64_of(*chosen, "pid");
  if (!pid) return std::unexpected(std::string("window missing pid"));
  const auto id = act_map::i64_of(*chosen, "window_id");
  if (!id) return std::unexpected(std::string("window missing window_id"));
  win.pid = *pid;
  win.window_id = *id;
  win.app = str_or_empty(*chosen, "app_name");
  win.title = str_or_empty(*chosen, "title");
  // The lock is taken only now because call_tool takes the same one. Both ids have been checked by
  // this point, so a failed pick leaves the earlier active window as it was.
  auto locked = state::cell().lock();
  if (!locked) return std::unexpected(locked.error());
  (*locked)->active_pid = win.pid;
  (*locked)->active_window_id = win.window_id;
  return win;
}

}  // namespace windows

namespace elements::ingest {

// Returns the element list just as the driver gave it and rebuilds the index-to-token map from it.
// Elements without an integer index or a text token stay in the list but get no map entry.
Res<Json> ingest(const Json& structured) {
  Json list = Json::array();
  if (structured.is_object()) {
    if (auto e = structured.find("elements"); e != structured.end() && e->is_array()) list = *e;
  }
  auto locked = state::cell().lock();
  if (!locked) return std::unexpected(locked.error());
  auto& tokens = (*locked)->element_tokens;
  // Clearing comes first, even for an empty list, so that no token of an earlier capture is paired
  // with a new index. If an index occurs twice, the later token wins.
  tokens.clear();
  for (const Json& el : list) {
    if (!el.is_object()) continue;
    const auto index = act_map::i64_of(el, "index");
    const auto token = el.find("element_token");
    if (index && token != el.end() && token->is_string())
      tokens[*index] = token->get<std::string>();
  }
  return list;
}

}  // namespace elements::ingest

namespace shot {

// Writes the first image only. Each failure gives nullopt, not an error, so the capture can go on
// and use the driver's own file path.
std::optional<std::string> save(const std::vector<std::string>& images, const std::string& app,
                                std::string_view extension) {
  if (images.empty()) return std::nullopt;
  auto bytes = b64::decode(images.front());
  if (!bytes) return std::nullopt;
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  const auto dir = *home / ".vesk" / "computer-screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const auto file = dir / fmt::format("cua-{}-{}{}", file_word(app), epoch_ms(), extension);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::nullopt;
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  // Closing flushes the stream, so the check after it also sees a write that failed late, as on a
  // full disk.
  out.close();
  if (!out) return std::nullopt;
  return util::to_utf8_lossy(file.string());
}

}  // namespace shot

namespace capture {

// Picks the window, fetches its state or picture, then builds one reply. Any mode other than
// "vision" and "ax" gets both picture and elements, and is echoed as given.
Res<Json> capture(const CuaDriverBackend& b, const std::string& app, const std::string& mode) {
  auto win = windows::pick(b, app);
  if (!win) return std::unexpected(win.error());
  const bool vision = mode == "vision";
  const bool ax = mode == "ax";
  const Json state_args{{"pid", win->pid}, {"window_id", win->window_id}};
  Res<ToolOut> got = std::unexpected(std::string());
  // The screenshot tool is asked for JPEG data; its file is named for what it holds.
  std::string_view extension = ".png";
  if (vision) {
    got = call::call_tool(b, "screenshot",
                          Json{{"format", "jpeg"}, {"quality", 85}, {"window_id", win->window_id}});
    // A failed screenshot call and one without an image both lead to the window state, whose
    // picture keeps the .png name.
    if (got && !got->images.empty()) {
      extension = ".jpg";
    } else {
      got = call::call_tool(b, "get_window_state", state_args);
    }
  } else {
    got = call::call_tool(b, "get_window_state", state_args);
  }
  if (!got) return std::unexpected(got.error());
  // By now the picked window is already the active one, and stays so when the capture fails here.
  if (got->is_error)
    return std::unexpected("cua-driver capture failed: " +
                           got->text.dump(-1, ' ', false, Json::error_handler_t::replace));

  Json screenshot = nullptr;
  if (!ax) {
    if (auto path = shot::save(got->images, win->app, extension)) {
      screenshot = *path;
    } else if (got->structured.is_object()) {
      // The driver's path is handed on as it is, without a look at whether the file exists.
      if (auto p = got->structured.find("screenshot_file_path"); p != got->structured.end())
        screenshot = *p;
    }
  }
  Json elements = Json::array();
  // Vision skips the ingest, which would clear the tokens, so indexes from the last element
  // capture keep working.
  if (!vision) {
    auto list = elements::ingest::ingest(got->structured);
    if (!list) return std::unexpected(list.error());
    elements = std::move(*list);
  }
  return Json{{"app", win->app},
              {"backend", kBackendName},
              {"elements", std::move(elements)},
              {"mode", mode},
              {"note", "Prefer click by element index over pixels (som contract)."},
              {"pid", win->pid},
              {"screenshot", std::move(screenshot)},
              {"tree", vision ? Json(nullptr) : got->text},
              {"window_id", win->window_id},
              {"window_title", win->title}};
}

}  // namespace capture

}  // namespace vesk::computer::backend::cua
