/*
 * Finds mermaid blocks in text, draws one block's source in a box, and renders blocks to image
 * files through an outside program. export_all_png joins the parts: detect_blocks collects the
 * sources, and render_block writes each one to disk, runs the renderer and returns the image's
 * path or a message. The box functions work on text alone and count widths in code points, so
 * fullscreen must give the same width to the borders and the rows. Failures come back as strings
 * in std::expected.
 */
#include "vesk/present/mermaid/mermaid.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "vesk/present/lines.h"
#include "vesk/util/error.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::present::mermaid {
namespace {

namespace fs = std::filesystem;

// Folds only A to Z; other bytes must match exactly, whatever the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Invalid bytes are replaced before trimming, so the result is valid UTF-8.
std::string trimmed(std::string_view s) {
  return std::string(util::trim_white_space(util::to_utf8_lossy(s)));
}

// The characters of valid UTF-8 text, each as its bytes.
std::vector<std::string_view> chars(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    (void)util::next_code_point(text, i);
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Counts code points, not bytes: "été" is 3 although it takes 5 bytes.
std::size_t char_count(std::string_view text) { return chars(util::to_utf8_lossy(text)).size(); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string io_text(int err) { return Error::io(err).message(); }

std::expected<void, std::string> write_source(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_text(errno));
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from what was accepted, and a call
  // interrupted by a signal is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(io_text(errno));
  return {};
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool is_mermaid_open(std::string_view line) {
  if (line.size() < 3 || !line.starts_with("```")) return false;
  std::size_t i = 3;
  while (i < line.size() && line[i] == '`') ++i;
  const std::string info = trimmed(line.substr(i));
  if (ascii_iequals(info, "mermaid")) return true;
  // Only the first word decides, so a title may follow it: "mermaid Flow title" opens a block, "js
  // mermaid" does not.
  const std::string_view first =
      std::string_view(info).substr(0, info.find_first_of(" \t\n\v\f\r"));
  return ascii_iequals(first, "mermaid");
}

// A two-state scan over lines. Outside a block only a mermaid fence matters, so other fences and
// their contents are passed over line by line. A block is stored when its closing fence is met;
// one still open at the end of the text is dropped.
std::vector<MermaidBlock> detect_blocks(std::string_view text) {
  std::vector<MermaidBlock> out;
  bool inside = false;
  std::vector<std::string_view> collected;
  for (const std::string_view line : split_lines(text)) {
    const std::string t = trimmed(line);
    if (!inside) {
      if (is_mermaid_open(t)) {
        inside = true;
        collected.clear();
      }
      continue;
    }
    // Only a line made of nothing but three or more backticks closes the block. A fence with a
    // word after it, such as js, becomes part of the source.
    if (t.size() >= 3 && t.find_first_not_of('`') == std::string::npos) {
      std::string source;
      for (std::size_t k = 0; k < collected.size(); ++k) {
        if (k > 0) source += '\n';
        source += collected[k];
      }
      // The index is the block's position among the finished blocks, counted from 0.
      out.push_back({std::move(source), out.size()});
      inside = false;
      continue;
    }
    // The untrimmed line is kept, because indentation belongs to the diagram's source.
    collected.push_back(line);
  }
  return out;
}

bool engine_available(const std::string& program) {
  rt::Command cmd;
  cmd.argv = {program, "--version"};
  // Only a failure to start counts as missing; a program that exits with 3 is still available.
  return rt::run(cmd).has_value();
}

std::string engine_install_hint(std::string_view program) {
  return fmt::format("mermaid engine `{}` not found — install with `{}`", program,
                     "npm install -g @mermaid-js/mermaid-cli");
}

std::expected<fs::path, std::string> render_block(const std::string& program,
                                                  const MermaidBlock& block, const fs::path& dir,
                                                  bool svg) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("create {}: {}", dir.string(), Error::io(ec).message()));
  // Source and image share this stem, so they sit side by side. The index keeps blocks of one
  // export apart even within the same millisecond.
  const std::string stem = fmt::format("diagram-{}-{}", block.index, now_ms());
  const fs::path input = dir / (stem + ".mmd");
  const fs::path output = dir / (stem + (svg ? ".svg" : ".png"));
  if (auto w = write_source(input, block.source); !w)
    return std::unexpected(fmt::format("write {}: {}", input.string(), w.error()));
  rt::Command cmd;
  // The renderer picks the image format from the output file's extension.
  cmd.argv = {program, "-i", util::to_utf8_lossy(input.string()), "-o",
              util::to_utf8_lossy(output.string())};
  auto run = rt::run(cmd);
  // No result means the program did not start, which is answered with the install hint. The source
  // written above stays on disk in this case and when the renderer fails.
  if (!run) return std::unexpected(engine_install_hint(program));
  if (!run->status.success())
    return std::unexpected(
        fmt::format("mermaid engine failed ({}): {}", run->status.display(), trimmed(run->err)));
  return output;
}

std::expected<fs::path, std::string> exports_dir() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected("home directory not found");
  return *home / ".vesk" / "exports" / "mermaid";
}

std::expected<std::vector<std::expected<fs::path, std::string>>, std::string> export_all_png(
    std::string_view text) {
  auto dir = exports_dir();
  // Without a home directory the whole call fails; later errors stay in the slot of their own
  // block, in text order.
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::expected<fs::path, std::string>> out;
  for (const MermaidBlock& b : detect_blocks(text))
    out.push_back(render_block("mmdc", b, *dir, false));
  return out;
}

std::vector<std::string> wrap(std::string_view line, std::size_t width) {
  // A width of 0 is raised to 1, as the loop below would otherwise never advance.
  const std::size_t n = std::max<std::size_t>(width, 1);
  const std::string text = util::to_utf8_lossy(line);
  const auto cs = chars(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cs.size(); i += n) {
    std::string piece;
    for (std::size_t k = i; k < std::min(cs.size(), i + n); ++k) piece += cs[k];
    out.push_back(std::move(piece));
  }
  // An empty line still gives one empty piece, so that it shows as a blank row in the box.
  if (out.empty()) out.emplace_back();
  return out;
}

std::string top_border(std::string_view title, std::size_t width) {
  // Five cells are fixed: corner, dash and space before the title, a space after it, and the right
  // corner. At width 16 the title keeps 11 characters.
  const std::size_t keep = width >= 5 ? width - 5 : 0;
  std::string cut;
  const std::string t = util::to_utf8_lossy(title);
  const auto cs = chars(t);
  for (std::size_t k = 0; k < std::min(keep, cs.size()); ++k) cut += cs[k];
  std::string line = fmt::format("┌─ {} ", cut);
  const std::size_t used = char_count(line);
  // The test keeps the unsigned subtraction from wrapping when the line already fills the width.
  if (width >= 1 + used) line += repeat("─", width - 1 - used);
  return line + "┐\n";
}

std::string content_row(std::string_view text, std::size_t inner_width) {
  const std::size_t n = char_count(text);
  // Adds four cells to inner_width: a bar and a space on each side. Longer text is not cut, so
  // callers wrap it first.
  return fmt::format("│ {}{} │\n", text, std::string(n < inner_width ? inner_width - n : 0, ' '));
}

std::string bottom_border(std::size_t width) {
  return "└" + repeat("─", width >= 2 ? width - 2 : 0) + "┘\n";
}

std::string fullscreen(const MermaidBlock& block, std::size_t width) {
  // At 8 there is room for 3 title characters and 4 characters of source per row.
  const std::size_t w = std::max<std::size_t>(width, 8);
  std::string out = top_border(fmt::format("mermaid diagram #{}", block.index), w);
  for (const std::string_view line : split_lines(block.source))
    for (const std::string& piece : wrap(line, w - 4)) out += content_row(piece, w - 4);
  return out + bottom_border(w);
}

}  // namespace vesk::present::mermaid
