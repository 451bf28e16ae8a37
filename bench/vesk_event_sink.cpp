// Appending text events through the session event log next to a loop of one write(2) per line
// of the same bytes, in lines per second.
//   vesk_event_sink [lines]        (default 100000)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vesk/log/event_sink.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/vesk-event-sink-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  ::setenv("HOME", tmpl, 1);
  const std::string text = "a streamed fragment of an answer with \"quotes\" and é";

  auto sink = vesk::log::EventSink::open("bench");
  if (!sink) {
    std::fprintf(stderr, "cannot open the sink: %s\n", sink.error().display().c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    (void)(*sink)->append(vesk::log::LogEvent{vesk::log::LogEvent::Text{text}});
  }
  const double sink_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The same bytes, prepared beforehand, one write per line.
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string line;
    vesk::log::sink::write_line(line, static_cast<std::uint64_t>(i + 1), 1'700'000'000'000,
                                vesk::log::LogEvent{vesk::log::LogEvent::Text{text}});
    lines.push_back(std::move(line));
  }
  const auto raw_path = dir / "raw.jsonl";
  const int fd = ::open(raw_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const auto t1 = std::chrono::steady_clock::now();
  for (const auto& l : lines) {
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return 1;
  }
  const double raw_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  ::close(fd);
  sink->reset();

  std::printf("lines                 %d (%zu bytes each)\n", n, lines.front().size());
  std::printf("EventSink::append     %.0f lines/s\n", n / sink_s);
  std::printf("write(2) per line     %.0f lines/s\n", n / raw_s);
  std::printf("ratio                 %.2f\n", raw_s / sink_s);
  std::filesystem::remove_all(dir);
  return 0;
}
