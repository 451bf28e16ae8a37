// An 8 MiB HTML page from a loopback server through web_fetch (pinned request, capped body,
// reduction to text), timed next to `curl -s -o /dev/null` on the same URL, and the reduction
// alone in MB/s.
// usage: web_fetch_page [runs]   (5 by default; the median is printed)
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vesk/tool/web_fetch/html_reduce.h"
#include "vesk/tool/web_fetch/web_fetch.h"

namespace {

using vesk::sandbox::egress::SocketAddress;
using vesk::sandbox::egress::ip::IpAddress;
using vesk::sandbox::egress::resolve::Net;
using Clock = std::chrono::steady_clock;

// Exactly `size` bytes of page: paragraphs with entities and inline tags, now and then a
// script and a style block.
std::string make_page(std::size_t size) {
  std::string page = "<!doctype html><html><head><title>bench</title></head><body>\n";
  // Each paragraph holds entities, a nested tag and an attribute, so the reduction has more to do
  // than copy text.
  const std::string para =
      "<p>Lorem ipsum <b>dolor</b> sit amet, consectetur &amp; adipiscing elit, sed do "
      "eiusmod&nbsp;tempor <a href=\"/x\">incididunt</a> ut labore et dolore magna.</p>\n\n";
  // The bare less-than sign lies inside a script, where it opens no tag.
  const std::string script = "<script type=\"text/javascript\">var a = 1 < 2;</script>\n";
  const std::string style = "<STYLE>p { margin: 0 }</style>\n";
  // The loop runs past `size` on purpose, and the excess is cut below. Scripts follow paragraphs
  // 0, 20, 40 and so on, and styles 0, 50, 100.
  for (int i = 0; page.size() < size; ++i) {
    page += para;
    if (i % 20 == 0) page += script;
    if (i % 50 == 0) page += style;
  }
  // Leaves room for the 7 characters of the closing tag, which bring the page to exactly `size`
  // bytes. The cut may fall in the middle of a paragraph or tag, and `size` must be at least 7 or
  // the subtraction wraps.
  page.resize(size - 7);
  page += "</html>";
  return page;
}

// For an even count this takes the upper of the two middle values: 4 samples give v[2], the third
// smallest. The list must not be empty, which the minimum of one run ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array; `home`
  // points into it.
  char home_template[] = "/tmp/web-fetch-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (home == nullptr) return 1;
  ::setenv("HOME", home, 1);

  const std::size_t size = std::size_t{8} << 20;
  const std::string page = make_page(size);
  httplib::Server server;
  // The handler holds `page` by reference and runs on the serving thread, so `page` has to outlive
  // the server.
  server.Get("/page.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  const char* address = "127.0.0.2";
  // Binding comes before listening, so the port is known for the URLs below. Listening blocks,
  // hence the thread of its own.
  const int port = server.bind_to_any_port(address);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  const std::string direct =
      "http://" + std::string(address) + ":" + std::to_string(port) + "/page.html";
  const std::string named = "http://bench.test:" + std::to_string(port) + "/page.html";
  // The first callback ignores the host name and answers with the loopback address at the
  // requested port, which is how bench.test reaches the local server. The second accepts every
  // address.
  Net net{[&](const std::string&,
              std::uint16_t p) -> std::expected<std::vector<SocketAddress>, std::string> {
            return std::vector<SocketAddress>{{*IpAddress::parse(address), p}};
          },
          [](const IpAddress&) { return true; }};

  std::vector<double> fetch_s, curl_s, reduce_s;
  std::size_t text_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto out = vesk::tool::web_fetch::call_body({{"url", named}}, net);
    fetch_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (out.is_error) {
      std::fprintf(stderr, "web_fetch failed: %s\n", out.content.c_str());
      return 1;
    }
    text_bytes = out.content.size();

    // The --noproxy option keeps proxy settings in the environment from diverting the request. The
    // measured time includes starting the shell and curl.
    const std::string cmd = "curl -s -o /dev/null --noproxy '*' '" + direct + "'";
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

    t0 = Clock::now();
    // Works on the page already in memory, so no network time is counted. The emptiness check
    // after the timing also makes use of the result.
    const std::string text = vesk::tool::web_fetch::html_reduce::html_to_text(page);
    reduce_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (text.empty()) return 1;
  }
  // Stopping makes the listening call return, so the join can finish; a thread still joinable when
  // destroyed would end the program.
  server.stop();
  serving.join();
  std::filesystem::remove_all(home);

  // Megabytes here are decimal: the 8388608 bytes are 8.39 MB, so a median of 0.05 s prints as
  // about 167.8 MB/s.
  const double mb = double(size) / 1e6;
  std::printf("page: %zu bytes of HTML from %s, %d runs, medians\n", size, direct.c_str(), runs);
  std::printf("%-34s %9.1f ms  (output %zu bytes)\n", "web_fetch (fetch + reduce)",
              median(fetch_s) * 1e3, text_bytes);
  std::printf("%-34s %9.1f ms\n", "curl -s -o /dev/null", median(curl_s) * 1e3);
  std::printf("%-34s %9.1f ms  %8.1f MB/s\n", "html_to_text alone", median(reduce_s) * 1e3,
              mb / median(reduce_s));
  return 0;
}
