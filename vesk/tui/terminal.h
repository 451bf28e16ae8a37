// The terminal object: two cell buffers, a draw callback that fills the next one, and a flush
// that writes only the cells that changed since the last frame, inside one synchronized update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"

namespace vesk::tui {

struct Size {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Where frames go: a terminal descriptor, or memory in tests and benchmarks.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::error_code write(std::string_view bytes) = 0;
  virtual std::optional<Size> size() = 0;
};

// Writes to a descriptor (not owned), every byte, retrying short writes and EINTR.
class FdBackend final : public Backend {
 public:
  explicit FdBackend(int fd) : fd_(fd) {}
  std::error_code write(std::string_view bytes) override;
  std::optional<Size> size() override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects every byte written; its size is fixed by the test.
class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(Size size) : size_(size) {}
  std::error_code write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  std::optional<Size> size() override { return size_; }
  void set_size(Size s) { size_ = s; }
  std::string take() { return std::exchange(out_, {}); }

 private:
  Size size_;
  std::string out_;
};

class Frame {
 public:
  Frame(Buffer& buffer, Rect area) : buffer_(buffer), area_(area) {}
  Rect area() const { return area_; }
  Buffer& buffer() { return buffer_; }
  template <class Widget>
  void render(const Widget& widget, Rect area) {
    widget.render(area, buffer_);
  }
  // Shows the terminal cursor at this cell after the frame; without a call it is hidden.
  void set_cursor(std::uint16_t x, std::uint16_t y) { cursor_ = {{x, y}}; }
  const std::optional<std::pair<std::uint16_t, std::uint16_t>>& cursor() const { return cursor_; }

 private:
  Buffer& buffer_;
  Rect area_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_;
};

class Terminal {
 public:
  // A full-screen viewport over `backend`; the first frame repaints everything.
  explicit Terminal(std::unique_ptr<Backend> backend);

  // Clears the screen now and makes the next frame a full repaint.
  std::error_code clear();
  // Builds the next frame with `draw` and flushes what changed. A change of the backend's size
  // clears the screen first and repaints everything.
  std::error_code draw(const std::function<void(Frame&)>& draw);

  Rect area() const { return buffers_[current_].area(); }
  Backend& backend() { return *backend_; }
  // The buffer of the last frame flushed.
  const Buffer& last_buffer() const { return buffers_[1 - current_]; }

 private:
  std::error_code resize(Size s);

  std::unique_ptr<Backend> backend_;
  Buffer buffers_[2];
  int current_ = 0;
  bool cursor_hidden_ = false;
  bool cursor_known_ = false;  // false until the first frame set the cursor's visibility
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_at_;
};

// The bytes that turn a screen showing `previous` into one showing `next` (same area), with
// cursor moves and SGR changes only where needed, ending with the attributes reset. Empty when
// nothing changed.
std::string encode_diff(const Buffer& previous, const Buffer& next);

}  // namespace vesk::tui
