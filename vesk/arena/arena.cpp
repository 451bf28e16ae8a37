/*
 * Sends one prompt to a list of candidates in parallel and draws their answers in a text box.
 * run() splits the list with parse_specs and starts one thread per piece; each thread calls
 * run_one, which turns provider failures into an "ERROR: " output instead of returning them. The
 * threads share only the result and the mutex that guards its candidate list, and they are joined
 * before the result is returned. render() then works on the finished result alone, measuring text
 * in characters and not in bytes.
 */
#include "vesk/arena/arena.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vesk/provider/resolver/builders.h"
#include "vesk/util/utf8.h"

namespace vesk::arena {

namespace runner {

namespace {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

// Empty pieces are kept as ("", ""), so "x,,y," gives four pairs and an empty text gives one. Only
// the whole piece is trimmed: " a / b " becomes ("a ", " b").
std::vector<std::pair<std::string, std::string>> parse_specs(std::string_view specs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = specs.find(',', start);
    const std::string_view piece = trim(specs.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Only the first slash splits, so a model name may hold more of them: "a/b/c" gives ("a",
    // "b/c").
    const std::size_t slash = piece.find('/');
    if (slash == std::string_view::npos)
      out.emplace_back(std::string(piece), "");
    else
      out.emplace_back(std::string(piece.substr(0, slash)), std::string(piece.substr(slash + 1)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

ArenaCandidate run_one(const std::string& provider, const std::string& model,
                       const std::string& prompt) {
  const auto start = std::chrono::steady_clock::now();
  ArenaCandidate c{provider, model, "", 0, 0, 0};
  // Resets the token counts because a Usage event may have come before the failure, and returns a
  // copy of the candidate with the time spent so far.
  auto failed = [&](const Error& e) {
    c.output = "ERROR: " + e.display();
    c.input_tokens = c.output_tokens = 0;
    c.elapsed_ms = ms_since(start);
    return c;
  };
  auto built = provider::factory::build_provider(provider, model);
  if (!built) return failed(built.error());
  std::unique_ptr<provider::Provider> p = std::move(*built);
  // The builder can succeed and still hand back a null pointer, which is how an unknown provider
  // name shows up.
  if (!p)
    return failed(Error::provider(fmt::format("Provider '{}' not found in registry.", provider)));
  if (!model.empty()) p->set_model(model);
  const provider::ApiMessage messages[] = {provider::ApiMessage::user_text(prompt)};
  auto stream = p->stream("", messages, {}, std::nullopt, std::nullopt);
  if (!stream) return failed(stream.error());
  std::string text;
  // The loop ends when recv() gives nothing more or on a Done event. An item holding an error
  // drops the text gathered so far.
  while (auto item = stream->recv()) {
    if (!*item) return failed(item->error());
    const provider::Event& ev = **item;
    if (const auto* d = ev.get_if<provider::Event::TextDelta>()) {
      text += d->text;
    } else if (const auto* u = ev.get_if<provider::Event::Usage>()) {
      // Counts are assigned, not added, so the last Usage event stands.
      c.input_tokens = u->input_tokens;
      c.output_tokens = u->output_tokens;
    } else if (ev.is<provider::Event::Done>()) {
      break;
    }
  }
  c.output = std::move(text);
  c.elapsed_ms = ms_since(start);
  return c;
}

ArenaResult run(std::string_view prompt, std::string_view specs) {
  ArenaResult result{std::string(prompt), {}};
  std::mutex mutex;
  std::vector<std::jthread> tasks;
  for (auto& [prov, model] : parse_specs(specs)) {
    // Provider, model and prompt are copied into the thread because the parsed list is gone before
    // the threads are joined.
    tasks.emplace_back([&result, &mutex, prov, model, p = std::string(prompt)] {
      // An exception leaving a thread's function would end the whole process through
      // std::terminate.
      try {
        ArenaCandidate c = run_one(prov, model, p);
        // The lock covers only the append, so the slow provider calls still overlap.
        std::lock_guard lock(mutex);
        result.candidates.push_back(std::move(c));
      } catch (...) {
        // A task that faults contributes no candidate.
      }
    });
  }
  // The return must not happen while a thread can still push into the result.
  tasks.clear();  // joins every task
  return result;
}

}  // namespace runner

namespace report {

namespace {

// Characters of valid UTF-8 text.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts characters.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string pad_right(std::string s, std::size_t width) {
  const std::size_t n = chars(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

}  // namespace

std::string truncate(std::string_view text, std::size_t max) {
  // Cleaned first because chars() and the loop below rely on valid UTF-8.
  const std::string s = util::to_utf8_lossy(text);
  if (chars(s) <= max) return s;
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      // Stops before character number max, leaving room for the ellipsis: with max 3, "abcd" keeps
      // a and b and breaks at c, when kept is 2. Continuation bytes skip this test, so no
      // character is cut in half.
      if (kept + 1 == max) break;
      ++kept;
    }
    out += s[i];
  }
  return out + "…";
}

std::string render(const ArenaResult& result) {
  const std::string heavy = repeat("═", 71);
  std::string out = "\n";
  out += "╔" + heavy + "╗\n";
  // 25 spaces, 14 title characters and 32 spaces make the 71 columns between the walls.
  out += "║" + std::string(25, ' ') + "ARENA  RESULTS" + std::string(32, ' ') + "║\n";
  out += "╠" + heavy + "╣\n";
  out += "║ Prompt: " + pad_right(truncate(result.prompt, 62), 62) + " ║\n";
  out += "╠" + heavy + "╣\n";
  for (const ArenaCandidate& c : result.candidates) {
    const std::string label =
        c.provider + " / " + (c.model.empty() ? std::string("default") : c.model);
    // The widths are minimums: a longer label or number is printed whole and pushes the rest of
    // the line to the right.
    out += fmt::format("║ {} in:{:>4} out:{:>4}  {:>6} ms\n", pad_right(label, 20), c.input_tokens,
                       c.output_tokens, c.elapsed_ms);
    std::string_view rest = c.output;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A carriage return is dropped only in front of a newline. A final newline adds no blank
      // row, since nothing is left after it.
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      out += "║   " + truncate(line, 65) + "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    out += "╠" + repeat("─", 71) + "╣\n";
  }
  out += "╚" + heavy + "╝\n";
  out += "\n";
  return out;
}

void print_report(const ArenaResult& result, std::ostream& out) {
  out << render(result);
  out.flush();
}

}  // namespace report
}  // namespace vesk::arena
