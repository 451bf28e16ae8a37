// The tool-call gate: plain byte searches over the answer text, and the extractor only for an
// end-of-sequence candidate or a name check behind a closing tag.
#include "win-tarvo-server/sample/tool_gate.h"

#include <limits>
#include <string>
#include <vector>

#include "win-tarvo-server/api/tool_calls.h"
#include "win-tarvo-server/sample/sampler_detail.h"
#include "win-tarvo-server/sample/split_streams.h"

namespace quon {
namespace {

constexpr std::string_view kOpener = kToolOpener;
constexpr std::string_view kCloser = kToolCloser;

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

}  // namespace

// "auto" without a name needs no gate. "none" is active although it forces nothing, since the
// opener must be kept out.
bool tool_gate_active(std::string_view tool_choice, std::string_view name) {
  return tool_choice == "none" || tool_choice == "required" || !name.empty();
}

bool tool_gate_forces_call(std::string_view tool_choice, std::string_view name) {
  return tool_choice == "required" || !name.empty();
}

// A closing tag settles the matter even when an opening tag is present too. Without one, primed
// text is still reasoning, and other text is reasoning once it holds the opening tag.
bool tool_gate_in_region(bool primed, std::string_view text) {
  if (text.empty()) return !primed;
  if (contains(text, split_detail::THINK_CLOSE)) return true;
  if (primed) return false;
  return !contains(text, split_detail::THINK_OPEN);
}

bool is_opener_prefix(std::string_view text) {
  static const std::string opener(kToolOpener);
  // The length test comes first because a longer text, such as "<tool_call>{", can no longer be a
  // prefix.
  return text.size() <= opener.size() && opener.compare(0, text.size(), text) == 0;
}

bool has_satisfying_call(std::string_view content, std::string_view name) {
  size_t close = content.rfind(kCloser);
  if (close == std::string_view::npos) return false;
  // Cutting after the last closing tag keeps a later, unfinished call away from the extractor.
  std::vector<ToolCall> calls = extract_tool_calls(content.substr(0, close + kCloser.size()));
  if (calls.empty()) return false;
  if (name.empty()) return true;
  for (const ToolCall& call : calls) {
    if (call.name == name) return true;
  }
  return false;
}

bool name_field_ok(std::string_view candidate, std::string_view name) {
  size_t open = candidate.rfind(kOpener);
  if (open == std::string_view::npos) return true;
  // A closed call with the right name satisfies the request, whatever the last opener leads to.
  if (has_satisfying_call(candidate, name)) return true;
  std::string_view body = candidate.substr(open + kOpener.size());
  size_t key = body.find("\"name\"");
  if (key == std::string_view::npos) return true;
  // The 6 skips the key together with both of its quotes. From here on, each missing part means
  // the name is undecided, and the token passes.
  size_t colon = body.find(':', key + 6);
  if (colon == std::string_view::npos || colon + 1 >= body.size()) return true;
  size_t quote = body.find('"', colon + 1);
  if (quote == std::string_view::npos) return true;
  size_t start = quote + 1;
  if (start >= body.size()) return true;
  size_t end = body.find('"', start);
  if (end != std::string_view::npos) return body.substr(start, end - start) == name;
  std::string_view partial = body.substr(start);
  // For "get_weather", the partial "get_w" matches its first five bytes and passes, while "getx"
  // fails.
  return partial.size() <= name.size() && name.substr(0, partial.size()) == partial;
}

bool tool_gate_allows(std::string_view tool_choice, std::string_view name, std::string_view content,
                      std::string_view piece, bool is_end, bool in_region) {
  if (tool_choice == "none") {
    if (is_end) return true;
    std::string candidate = std::string(content) + std::string(piece);
    // Only the token that completes the opener is refused. If the content already holds one,
    // refusing would block every later token.
    return !contains(candidate, kOpener) || contains(content, kOpener);
  }
  // This comes before the region test, so an end token inside reasoning is also refused until a
  // call is closed.
  if (is_end) return has_satisfying_call(content, name);
  if (!in_region) return true;
  std::string candidate = std::string(content) + std::string(piece);
  if (!contains(content, kOpener) && !contains(candidate, kOpener)) {
    // Until the opener is there, the answer must spell it from its first byte, so even a leading
    // line feed is refused.
    if (!is_opener_prefix(candidate)) return false;
  }
  return name.empty() || name_field_ok(candidate, name);
}

int32_t sample_tool_token(const ::tensor::array& logits, std::string_view content,
                          const Tokenizer& tokenizer, std::string_view tool_choice,
                          std::string_view name, int top_k, float temperature, float top_p,
                          float min_p, bool in_region) {
  const int32_t eos = tokenizer.eos_id;
  sample_detail::HostRow row = sample_detail::host_row(::tensor::flatten(logits));
  // The row is copied because refused ids are overwritten below.
  std::vector<float> x(row.data, row.data + row.size);
  for (int draw = 0; draw < 64; ++draw) {
    int32_t t = sample_detail::sample_token_host(x.data(), x.size(), x.size(), top_k, temperature,
                                                 top_p, min_p);
    const bool end = tokenizer.is_end(t);
    std::string piece = end ? std::string() : tokenizer.decode({t});
    if (tool_gate_allows(tool_choice, name, content, piece, end, in_region)) return t;
    if (t >= 0 && static_cast<size_t>(t) < x.size()) {
      // At minus infinity a refused token drops out of the running; otherwise a greedy draw would
      // keep returning to it.
      x[t] = -std::numeric_limits<float>::infinity();
    }
  }
  if (!tool_gate_forces_call(tool_choice, name)) return eos;
  // A call is required: ending here would answer without one, so the draw goes on among every
  // token the gate still lets through (an end id only once a call is complete).
  const int32_t t = sample_detail::sample_fitting_token(
      x, tokenizer,
      [&](int32_t id, const std::string& piece) {
        const bool end = tokenizer.is_end(id);
        // A token that is no end id and decodes to nothing could pass the gate without moving the
        // answer forward, so it is left out.
        return (end || !piece.empty()) &&
               tool_gate_allows(tool_choice, name, content, end ? std::string() : piece, end,
                                in_region);
      },
      top_k, temperature, top_p, min_p);
  // A negative id means that no token fitted, and the sequence ends.
  return t < 0 ? eos : t;
}

}  // namespace quon
