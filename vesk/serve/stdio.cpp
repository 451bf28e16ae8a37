// The line transport: one request per line of standard input, one reply per line of standard
// output, strictly in turn.
#include <unistd.h>

#include <cerrno>

#include "vesk/serve/envelope.h"
#include "vesk/serve/serve.h"

namespace vesk::serve::stdio {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    if (n == 0) return fail(Error::io_message("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// A line that is not UTF-8 is as unreadable as any other malformed line: the JSON reader
// refuses it, and the transport reads on.
Result<void> answer(std::string_view line, int out_fd) {
  if (blank(line)) return {};
  auto parsed = parse_request(line);
  const RpcResponse reply =
      parsed ? dispatch::dispatch(std::move(*parsed))
             : RpcResponse::err(nullptr, kParseError, "parse error: " + parsed.error());
  std::string buf = reply.to_json();
  buf += '\n';
  return write_all(out_fd, buf);
}

}  // namespace

Result<void> run(int in_fd, int out_fd) {
  char chunk[8192];
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto r = answer(line, out_fd); !r) return r;
    }
    pending.erase(0, start);
  }
  // A last line without its line feed is still a line.
  if (!pending.empty()) return answer(pending, out_fd);
  return {};
}

}  // namespace vesk::serve::stdio
