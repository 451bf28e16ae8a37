#include "vesk/computer/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::computer::desktop {

namespace {

bool on_path(const std::string& program) { return find_on_path(program).has_value(); }

std::string clean(std::string_view bytes) {
  return std::string(util::trim_white_space(util::to_utf8_lossy(bytes)));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<unsigned long> parse_window_id(std::string_view text) {
  text = trim_ascii(text);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned long id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

// The quoted strings of xwininfo's class field `"instance" "class"`.
std::vector<std::string> quoted_words(std::string_view s) {
  std::vector<std::string> words;
  for (;;) {
    const std::size_t open = s.find('"');
    if (open == std::string_view::npos) break;
    const std::size_t close = s.find('"', open + 1);
    if (close == std::string_view::npos) break;
    words.emplace_back(s.substr(open + 1, close - open - 1));
    s.remove_prefix(close + 1);
  }
  return words;
}

// "0x6c, 0x6f" as bytes.
std::string hex_bytes(std::string_view list) {
  std::string bytes;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = trim_ascii(list.substr(0, comma));
    if (item.starts_with("0x")) item.remove_prefix(2);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value, 16);
    if (ec == std::errc() && end == item.data() + item.size() && value < 256)
      bytes.push_back(static_cast<char>(value));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return bytes;
}

// Title bytes as UTF-8: as they are when they are UTF-8 (some toolkits put UTF-8 into STRING
// properties), Latin-1 for other STRING values, and with bad bytes replaced otherwise.
std::string title_text(const std::string& bytes, std::string_view type) {
  if (util::is_valid_utf8(bytes) || type != "STRING") return util::to_utf8_lossy(bytes);
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::expected<std::vector<Window>, std::string> list_windows() {
  auto out = run_program({"xwininfo", "-root", "-tree"});
  if (!out) return std::unexpected(out.error());
  return detail::parse_tree(*out);
}

std::expected<detail::WindowProps, std::string> window_props(unsigned long id) {
  auto out = run_program({"xprop", "-id", window_arg(id), "-f", "WM_CLASS", "8x", "-f", "WM_NAME",
                          "8x", "-f", "_NET_WM_NAME", "8x", "-f", "_NET_WM_PID", "32c",
                          "_NET_WM_PID", "WM_CLASS", "_NET_WM_NAME", "WM_NAME"});
  if (!out) return std::unexpected(out.error());
  return detail::parse_props(*out);
}

// A window that has gone since it was listed counts as not viewable.
bool viewable(unsigned long id) {
  auto out = run_program({"xwininfo", "-id", window_arg(id)});
  return out && out->find("Map State: IsViewable") != std::string::npos;
}

// The client window holding the input focus, when xdotool can name one.
std::optional<unsigned long> focused_window() {
  auto out = run_program({"xdotool", "getwindowfocus"});
  if (!out) return std::nullopt;
  return parse_window_id(*out);
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view program) {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string missing_program(std::string_view program) {
  std::string line = std::string(program) + " not found on PATH";
  for (const Program& p : kPrograms)
    if (p.name == program) line += " (install the Debian package " + std::string(p.package) + ")";
  return line;
}

std::expected<void, std::string> desktop_available() {
  std::vector<std::string> missing;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) missing.emplace_back("DISPLAY is not set");
  if (!on_path("xdotool")) missing.push_back(missing_program("xdotool"));
  if (missing.empty()) return {};
  std::string line = "no desktop: " + missing[0];
  for (std::size_t i = 1; i < missing.size(); ++i) line += ", " + missing[i];
  return std::unexpected(line);
}

std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv) {
  rt::Command cmd;
  cmd.argv = argv;
  cmd.in = rt::Stdio::Null;
  cmd.out = rt::Stdio::Pipe;
  cmd.err = rt::Stdio::Pipe;
  auto out = rt::run(cmd);
  if (!out) return std::unexpected("run " + argv.at(0) + ": " + out.error().message());
  if (out->status.success()) return clean(out->out);
  std::string message = clean(out->err);
  if (message.empty()) message = argv.at(0) + " failed with " + out->status.display();
  return std::unexpected(message);
}

std::string window_arg(unsigned long id) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "0x%lx", id);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::expected<AppWindows, std::string> find_app(const std::string& app) {
  auto windows = list_windows();
  if (!windows) return std::unexpected(windows.error());
  AppWindows found;
  for (const Window& w : *windows) {
    if (detail::ascii_iequals(w.instance, app) || detail::ascii_iequals(w.klass, app))
      found.all.push_back(w);
  }
  if (found.all.empty()) return std::unexpected("process not found: " + app);
  for (const Window& w : found.all) {
    if (viewable(w.id)) found.viewable.push_back(w);
  }
  return found;
}

namespace detail {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

// Each line is `<indent>0x<id> <name>: (<class>)  WxH+X+Y  +X+Y`; the name is printed raw and
// may hold anything, so the class is found from the end of the line.
std::vector<Window> parse_tree(std::string_view out) {
  std::vector<Window> windows;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    line = trim_ascii(line);
    if (!line.starts_with("0x")) continue;
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const auto id = parse_window_id(line.substr(0, sp));
    const std::size_t close = line.rfind(')');
    const std::size_t open = close == std::string_view::npos ? close : line.rfind(": (", close);
    if (!id || open == std::string_view::npos || open < sp) continue;
    const auto words = quoted_words(line.substr(open + 3, close - open - 3));
    if (words.size() < 2) continue;
    windows.push_back(Window{*id, words[0], words[1]});
  }
  return windows;
}

WindowProps parse_props(std::string_view out) {
  WindowProps props;
  std::optional<std::string> wm_name;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    // "NAME(TYPE) = value"; absent properties read "NAME:  not found."
    const std::size_t paren = line.find('(');
    const std::size_t eq = line.find(") = ");
    if (paren == std::string_view::npos || eq == std::string_view::npos || eq < paren) continue;
    const std::string_view name = line.substr(0, paren);
    const std::string_view type = line.substr(paren + 1, eq - paren - 1);
    const std::string_view value = line.substr(eq + 4);
    if (name == "_NET_WM_PID") {
      props.pid = parse_pid(trim_ascii(value));
    } else if (name == "WM_CLASS") {
      const std::string bytes = hex_bytes(value);
      const std::size_t nul = bytes.find('\0');
      if (nul != std::string::npos) {
        props.instance = bytes.substr(0, nul);
        std::string rest = bytes.substr(nul + 1);
        if (const std::size_t end = rest.find('\0'); end != std::string::npos) rest.resize(end);
        props.klass = rest;
      }
    } else if (name == "_NET_WM_NAME") {
      props.title = title_text(hex_bytes(value), type);
    } else if (name == "WM_NAME") {
      wm_name = title_text(hex_bytes(value), type);
    }
  }
  if (!props.title) props.title = std::move(wm_name);
  return props;
}

}  // namespace detail
}  // namespace vesk::computer::desktop

namespace vesk::computer::inspect {

std::expected<AppState, std::string> inspect_app(const std::string& app) {
  using namespace desktop;
  auto found = find_app(app);
  if (!found) return std::unexpected(found.error());
  AppState state;
  state.bundle_id = found->target().klass;
  // The pid comes from the first window that names one, mapped windows first.
  std::vector<const Window*> order;
  for (const Window& w : found->viewable) order.push_back(&w);
  for (const Window& w : found->all) order.push_back(&w);
  std::map<unsigned long, detail::WindowProps> props;
  for (const Window* w : order) {
    if (props.contains(w->id)) continue;
    auto p = window_props(w->id);
    if (!p) continue;
    props[w->id] = *p;
    if (p->pid) {
      state.pid = p->pid;
      break;
    }
  }
  for (const Window& w : found->viewable) {
    if (!props.contains(w.id)) {
      auto p = window_props(w.id);
      if (!p) continue;
      props[w.id] = *p;
    }
    const std::string title = props[w.id].title.value_or("");
    std::string_view rest = title;
    for (;;) {
      const std::size_t bar = rest.find('|');
      const std::string_view part = util::trim_white_space(rest.substr(0, bar));
      if (!part.empty()) state.windows.emplace_back(part);
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  if (const auto focus = focused_window()) {
    for (const Window& w : found->all) state.frontmost = state.frontmost || w.id == *focus;
  }
  return state;
}

}  // namespace vesk::computer::inspect

namespace vesk::computer::osascript {

std::expected<std::string, std::string> bundle_id(const std::string& app) {
  auto found = desktop::find_app(app);
  if (!found) return std::unexpected(found.error());
  return found->target().klass;
}

}  // namespace vesk::computer::osascript

namespace vesk::computer::list_apps {

std::expected<nlohmann::json, std::string> list_apps() {
  using namespace desktop;
  if (auto ok = desktop_available(); !ok) return std::unexpected(ok.error());
  auto windows = list_windows();
  if (!windows) return std::unexpected(windows.error());
  std::vector<std::string> classes;
  std::map<std::string, std::vector<unsigned long>> by_class;
  for (const Window& w : *windows) {
    auto& ids = by_class[w.klass];
    if (ids.empty()) classes.push_back(w.klass);
    ids.push_back(w.id);
  }
  const auto focus = focused_window();
  nlohmann::json apps = nlohmann::json::array();
  for (const std::string& klass : classes) {
    bool mapped = false;
    bool frontmost = false;
    std::optional<std::uint32_t> pid;
    for (unsigned long id : by_class[klass]) {
      if (focus && *focus == id) frontmost = true;
      if (pid || !viewable(id)) continue;
      mapped = true;
      if (auto p = window_props(id); p && p->pid) pid = p->pid;
    }
    if (!mapped) continue;
    nlohmann::json app = {{"name", klass}, {"frontmost", frontmost}, {"pid", nullptr}};
    if (pid) app["pid"] = *pid;
    apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace vesk::computer::list_apps

namespace vesk::computer::screenshot {

namespace {

// Every character that is not an ASCII letter or digit becomes one hyphen, a multi-byte one
// included, so the name has as many characters as the text.
std::string file_stem(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  const std::string valid = util::to_utf8_lossy(text);
  while (i < valid.size()) {
    const char c = valid[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(keep ? c : '-');
    util::next_code_point(valid, i);
  }
  return out;
}

std::uint64_t millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::expected<std::string, std::string> capture_screenshot(const std::string& app) {
  const auto home = platform::home_dir();
  if (!home) return std::unexpected(std::string("home directory not found"));
  const std::filesystem::path dir = *home / ".vesk" / "computer-screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
  const std::filesystem::path path =
      dir / (file_stem(app) + "-" + std::to_string(millis_now()) + ".png");
  if (!desktop::find_on_path("import")) return std::unexpected(desktop::missing_program("import"));
  auto done = desktop::run_program({"import", "-window", "root", path.string()});
  if (!done) return std::unexpected(done.error());
  return path.string();
}

}  // namespace vesk::computer::screenshot
