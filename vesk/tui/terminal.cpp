// Frame flushing: diff, SGR state tracking, synchronized update.
#include "vesk/tui/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "vesk/tui/measure.h"

namespace vesk::tui {

// Shows frames by sending the terminal just the cells that differ from the frame before. A draw
// checks the size, lets the callback fill one of two buffers, encodes the difference, wraps it
// with cursor changes and writes it in one call to the backend; then the buffers swap roles. This
// relies on the other buffer and the cursor fields matching the real screen, which is why erasing
// the screen also resets them.
std::error_code FdBackend::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    // A write may take just part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

std::optional<Size> FdBackend::size() {
  winsize ws{};
  // A zero extent counts as an unknown size, so callers do not lay out an empty screen.
  if (ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

namespace {

void put_num(std::string& out, unsigned v) {
  char buf[12];
  int n = 0;
  // Digits come out lowest first and are reversed below; the loop runs at least once so that 0
  // prints as "0".
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// SGR parameters of a colour for foreground (base 30), background (40) or underline (58).
void color_params(std::string& out, Color c, int base) {
  using K = Color::Kind;
  if (c.kind == K::Rgb) {
    put_num(out, unsigned(base == 58 ? 58 : base + 8));
    out += ";2;";
    put_num(out, c.r);
    out += ';';
    put_num(out, c.g);
    out += ';';
    put_num(out, c.b);
    return;
  }
  if (c.kind == K::Reset) {
    put_num(out, unsigned(base == 58 ? 59 : base + 9));
    return;
  }
  int named = int(c.kind) - int(K::Black);  // 0..15 for the named colours
  // Underlines have no short codes for named colours, so these go out as palette entries 0 to 15.
  if (c.kind == K::Indexed || base == 58) {
    put_num(out, unsigned(base == 58 ? 58 : base + 8));
    out += ";5;";
    put_num(out, c.kind == K::Indexed ? c.index() : unsigned(named));
    return;
  }
  // Relies on the order of Color::Kind: as foreground, Red is 1 and gives 31, LightRed is 9 and
  // gives 91.
  put_num(out, unsigned(named < 8 ? base + named : base + 60 + named - 8));
}

// The attributes the terminal is taken to have now; the defaults match its state after a reset.
struct Pen {
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  Color ul = Color::Reset;
  Modifier mod = Modifier::None;
};

void sgr(std::string& out, std::string_view params) {
  out += "\x1b[";
  out += params;
  out += 'm';
}

void change_pen(std::string& out, Pen& pen, const Cell& c) {
  std::string p;
  auto add = [&](auto&& fn) {
    if (!p.empty()) p += ';';
    fn();
  };
  Modifier removed = pen.mod & ~c.modifier;
  Modifier added = c.modifier & ~pen.mod;
  // Bold and dim share one "off" code; whichever of them stays is switched on again.
  if (has(removed, Modifier::Bold) || has(removed, Modifier::Dim)) {
    // "Off" codes go before "on" codes, or 22 would undo a bold or dim just set. Going from bold
    // and dim to dim alone sends "22;2".
    add([&] { p += "22"; });
    if (has(c.modifier, Modifier::Bold)) added = added | Modifier::Bold;
    if (has(c.modifier, Modifier::Dim)) added = added | Modifier::Dim;
  }
  if (has(removed, Modifier::Italic)) add([&] { p += "23"; });
  if (has(removed, Modifier::Underlined)) add([&] { p += "24"; });
  if (has(removed, Modifier::Reversed)) add([&] { p += "27"; });
  if (has(removed, Modifier::CrossedOut)) add([&] { p += "29"; });
  if (has(added, Modifier::Bold)) add([&] { p += "1"; });
  if (has(added, Modifier::Dim)) add([&] { p += "2"; });
  if (has(added, Modifier::Italic)) add([&] { p += "3"; });
  if (has(added, Modifier::Underlined)) add([&] { p += "4"; });
  if (has(added, Modifier::Reversed)) add([&] { p += "7"; });
  if (has(added, Modifier::CrossedOut)) add([&] { p += "9"; });
  if (c.fg != pen.fg) add([&] { color_params(p, c.fg, 30); });
  if (c.bg != pen.bg) add([&] { color_params(p, c.bg, 40); });
  if (c.underline_color != pen.ul) add([&] { color_params(p, c.underline_color, 58); });
  if (!p.empty()) sgr(out, p);
  pen = Pen{c.fg, c.bg, c.underline_color, c.modifier};
}

void move_to(std::string& out, std::uint16_t x, std::uint16_t y) {
  out += "\x1b[";
  // Buffers count cells from 0, the terminal from 1.
  put_num(out, unsigned(y) + 1);
  out += ';';
  put_num(out, unsigned(x) + 1);
  out += 'H';
}

}  // namespace

std::string encode_diff(const Buffer& previous, const Buffer& next) {
  std::string out;
  Pen pen;
  bool pen_default = true;
  // No cell has position -1, so the first update always moves the cursor; after that, neighbouring
  // cells in a row need no move.
  int cx = -1, cy = -1;
  for (const Buffer::Update& u : next.diff(previous)) {
    if (u.x != cx || u.y != cy) move_to(out, u.x, u.y);
    change_pen(out, pen, *u.cell);
    pen_default = false;
    out += u.cell->symbol;
    // Follows the terminal's own cursor, which moves two columns after a wide symbol.
    cx = u.x + (u.cell->symbol.size() == 1 ? 1 : std::max(1, int(display_width(u.cell->symbol))));
    cy = u.y;
  }
  // Ending on default attributes lets the next call start from a default Pen.
  if (!pen_default && !(pen.fg == Color::Reset && pen.bg == Color::Reset &&
                        pen.ul == Color::Reset && pen.mod == Modifier::None))
    out += "\x1b[0m";
  return out;
}

Terminal::Terminal(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {
  Size s = backend_->size().value_or(Size{80, 24});
  Rect r{0, 0, s.cols, s.rows};
  buffers_[0].resize(r);
  buffers_[1].resize(r);
}

std::error_code Terminal::clear() {
  // The previous frame must match the erased screen, or the next diff would skip cells that are no
  // longer shown.
  buffers_[1 - current_].reset();
  cursor_known_ = false;
  return backend_->write("\x1b[H\x1b[2J");
}

std::error_code Terminal::resize(Size s) {
  Rect r{0, 0, s.cols, s.rows};
  buffers_[0].resize(r);
  buffers_[1].resize(r);
  cursor_known_ = false;
  return backend_->write("\x1b[H\x1b[2J");
}

std::error_code Terminal::draw(const std::function<void(Frame&)>& draw) {
  if (std::optional<Size> s = backend_->size();
      s && (s->cols != area().width || s->rows != area().height)) {
    if (std::error_code ec = resize(*s)) return ec;
  }
  Buffer& next = buffers_[current_];
  Buffer& prev = buffers_[1 - current_];
  // After the swap this buffer still holds the frame before last.
  next.reset();
  Frame frame(next, next.area());
  draw(frame);
  std::string body = encode_diff(prev, next);
  const bool hide = !frame.cursor().has_value();
  const bool visibility_changed = !cursor_known_ || hide != cursor_hidden_;
  // Cell writes move the terminal's cursor, so a shown cursor is put back after any of them.
  const bool cursor_moved = frame.cursor() && (!body.empty() || frame.cursor() != cursor_at_);
  std::string out;
  if (!body.empty() || visibility_changed || cursor_moved) {
    out.reserve(body.size() + 32);
    // Synchronized update: terminals that support it hold back painting until the closing code, so
    // a half-drawn frame is not shown. The cursor is hidden before the cells are written and shown
    // once it is back in place.
    out += "\x1b[?2026h";
    if (hide && visibility_changed) out += "\x1b[?25l";
    out += body;
    if (frame.cursor()) {
      move_to(out, frame.cursor()->first, frame.cursor()->second);
      if (visibility_changed) out += "\x1b[?25h";
    }
    out += "\x1b[?2026l";
  }
  cursor_hidden_ = hide;
  cursor_known_ = true;
  cursor_at_ = frame.cursor();
  // What was just drawn becomes the previous frame for the next diff.
  current_ = 1 - current_;
  // An unchanged frame with an unchanged cursor writes nothing.
  if (out.empty()) return {};
  return backend_->write(out);
}

}  // namespace vesk::tui
