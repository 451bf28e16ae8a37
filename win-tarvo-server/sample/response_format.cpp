// Response formats, the JSON prefix scanner and the JSON-constrained sampler.
#include "win-tarvo-server/sample/response_format.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/sample/sampler_detail.h"
#include "win-tarvo-server/sample/split_streams.h"

namespace quon {

namespace jg {

void Scanner::feed(unsigned char c) {
  if (!ok) return;
  if (state >= kString && state <= kLiteral && scalar_feed(c)) return;
  if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return;
  if (c < 0x20) {
    ok = false;
    return;
  }
  switch (state) {
    case kValue:
      start_value(c);
      return;
    case kArrayStart:
      if (c == ']') {
        stack.pop_back();
        end_value();
      } else {
        start_value(c);
      }
      return;
    case kKey:
      if (c == '"') {
        state = kString;
        in_key = true;
      } else {
        ok = false;
      }
      return;
    case kObjectStart:
      if (c == '}') {
        stack.pop_back();
        end_value();
      } else if (c == '"') {
        state = kString;
        in_key = true;
      } else {
        ok = false;
      }
      return;
    case kAfterKey:
      if (c == ':') {
        state = kValue;
      } else {
        ok = false;
      }
      return;
    case kAfterValue: {
      char inner = stack.empty() ? '\0' : stack.back();
      if (c == ',') {
        state = inner == '{' ? kKey : kValue;
      } else if ((c == '}' && inner == '{') || (c == ']' && inner == '[')) {
        stack.pop_back();
        end_value();
      } else {
        ok = false;
      }
      return;
    }
    default:
      ok = false;
      return;
  }
}

void Scanner::start_value(unsigned char c) {
  switch (c) {
    case '"':
      state = kString;
      in_key = false;
      return;
    case '-':
      state = kNumber;
      number_state = 0;
      return;
    case '0':
      state = kNumber;
      number_state = 1;
      return;
    case '[':
      stack.push_back('[');
      state = kArrayStart;
      return;
    case '{':
      stack.push_back('{');
      state = kObjectStart;
      return;
    case 't':
      state = kLiteral;
      expect = "rue";
      return;
    case 'f':
      state = kLiteral;
      expect = "alse";
      return;
    case 'n':
      state = kLiteral;
      expect = "ull";
      return;
    default:
      if (c >= '1' && c <= '9') {
        state = kNumber;
        number_state = 2;
        return;
      }
      ok = false;
  }
}

bool Scanner::scalar_feed(unsigned char c) {
  switch (state) {
    case kString:
      if (c == '"') {
        if (in_key) {
          state = kAfterKey;
          in_key = false;
        } else {
          end_value();
        }
      } else if (c == '\\') {
        state = kEscape;
      } else if (c < 0x20) {
        ok = false;
      }
      return true;
    case kEscape:
      state = kString;
      return true;
    case kNumber:
      if (number_feed(c)) return true;
      if (number_complete()) {
        end_value();
        return false;
      }
      ok = false;
      return true;
    case kLiteral:
      if (expect.empty() || static_cast<unsigned char>(expect.front()) != c) {
        ok = false;
        return true;
      }
      expect.erase(0, 1);
      if (expect.empty()) end_value();
      return true;
    default:
      return false;
  }
}

bool Scanner::number_feed(unsigned char c) {
  bool digit = c >= '0' && c <= '9';
  switch (number_state) {
    case 0:
      if (c == '0') return number_state = 1, true;
      if (digit) return number_state = 2, true;
      return false;
    case 1:
      if (c == '.') return number_state = 3, true;
      if (c == 'e' || c == 'E') return number_state = 5, true;
      return false;
    case 2:
      if (digit) return true;
      if (c == '.') return number_state = 3, true;
      if (c == 'e' || c == 'E') return number_state = 5, true;
      return false;
    case 3:
      if (digit) return number_state = 4, true;
      return false;
    case 4:
      if (digit) return true;
      if (c == 'e' || c == 'E') return number_state = 5, true;
      return false;
    case 5:
      if (c == '+' || c == '-') return number_state = 6, true;
      if (digit) return number_state = 7, true;
      return false;
    case 6:
      if (digit) return number_state = 7, true;
      return false;
    case 7:
      return digit;
    default:
      return false;
  }
}

}  // namespace jg

JsonPrefix json_prefix(std::string_view text) {
  if (text.empty()) return {true, false};
  jg::Scanner s;
  for (char ch : text) {
    s.feed(static_cast<unsigned char>(ch));
    if (!s.ok) return {false, false};
  }
  bool complete = s.stack.empty() && (s.state == jg::Scanner::kDone ||
                                      (s.state == jg::Scanner::kNumber && s.number_complete()));
  return {true, complete};
}

ResponseFormat parse_response_format(const json::Value& body) {
  ResponseFormat f;
  if (!body.is_object() || body.obj.find("response_format") == body.obj.end()) return f;
  const json::Value& t = body["response_format"]["type"];
  if (t.is_string() && t.str == "json_object") {
    f.kind = 1;
  } else if (t.is_string() && t.str == "json_schema") {
    f.kind = 2;
    f.schema = body["response_format"]["json_schema"]["schema"];
  }
  return f;
}

namespace {

bool type_matches(const json::Value& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_number() && !std::isnan(v.num) && std::trunc(v.num) == v.num;
  if (type == "boolean") return v.is_bool();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "null") return v.is_null();
  return true;
}

}  // namespace

bool schema_ok(const json::Value& value, const json::Value& schema) {
  for (const json::Value& name : schema["required"].arr) {
    if (!value.is_object() || !name.is_string() || value.obj.find(name.str) == value.obj.end()) {
      return false;
    }
  }
  for (const auto& [name, property] : schema["properties"].obj) {
    if (!value.is_object()) break;
    auto it = value.obj.find(name);
    if (it == value.obj.end()) continue;
    const json::Value& type = property["type"];
    if (type.is_string() && !type_matches(it->second, type.str)) return false;
  }
  return true;
}

bool validate_output(std::string_view text, const ResponseFormat& format) {
  if (format.kind == 0) return true;
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const std::exception&) {
    return false;
  }
  if (!v.is_object()) return false;
  if (format.kind == 1) return true;
  return schema_ok(v, format.schema);
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `piece` keeps the text the scanner has read a valid JSON prefix.
bool continues(const jg::Scanner& base, std::string_view piece) {
  jg::Scanner s = base;
  for (char ch : piece) {
    s.feed(static_cast<unsigned char>(ch));
    if (!s.ok) return false;
  }
  return true;
}

// The text of every id below `rows`, decoded once per loaded vocabulary: the search past the
// likely tokens reads all of them, at every step that needs it. An id the tokenizer cannot
// decode has no text.
std::shared_ptr<const std::vector<std::string>> token_texts(const Tokenizer& tokenizer,
                                                            size_t rows) {
  static std::mutex mu;
  static std::weak_ptr<const Tokenizer::Impl> owner;
  static std::shared_ptr<const std::vector<std::string>> texts;
  std::lock_guard<std::mutex> lock(mu);
  if (texts && texts->size() == rows && owner.lock() == tokenizer.impl) return texts;
  auto fresh = std::make_shared<std::vector<std::string>>(rows);
  for (size_t i = 0; i < rows; ++i) {
    try {
      (*fresh)[i] = tokenizer.decode({static_cast<int32_t>(i)});
    } catch (const std::exception&) {
      (*fresh)[i].clear();
    }
  }
  owner = tokenizer.impl;
  texts = std::move(fresh);
  return texts;
}

}  // namespace

size_t json_whitespace_run(std::string_view text) {
  size_t run = 0;
  while (run < text.size() && is_json_space(text[text.size() - 1 - run])) ++run;
  return run;
}

int32_t sample_grammar_token(const ::tensor::array& logits, std::string_view answer,
                             const Tokenizer& tokenizer, int top_k, float temperature, float top_p,
                             float min_p, bool may_open_reasoning, bool keep_close_out) {
  // The reply is one object: once it has closed the row ends, so that nothing (padding least
  // of all) follows it and the reply finishes with "stop".
  const JsonPrefix so_far = json_prefix(answer);
  // One host copy; each refusal puts its id at negative infinity, as reject() does.
  sample_detail::HostRow row = sample_detail::host_row(::tensor::flatten(logits));
  if (so_far.valid && so_far.complete) {
    // Of the end ids, the one the model likes best.
    int32_t best = tokenizer.eos_id;
    for (int32_t e : tokenizer.end_ids) {
      if (e < 0 || static_cast<size_t>(e) >= row.size) continue;
      if (best < 0 || static_cast<size_t>(best) >= row.size || row.data[e] > row.data[best]) {
        best = e;
      }
    }
    return best;
  }
  // The answer is read once; each candidate only feeds its own bytes to a copy of the scanner.
  jg::Scanner base;
  for (char ch : answer) base.feed(static_cast<unsigned char>(ch));
  const std::string_view close = split_detail::THINK_CLOSE;
  const std::string_view tail =
      answer.substr(answer.size() - std::min(answer.size(), close.size() - 1));
  const size_t space_run = json_whitespace_run(answer);
  // Without a reasoning block the reply's first byte opens the object; after one, the line
  // breaks that follow its closing tag may come first.
  const bool opened = answer.find_first_not_of(" \t\r\n") != std::string_view::npos;
  auto allowed = [&](const std::string& piece) {
    if (may_open_reasoning && piece == split_detail::THINK_OPEN) return true;
    // Inside a JSON string a closing tag would pass the scanner, but the reply would read it as
    // the end of a reasoning block and drop the value before it.
    if (keep_close_out && piece.find('>') != std::string::npos &&
        (std::string(tail) + piece).find(close) != std::string::npos) {
      return false;
    }
    if (!opened) {
      const size_t first = piece.find_first_not_of(" \t\r\n");
      if (first != std::string::npos ? piece[first] != '{' || (keep_close_out && first != 0)
                                     : keep_close_out) {
        return false;
      }
    }
    size_t run = space_run;
    for (char ch : piece) {
      run = is_json_space(ch) ? run + 1 : 0;
      if (run > kJsonMaxWhitespaceRun) return false;
    }
    return continues(base, piece);
  };
  std::vector<float> x(row.data, row.data + row.size);
  constexpr float kRefused = -std::numeric_limits<float>::infinity();
  for (int draw = 0; draw < 64; ++draw) {
    int32_t t = sample_detail::sample_token_host(x.data(), x.size(), x.size(), top_k, temperature,
                                                 top_p, min_p);
    // An end id is refused: the object is still open.
    if (!tokenizer.is_end(t) && allowed(tokenizer.decode({t}))) return t;
    if (t >= 0 && static_cast<size_t>(t) < x.size()) x[t] = kRefused;
  }
  // The likely tokens all break the value. Rather than end the row with text that is no JSON,
  // the draw is repeated over every token that still fits (never a token without text, which
  // would not move the value on).
  if (!base.ok) return tokenizer.eos_id;
  const int32_t t = sample_detail::sample_fitting_token(
      x, tokenizer,
      [&](int32_t id, const std::string& piece) {
        return !tokenizer.is_end(id) && !piece.empty() && allowed(piece);
      },
      top_k, temperature, top_p, min_p);
  return t < 0 ? tokenizer.eos_id : t;
}

namespace sample_detail {

int32_t sample_fitting_token(std::vector<float>& x, const Tokenizer& tokenizer,
                             const TokenFits& fits, int top_k, float temperature, float top_p,
                             float min_p) {
  constexpr float kRefused = -std::numeric_limits<float>::infinity();
  size_t rows = x.size();
  if (renderable_vocab() > 0) rows = std::min(rows, static_cast<size_t>(renderable_vocab()));
  const std::shared_ptr<const std::vector<std::string>> texts = token_texts(tokenizer, rows);
  bool any = false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == kRefused) continue;
    const bool ok = i < rows && fits(static_cast<int32_t>(i), (*texts)[i]);
    if (ok) {
      any = true;
    } else {
      x[i] = kRefused;
    }
  }
  if (!any) return -1;
  return sample_token_host(x.data(), x.size(), x.size(), top_k, temperature, top_p, min_p);
}

}  // namespace sample_detail

}  // namespace quon
