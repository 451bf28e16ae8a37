// Building and appending the lines of the session event log.
#include "vesk/log/event_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::log {
namespace {

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type of the event. There is no catch-all lambda below, so a new alternative
// without a handler fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Writes a quoted JSON string. Bytes of 0x80 and above are copied as they are, so "é" stays
// readable in the log; the caller must therefore pass valid UTF-8, which put_string sees to.
void put_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    // Where char is signed, a byte of 0x80 or more would be negative, pass the control character
    // test below and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Valid text is escaped directly and only invalid text pays for a repaired copy, so the line is
// valid UTF-8 whatever a tool printed.
void put_string(std::string& out, std::string_view s) {
  if (util::is_valid_utf8(s)) return put_escaped(out, s);
  put_escaped(out, util::to_utf8_lossy(s));
}

template <class N>
void put_number(std::string& out, N n) {
  // A 64-bit integer needs at most 20 characters, sign included, so the conversion has room and
  // its error code is not consulted. to_chars adds no terminator; r.ptr marks the end.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

// Appends `"key":` with the comma that separates it from an earlier member.
void key(std::string& out, std::string_view k) {
  // out must already hold the opening brace, as back() on an empty string is undefined. Finished
  // values end in a quote, a digit or a letter, so a brace in last place can only mean that no
  // member was written yet. The key is not escaped and must be a plain literal.
  if (out.back() != '{') out += ',';
  out += '"';
  out += k;
  out += "\":";
}

}  // namespace

std::string_view LogEvent::kind() const {
  // Indexed by the variant's position, so the names must stay in the order of its alternatives; a
  // type inserted in one place only would mislabel the events after it.
  static constexpr std::string_view kNames[] = {
      "text", "thinking", "tool_call", "tool_result",   "usage",        "error",
      "done", "trace",    "teaching",  "monitor_start", "monitor_done", "monitor_cancel"};
  return kNames[value.index()];
}

namespace sink {

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Appends one event to out without clearing it. A text event "hi" with seq 2 and ts 9 becomes
// {"kind":"text","seq":2,"text":"hi","ts":9} and a newline. Since the order of calls is the order
// of members, a new field must be written at its sorted place.
void write_line(std::string& out, std::uint64_t seq, std::uint64_t ts, const LogEvent& e) {
  out += '{';
  // Members come in ascending byte order of their keys; the envelope's three keys fall
  // between the kind's own.
  const auto kind = [&] {
    key(out, "kind");
    put_escaped(out, e.kind());
  };
  const auto seq_ = [&] {
    key(out, "seq");
    put_number(out, seq);
  };
  const auto ts_ = [&] {
    key(out, "ts");
    put_number(out, ts);
  };
  const auto str = [&](std::string_view k, std::string_view v) {
    key(out, k);
    put_string(out, v);
  };
  const auto num = [&](std::string_view k, auto v) {
    key(out, k);
    put_number(out, v);
  };
  const auto text_line = [&](std::string_view text) {
    kind();
    seq_();
    str("text", text);
    ts_();
  };
  std::visit(Overload{
                 [&](const LogEvent::Text& v) { text_line(v.text); },
                 [&](const LogEvent::Thinking& v) { text_line(v.text); },
                 [&](const LogEvent::Teaching& v) { text_line(v.text); },
                 [&](const LogEvent::ToolCall& v) {
                   // v.input is already JSON text but is written as a string, so a reader has to
                   // parse it a second time.
                   str("input", v.input);
                   kind();
                   str("name", v.name);
                   seq_();
                   ts_();
                 },
                 [&](const LogEvent::ToolResult& v) {
                   key(out, "is_error");
                   out += v.is_error ? "true" : "false";
                   kind();
                   seq_();
                   str("tool_name", v.tool_name);
                   str("tool_output", v.tool_output);
                   ts_();
                 },
                 [&](const LogEvent::Usage& v) {
                   kind();
                   num("reasoning_tokens", v.reasoning_tokens);
                   seq_();
                   num("tokens_in", v.tokens_in);
                   num("tokens_out", v.tokens_out);
                   ts_();
                 },
                 [&](const LogEvent::Error& v) {
                   kind();
                   str("message", v.message);
                   seq_();
                   ts_();
                 },
                 [&](const LogEvent::Done&) {
                   kind();
                   seq_();
                   ts_();
                 },
                 [&](const LogEvent::Trace& v) {
                   str("component", v.component);
                   str("detail", v.detail);
                   str("event", v.event);
                   kind();
                   seq_();
                   ts_();
                 },
                 [&](const LogEvent::MonitorStart& v) {
                   str("command", v.command);
                   num("id", v.id);
                   kind();
                   str("label", v.label);
                   seq_();
                   ts_();
                 },
                 [&](const LogEvent::MonitorDone& v) {
                   num("bytes", v.bytes);
                   num("code", v.code);
                   num("id", v.id);
                   kind();
                   seq_();
                   ts_();
                 },
                 [&](const LogEvent::MonitorCancel& v) {
                   num("id", v.id);
                   kind();
                   seq_();
                   ts_();
                 },
             },
             e.value);
  // Newlines inside values were escaped, so this is the only raw one and each event takes exactly
  // one line.
  out += "}\n";
}

// Builds the same members as write_line, but as a JSON value. The library's default object sorts
// its keys, so the order of assignment does not matter here. A field added to an event has to be
// added in both functions.
nlohmann::json envelope(std::uint64_t seq, std::uint64_t ts, const LogEvent& e) {
  // The library throws when it dumps a string that is not valid UTF-8, so each text is repaired
  // before it is stored.
  const auto s = [](std::string_view v) { return util::to_utf8_lossy(v); };
  nlohmann::json j = {{"seq", seq}, {"ts", ts}, {"kind", std::string(e.kind())}};
  std::visit(Overload{
                 [&](const LogEvent::Text& v) { j["text"] = s(v.text); },
                 [&](const LogEvent::Thinking& v) { j["text"] = s(v.text); },
                 [&](const LogEvent::Teaching& v) { j["text"] = s(v.text); },
                 [&](const LogEvent::ToolCall& v) {
                   j["name"] = s(v.name);
                   j["input"] = s(v.input);
                 },
                 [&](const LogEvent::ToolResult& v) {
                   j["tool_name"] = s(v.tool_name);
                   j["tool_output"] = s(v.tool_output);
                   j["is_error"] = v.is_error;
                 },
                 [&](const LogEvent::Usage& v) {
                   j["tokens_in"] = v.tokens_in;
                   j["tokens_out"] = v.tokens_out;
                   j["reasoning_tokens"] = v.reasoning_tokens;
                 },
                 [&](const LogEvent::Error& v) { j["message"] = s(v.message); },
                 [&](const LogEvent::Done&) {},
                 [&](const LogEvent::Trace& v) {
                   j["component"] = s(v.component);
                   j["event"] = s(v.event);
                   j["detail"] = s(v.detail);
                 },
                 [&](const LogEvent::MonitorStart& v) {
                   j["id"] = v.id;
                   j["label"] = s(v.label);
                   j["command"] = s(v.command);
                 },
                 [&](const LogEvent::MonitorDone& v) {
                   j["id"] = v.id;
                   j["code"] = v.code;
                   j["bytes"] = v.bytes;
                 },
                 [&](const LogEvent::MonitorCancel& v) { j["id"] = v.id; },
             },
             e.value);
  return j;
}

}  // namespace sink

// Returns ~/.vesk/name, creating what is missing. The parent is made with ordinary permissions,
// and only the last step goes through make_private_dirs.
Result<std::filesystem::path> private_dir(std::string_view name) {
  auto home = platform::home_dir();
  if (!home) return fail(Error::io_message("no home"));
  const std::filesystem::path parent = *home / ".vesk";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error::io(ec));
  std::filesystem::path dir = parent / std::string(name);
  if (auto made = util::make_private_dirs(dir); !made) return fail(Error::io(made.error()));
  return dir;
}

// The session id is the file's name, so opening the same id again continues the same file.
Result<std::shared_ptr<EventSink>> EventSink::open(std::string_view session_id) {
  auto dir = private_dir("logs");
  if (!dir) return fail(dir.error());
  return open_file(*dir / (std::string(session_id) + ".jsonl"));
}

Result<std::shared_ptr<EventSink>> EventSink::open_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A bare file name has no parent, and asking to create an empty path would report an error.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::io(ec));
  // O_APPEND puts every write at the file's current end and keeps earlier content. The 0600 mode
  // takes effect only when the file is created, and O_CLOEXEC keeps the descriptor out of programs
  // the process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::io(errno));
  return std::shared_ptr<EventSink>(new EventSink(path, fd));
}

EventSink::~EventSink() {
  if (fd_ >= 0) ::close(fd_);
}

// write may accept only part of the data, so the loop goes on from done until used_ bytes are out.
// An interrupted call is repeated. After any other error the buffer is emptied, so the next event
// does not start behind the remains of this one.
Result<void> EventSink::flush() {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t w = ::write(fd_, buf_.data() + done, used_ - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved at once, before anything else can change errno.
      const int e = errno;
      used_ = 0;
      return fail(Error::io(e));
    }
    done += static_cast<std::size_t>(w);
  }
  used_ = 0;
  return {};
}

// Copies the bytes in pieces that fit, flushing whenever the buffer is full. With a 10-byte buffer
// holding 7, an 8-byte input is copied as 3 bytes, then a flush, then 5. The last piece stays
// buffered until the caller flushes.
Result<void> EventSink::put(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == buf_.size()) {
      if (auto r = flush(); !r) return r;
    }
    const std::size_t n = std::min(bytes.size(), buf_.size() - used_);
    std::copy_n(bytes.data(), n, buf_.data() + used_);
    used_ += n;
    bytes.remove_prefix(n);
  }
  return {};
}

Result<void> EventSink::append(const LogEvent& event) {
  // The time is read before the lock is taken, so two threads may store times slightly out of
  // order; seq, assigned under the lock, is what gives the order of lines in the file.
  const std::uint64_t ts = sink::now_ms();
  std::lock_guard lock(mutex_);
  // The number is used up even when the write below fails, so a gap in seq can mark a lost event.
  const std::uint64_t seq = seq_++;
  // Clearing keeps the string's memory, so later events can reuse it.
  line_.clear();
  sink::write_line(line_, seq, ts, event);
  if (auto r = put(line_); !r) return r;
  // Flushing after every event lets other programs read it at once and leaves nothing in the
  // buffer for the destructor, which closes the file without flushing.
  return flush();
}

}  // namespace vesk::log
