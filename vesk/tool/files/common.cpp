// Helpers the file tools share: the bounded text reader, line numbering, the edit matching and
// the display form of sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vesk/tool/files/files.h"
#include "vesk/util/error.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::files {
namespace {

using vesk::util::split_lines;

std::string os_text(int err) { return Error::io(err).message(); }

// Text made only of white space gives the empty view, so unique_block_span treats a line of blanks
// and an empty line as equal.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Returns the whole file or a text for the user. The kind and size are taken from the open
// descriptor, not the path, so they describe the very file that is then read. Every exit after the
// open has to close fd by hand.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  // Non-blocking so that opening a FIFO without a writer cannot hang the tool.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the value is saved first.
    int e = errno;
    ::close(fd);
    return std::unexpected(os_text(e));
  }
  // Opening a directory read-only succeeds, so it has to be turned away here; it gets the system's
  // own EISDIR text instead of the general one below.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("not a regular file (a device, FIFO or socket cannot be read)");
  }
  auto too_large = [] {
    return "file is larger than the read limit of " + std::to_string(kMaxReadBytes >> 20) + " MiB";
  };
  // Refuses by the reported size before anything is reserved or read; the loop below checks again
  // while the text grows.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) {
    ::close(fd);
    return std::unexpected(too_large());
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(os_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Files that report no size (kernel pseudo-files) can still grow without end.
    if (out.size() > kMaxReadBytes) {
      ::close(fd);
      return std::unexpected(too_large());
    }
  }
  ::close(fd);
  // Checked on the complete text, because a multi-byte character may be split between two reads.
  if (!util::is_valid_utf8(out)) return std::unexpected("stream did not contain valid UTF-8");
  return out;
}

// Puts a number, right-aligned to six columns, and a tab before each line, counting from `first`.
// Lines are joined by line feeds with none after the last, so "a\nb\n" from 9 gives "     9\ta\n
// 10\tb".
std::string number_lines(std::string_view text, std::uint64_t first) {
  std::string out;
  std::uint64_t n = first;
  for (std::string_view line : split_lines(text)) {
    if (!out.empty() || n != first) out += '\n';
    char num[32];
    std::snprintf(num, sizeof num, "%6llu\t", static_cast<unsigned long long>(n));
    out += num;
    out += line;
    ++n;
  }
  return out;
}

// Takes 1-based line numbers, both ends included, and turns them into the half-open index range
// [first, last). For "a\nb\nc\nd" with start 2 and end 3, first is 1 and last is 3, so b and c
// come out numbered 2 and 3.
std::expected<std::string, std::string> rendered_slice(std::string_view text,
                                                       std::optional<std::uint64_t> start,
                                                       std::optional<std::uint64_t> end) {
  if (!start && !end) return number_lines(text, 1);
  auto lines = split_lines(text);
  std::uint64_t n = lines.size();
  // A start of 0 counts as 1, which also keeps the subtraction from wrapping around.
  std::uint64_t first = start && *start > 0 ? *start - 1 : 0;
  if (first >= n)
    return std::unexpected("start_line " + std::to_string(first + 1) + " > file length " +
                           std::to_string(n));
  // An end past the file is cut to its length, while a start past it is an error.
  std::uint64_t last = end && *end < n ? *end : n;
  // An end before the start gives empty text, not an error: start 3 and end 1 make first 2 and
  // last 1.
  if (last <= first) return std::string();
  std::string joined;
  for (std::uint64_t i = first; i < last; ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  if (joined.empty()) return std::string();
  return number_lines(joined, first + 1);
}

// Counts matches that do not overlap, so "aa" occurs once in "aaa". An empty needle matches before
// each character and at the end: "ab" gives 3.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) {
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are passed over, so characters are
    // counted, not bytes.
    for (unsigned char c : haystack)
      if ((c & 0xc0) != 0x80) ++chars;
    return chars + 1;
  }
  std::size_t count = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++count;
  return count;
}

// Finds the one run of whole lines equal to old_str when white space at both ends of each line is
// ignored, and returns its byte range [begin, end) in `content`. Line feeds around old_str are
// dropped first. No match, more than one match, or an old_str of line feeds only gives nullopt.
std::optional<std::pair<std::size_t, std::size_t>> unique_block_span(std::string_view content,
                                                                     std::string_view old_str) {
  std::string_view needle = old_str;
  while (needle.starts_with('\n')) needle.remove_prefix(1);
  while (needle.ends_with('\n')) needle.remove_suffix(1);
  std::vector<std::string_view> want;
  if (!needle.empty())
    for (std::string_view l : split_lines(needle)) want.push_back(trim(l));
  if (want.empty()) return std::nullopt;
  // starts[i] is the byte offset of line i; the trimmed lines alone could not be mapped back to
  // positions in `content`.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < content.size(); ++i)
    if (content[i] == '\n') starts.push_back(i + 1);
  auto have = split_lines(content);
  if (have.size() < want.size()) return std::nullopt;
  std::optional<std::size_t> hit;
  for (std::size_t k = 0; k + want.size() <= have.size(); ++k) {
    bool ok = true;
    for (std::size_t j = 0; j < want.size() && ok; ++j) ok = trim(have[k + j]) == want[j];
    if (!ok) continue;
    // A second match makes the place ambiguous, so the search gives up rather than pick one.
    if (hit) return std::nullopt;
    hit = k;
  }
  if (!hit) return std::nullopt;
  std::size_t after = *hit + want.size();
  std::size_t end = after < starts.size() ? starts[after] : content.size();
  return std::make_pair(starts[*hit], end);
}

std::optional<std::string> fuzzy_replace(std::string_view content, std::string_view old_str,
                                         std::string_view new_str) {
  auto span = unique_block_span(content, old_str);
  if (!span) return std::nullopt;
  auto [b, e] = *span;
  std::string repl(new_str);
  // The replaced range included its line feed; without one here the next line would be joined to
  // the replacement. With "B" for the range (2, 6) of "a\n  b\nc\n" the result is "a\nB\nc\n". The
  // indentation of the old block is not carried over.
  if (e > b && content[e - 1] == '\n' && !repl.ends_with('\n')) repl += '\n';
  std::string out(content.substr(0, b));
  out += repl;
  out += content.substr(e);
  return out;
}

// Units are powers of 1024 with one decimal above the byte range: 1023 gives "1023B" and 1536
// gives "1.5KB".
std::string format_size(std::uint64_t bytes) {
  char buf[64];
  if (bytes < 1024) return std::to_string(bytes) + "B";
  if (bytes < 1048576)
    std::snprintf(buf, sizeof buf, "%.1fKB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

}  // namespace vesk::tool::files
