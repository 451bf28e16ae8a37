// Overhead of a chat completion through `vesk serve`, where every request bootstraps an engine
// and session of its own, against the same model reached straight through the provider client:
// the mean and 95th-percentile latency of whole requests, and of the time to the first streamed
// piece of text, for both roads, with the overhead per request.
//
// usage: vesk_serve_chat [path to vesk] [requests]
//   (the vesk beside this program and 200 requests by default)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/provider/resolver/resolve.h"
#include "vesk/util/rt/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double mean_ms;
  double p95_ms;
};

// Takes the samples by value, so sorting leaves the caller's vector in its measured order. The
// list must not be empty, since both the mean and the index divide by or subtract from its size.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  // Nearest rank, rounded up and then made zero-based: 200 samples give (19000 + 99) / 100 - 1 =
  // 189, the 190th smallest, and a single sample gives index 0.
  const std::size_t at = std::min(v.size() - 1, (v.size() * 95 + 99) / 100 - 1);
  return {mean, v[at]};
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vesk_serve_chat: %s\n", why.c_str());
  std::exit(1);
}

// The overhead is the difference of the two means, not of the 95th percentiles, so it comes out
// negative when the direct road was slower on average.
void report(const char* what, const Figures& serve, const Figures& direct) {
  std::printf(
      "%-22s serve mean %8.2f ms p95 %8.2f ms | direct mean %8.2f ms p95 %8.2f ms | "
      "overhead %8.2f ms\n",
      what, serve.mean_ms, serve.p95_ms, direct.mean_ms, direct.p95_ms,
      serve.mean_ms - direct.mean_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path vesk = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "vesk";
  // atoi turns text that is no number into 0, which the check below rejects; at least one request
  // also keeps figures() from getting an empty list.
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (runs <= 0) fail("the number of requests must be positive");

  // A question ends the turn after one round.
  testkit::ScriptedPeer peer{
      testkit::Reply::sse(testkit::anthropic_sse::text_round("Hello! How can I help?"))};
  testkit::TempHome home;
  fs::create_directories(home.path() / ".vesk");
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the server is spawned. The two variables below are likewise set before the spawn and before
  // resolve_provider, so both roads are pointed at the scripted peer.
  std::ofstream(home.path() / ".vesk" / "config.toml")
      << "[provider]\ndefault = \"anthropic\"\nmodel = \"m\"\n";
  ::setenv("ANTHROPIC_API_KEY", "k", 1);
  ::setenv("ANTHROPIC_BASE_URL", peer.url("").c_str(), 1);

  const int port = testkit::free_port();
  vesk::rt::Command cmd;
  cmd.argv = {vesk.string(), "serve", "--port", std::to_string(port)};
  // The server's output is discarded, so it cannot mix with the printed figures.
  cmd.out = vesk::rt::Stdio::Null;
  cmd.err = vesk::rt::Stdio::Null;
  auto server = vesk::rt::Child::spawn(cmd);
  if (!server) fail("vesk did not start");
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  const auto up_until = Clock::now() + std::chrono::seconds(60);
  // The result is false only while no response arrives; a response of whatever status ends the
  // wait. Polling every 50 ms for up to 60 seconds keeps the server's start-up out of the measured
  // times.
  while (!client.Get("/health")) {
    if (Clock::now() > up_until) fail("vesk serve did not answer /health");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string streamed = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  std::vector<double> serve_whole, serve_first, direct_whole, direct_first;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = client.Post("/v1/chat/completions", body, "application/json");
    // The time is taken before the body is searched, so the check adds nothing to the figure.
    serve_whole.push_back(ms_since(t0));
    if (!r || r->body.find("Hello! How can I help?") == std::string::npos)
      fail("a whole chat completion failed");

    t0 = Clock::now();
    // A negative value means no text has been seen yet; a measured time cannot be below zero,
    // since the clock is steady.
    double first = -1;
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.set_header("Content-Type", "application/json");
    req.body = streamed;
    std::string seen;
    // Pieces of the response may break anywhere, even inside the key being looked for, so they are
    // gathered in `seen` and the whole of it is searched. Only the first match sets the time, and
    // returning true lets the transfer run to its end.
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
      seen.append(data, n);
      if (first < 0 && seen.find("\"content\"") != std::string::npos) first = ms_since(t0);
      return true;
    };
    auto s = client.send(req);
    // A response that arrives without the awaited key also ends the benchmark, so -1 never enters
    // the samples.
    if (!s || first < 0) fail("a streamed chat completion gave no text");
    serve_first.push_back(first);
  }

  std::ostringstream notes;
  // The client is made once, before the timed loop, so its construction is not part of the direct
  // figures.
  auto provider = vesk::provider::resolver::resolve_provider("anthropic", "m", false, notes);
  if (!provider) fail("the provider client could not be made: " + provider.error().display());
  const std::vector<vesk::provider::ApiMessage> messages{
      vesk::provider::ApiMessage::user_text("hi")};
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto stream = (*provider)->stream("", messages, {}, std::nullopt, std::nullopt);
    if (!stream) fail("the provider request failed");
    double first = -1;
    // Draining the stream until recv gives nothing lets one request yield both direct figures: the
    // first item sets `first`, and the end of the loop sets the whole time. The serve road used a
    // separate request for each figure.
    while (auto item = stream->recv())
      if (first < 0) first = ms_since(t0);
    direct_whole.push_back(ms_since(t0));
    direct_first.push_back(first);
  }
  server->kill_and_reap();

  std::printf("%d requests each\n", runs);
  report("whole completion", figures(serve_whole), figures(direct_whole));
  report("first streamed piece", figures(serve_first), figures(direct_first));
  return 0;
}
