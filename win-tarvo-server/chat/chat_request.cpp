// Chat request parsing. Missing or null members take their defaults; members of the wrong kind
// and values no generation can honour are refused with a message naming the member, so that a
// client learns what it sent wrong instead of a library's exception text.
#include "win-tarvo-server/chat/chat_request.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "win-tarvo-server/api/arithmetic.h"
#include "win-tarvo-server/api/chat_template.h"
#include "win-tarvo-server/api/thinking.h"
#include "win-tarvo-server/sample/response_format.h"
#include "win-tarvo-server/sample/sampling_defaults.h"
#include "win-tarvo-server/sample/tool_gate.h"

namespace quon {
namespace {

// Builds a generation request from a JSON body in one pass. parse_chat_request checks the body's
// shape and roles, cleans a copy of the messages, and reads the last user turn to decide on
// arithmetic handling and thinking. It then calls fill_params, which renders the prompt and runs
// the narrower fill functions, each writing its own part of one shared GenerateRequest. The first
// bad member met throws ChatRequestError, so a half-filled request is not returned.
// check_tool_choice is a separate step on the finished request: parsing does not call it, so
// callers have to.
constexpr size_t kMaxArithmeticShortcutBytes = 79;
constexpr std::string_view kArithmeticInstruction = "Answer with only the final numeric result.\n";

// A missing key and an explicit null both count as absent. Callers test this before using the
// typed readers below, which throw on null as on any other wrong kind.
bool present(const json::Value& body, std::string_view key) {
  return body.is_object() && !body[key].is_null();
}

double number(const json::Value& body, std::string_view key) {
  const json::Value& v = body[key];
  if (!v.is_number()) throw ChatRequestError(std::string(key) + " must be a number");
  return v.num;
}

int32_t integer(const json::Value& body, std::string_view key) {
  // Fractions are cut towards zero, so 2.9 reads as 2 and 0.5 as 0. The range is checked while the
  // value is still a double, because converting an out-of-range double to an integer is undefined
  // in C++.
  double n = std::trunc(number(body, key));
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    throw ChatRequestError(std::string(key) + " is out of range");
  }
  return static_cast<int32_t>(n);
}

bool boolean(const json::Value& body, std::string_view key) {
  const json::Value& v = body[key];
  if (!v.is_bool()) throw ChatRequestError(std::string(key) + " must be a boolean");
  return v.b;
}

std::string text(const json::Value& body, std::string_view key) {
  const json::Value& v = body[key];
  if (!v.is_string()) throw ChatRequestError(std::string(key) + " must be a string");
  return v.str;
}

// A token id written as a whole decimal number: surrounding white space is the only slack.
int32_t token_id_key(const std::string& key) {
  const char* begin = key.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good key.
  errno = 0;
  long long id = std::strtoll(begin, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // strtoll skips leading white space itself, so " 7" gives 7. "7a" stops at the letter and fails
  // the end test, while 99999999999 fits a long long and is caught by the int32 bound.
  if (end == begin || *end != '\0' || errno == ERANGE || id < 0 ||
      id > std::numeric_limits<int32_t>::max()) {
    throw ChatRequestError("logit_bias keys must be token ids, got \"" + key + "\"");
  }
  return static_cast<int32_t>(id);
}

// Rewrites content in place, whether it is one string or an array of parts. In an array, parts of
// other types keep their place and their data, and content of any other kind is left as it is.
void clean_content(json::Value& content, std::string (*strip)(std::string_view)) {
  if (content.is_string()) {
    content.str = strip(content.str);
    return;
  }
  if (!content.is_array()) return;
  for (json::Value& part : content.arr) {
    if (!part.is_object() || part["type"].str != "text" || !part["type"].is_string()) continue;
    auto it = part.obj.find("text");
    if (it != part.obj.end() && it->second.is_string()) it->second.str = strip(it->second.str);
  }
}

// These two wrappers give the strippers the one signature that clean_content takes as a function
// pointer.
std::string strip_no_think_tag_fn(std::string_view t) { return strip_no_think_tag(t); }
std::string strip_thinking_fn(std::string_view t) { return strip_thinking(t); }

// A role the templates do not know would be rendered as a turn of its own name, a prompt the
// model was never trained on, so the request is refused instead.
void check_roles(const json::Value& messages) {
  static constexpr std::string_view kRoles[] = {"system", "developer", "user", "assistant", "tool"};
  for (size_t i = 0; i < messages.arr.size(); ++i) {
    const json::Value& role = messages.arr[i]["role"];
    // A message without a role is let through, and clean_messages then leaves its content alone.
    if (role.is_null()) continue;
    const bool known = role.is_string() && std::find(std::begin(kRoles), std::end(kRoles),
                                                     role.str) != std::end(kRoles);
    if (!known) {
      throw ChatRequestError("messages[" + std::to_string(i) +
                             "].role must be one of system, developer, user, assistant, tool" +
                             (role.is_string() ? ", not \"" + role.str + "\"" : std::string()));
    }
  }
}

}  // namespace

// Works on a copy, so the caller's messages keep their tags. User turns lose the no-think tag,
// assistant turns lose their thinking, and other roles pass unchanged.
json::Value clean_messages(const json::Value& messages) {
  json::Value out = messages;
  if (!out.is_array()) return out;
  for (json::Value& m : out.arr) {
    if (!m.is_object()) continue;
    auto content = m.obj.find("content");
    if (content == m.obj.end()) continue;
    const json::Value& role = m["role"];
    if (!role.is_string()) continue;
    if (role.str == "user") {
      clean_content(content->second, strip_no_think_tag_fn);
    } else if (role.str == "assistant") {
      clean_content(content->second, strip_thinking_fn);
    }
  }
  return out;
}

// Looks at the last message alone and returns an empty string unless it is a user turn with plain
// string content. Content given as an array of parts therefore never triggers the arithmetic
// handling.
std::string last_user_text(const json::Value& messages) {
  if (!messages.is_array() || messages.arr.empty()) return {};
  const json::Value& last = messages.arr.back();
  if (!last["role"].is_string() || last["role"].str != "user") return {};
  return last["content"].is_string() ? last["content"].str : std::string();
}

void fill_tool_choice(const json::Value& body, GenerateRequest& request) {
  const json::Value& choice = body["tool_choice"];
  if (choice.is_string()) {
    request.policy.tool_choice = choice.str;
  } else if (choice.is_object()) {
    // The name is stored without being looked up; check_tool_choice later compares it with the
    // listed tools. A null choice leaves the request's own default in place.
    request.policy.tool_choice = "named";
    request.policy.tool_name = choice["function"]["name"].str;
  } else if (!choice.is_null()) {
    throw ChatRequestError("tool_choice must be a string or an object naming a function");
  }
}

// Each of temperature, top_k and top_p is settled in the same order: the body's value, then the
// arithmetic setting, then the configured default, then a built-in number. A plain "2+2" gets
// top_k 1, which leaves one candidate per step and makes the reply greedy, even when a configured
// default says otherwise.
void fill_sampling(const json::Value& body, bool looks_arithmetic, GenerateRequest& request) {
  const SamplingDefaults& d = sampling_defaults();
  if (present(body, "temperature")) {
    request.temperature = static_cast<float>(number(body, "temperature"));
    if (request.temperature < 0) throw ChatRequestError("temperature must not be negative");
  } else {
    request.temperature = looks_arithmetic ? 1.0f : d.has_temperature ? d.temperature : 0.7f;
  }
  if (present(body, "top_k")) {
    request.top_k = integer(body, "top_k");
  } else {
    request.top_k = looks_arithmetic ? 1 : d.has_top_k ? d.top_k : 40;
  }
  if (present(body, "top_p")) {
    request.top_p = static_cast<float>(number(body, "top_p"));
  } else {
    request.top_p = looks_arithmetic ? 1.0f : d.has_top_p ? d.top_p : 1.0f;
  }
  request.min_p = present(body, "min_p") ? static_cast<float>(number(body, "min_p")) : 0.0f;
  if (present(body, "seed")) {
    // Widening through int64_t keeps the sign, so a seed of -1 becomes the largest uint64_t value.
    // has_seed is what tells a given seed of 0 from no seed.
    request.seed = static_cast<uint64_t>(static_cast<int64_t>(integer(body, "seed")));
    request.has_seed = true;
  }
}

// Absent penalties are not assigned, so GenerateRequest's initial values stand.
void fill_penalties(const json::Value& body, GenerateRequest& request) {
  if (present(body, "repetition_penalty")) {
    request.repetition_penalty = static_cast<float>(number(body, "repetition_penalty"));
  }
  if (present(body, "presence_penalty")) {
    request.presence_penalty = static_cast<float>(number(body, "presence_penalty"));
  }
  if (present(body, "frequency_penalty")) {
    request.frequency_penalty = static_cast<float>(number(body, "frequency_penalty"));
  }
  if (!present(body, "logit_bias")) return;
  const json::Value& bias = body["logit_bias"];
  if (!bias.is_object()) throw ChatRequestError("logit_bias must be an object");
  // The count is checked before any key is parsed, so an oversized map is refused without
  // converting its entries.
  if (bias.obj.size() > kMaxLogitBiasEntries) {
    throw ChatRequestError("logit_bias holds more than " + std::to_string(kMaxLogitBiasEntries) +
                           " entries");
  }
  for (const auto& [key, value] : bias.obj) {
    if (!value.is_number()) throw ChatRequestError("logit_bias values must be numbers");
    // Different key strings can name the same token, such as "7" and " 7"; the one visited last
    // wins.
    request.logit_bias[token_id_key(key)] = static_cast<float>(value.num);
  }
}

void fill_logprobs(const json::Value& body, GenerateRequest& request) {
  if (present(body, "logprobs")) request.logprobs = boolean(body, "logprobs");
  int32_t n = present(body, "top_logprobs") ? integer(body, "top_logprobs") : 0;
  // A positive top_logprobs switches logprobs on even if the body said false. The count is then
  // clamped instead of refused: 50 becomes 20 and -3 becomes 0.
  if (n > 0) request.logprobs = true;
  request.top_logprobs = n < 0 ? 0 : n > 20 ? 20 : n;
}

void fill_stops(const json::Value& body, GenerateRequest& request) {
  if (!present(body, "stop")) return;
  const json::Value& stop = body["stop"];
  std::vector<std::string> stops;
  if (stop.is_string()) {
    stops.push_back(stop.str);
  } else if (stop.is_array()) {
    for (const json::Value& s : stop.arr) {
      if (!s.is_string()) throw ChatRequestError("stop must hold only strings");
      stops.push_back(s.str);
    }
  } else {
    throw ChatRequestError("stop must be a string or an array of strings");
  }
  if (stops.size() > kMaxStopStrings) {
    throw ChatRequestError("stop holds more than " + std::to_string(kMaxStopStrings) + " strings");
  }
  for (const std::string& s : stops) {
    // The limit counts bytes, not characters, so text outside ASCII reaches it sooner in UTF-8.
    if (s.size() > kMaxStopBytes) {
      throw ChatRequestError("a stop string is longer than " + std::to_string(kMaxStopBytes) +
                             " bytes");
    }
    request.policy.stop.push_back(s);
  }
}

void fill_think_primed(std::string_view generation_prompt, GenerateRequest& request) {
  // The last tag of each kind decides: the reply starts inside a thinking block when the last
  // opening tag has no closing tag after it. "<a><think>" is primed, and adding "</think>" undoes
  // that. The search for "<think>" cannot match inside "</think>" because of the slash.
  size_t open = generation_prompt.rfind("<think>");
  size_t close = generation_prompt.rfind("</think>");
  request.policy.think_primed =
      open != std::string_view::npos && (close == std::string_view::npos || close < open);
}

// Expects body to be an object, since body.obj is searched directly, messages to be cleaned
// already, and generation_prompt to be the final one with any no-think change made.
void fill_params(const json::Value& body, bool looks_arithmetic, const json::Value& messages,
                 const json::Value& tools, std::string_view generation_prompt,
                 GenerateRequest& request, const ChatFormat& format) {
  // Must run before the prompt is rendered, because the template is given the tool choice and name
  // that this stores.
  fill_tool_choice(body, request);
  request.prompt =
      apply_chat_template(messages, tools, generation_prompt, request.policy.tool_choice,
                          request.policy.tool_name, format);
  if (present(body, "session_id")) request.session_id = text(body, "session_id");
  request.max_tokens = 512;
  // "max_completion_tokens" is the newer name of the same limit; a body that gives both is held
  // to the smaller.
  bool limited = false;
  bool named = false;
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    // Unlike present, this counts a key whose value is null. Such a key sets no limit but still
    // blocks the arithmetic cut below.
    named = named || body.obj.find(key) != body.obj.end();
    if (!present(body, key)) continue;
    const int32_t limit = integer(body, key);
    // A reply of no tokens at all is never what a client means; refusing says so plainly.
    if (limit <= 0) throw ChatRequestError(std::string(key) + " must be at least 1");
    // The first limit replaces 512 outright, so 2000 is accepted as 2000; a second one can only
    // lower it, so 10 and then 3 gives 3.
    request.max_tokens = limited ? std::min(request.max_tokens, limit) : limit;
    limited = true;
  }
  if (!named && looks_arithmetic) request.max_tokens = 8;
  fill_sampling(body, looks_arithmetic, request);
  fill_penalties(body, request);
  fill_logprobs(body, request);
  request.has_response_format = parse_response_format(body).kind != 0;
  const json::Value& options = body["stream_options"];
  // A value of the wrong kind here reads as false and is not refused, unlike "stream".
  request.include_usage =
      options.is_object() && options["include_usage"].is_bool() && options["include_usage"].b;
  fill_think_primed(generation_prompt, request);
  // Added after rendering, so the instruction follows the generation prompt and is not part of the
  // user's turn: "<a>" is followed directly by the sentence.
  if (looks_arithmetic) request.prompt += kArithmeticInstruction;
}

ChatRequest parse_chat_request(const json::Value& body, std::string_view generation_prompt,
                               const ChatFormat& format) {
  if (!body.is_object()) throw ChatRequestError("request body must be a JSON object");
  ChatRequest request;
  if (present(body, "stream")) request.stream = boolean(body, "stream");
  request.tools = body["tools"];
  const json::Value& raw = body["messages"];
  if (!raw.is_null()) {
    if (!raw.is_array()) throw ChatRequestError("messages must be an array");
    if (raw.arr.size() > kMaxChatMessages) {
      throw ChatRequestError("messages holds more than " + std::to_string(kMaxChatMessages) +
                             " messages");
    }
    check_roles(raw);
  }
  request.messages = clean_messages(raw);
  request.weight_stream = parse_stream_override(body["weight_stream"]);
  // Read from the raw messages because cleaning removes the no-think tag that wants_no_think may
  // need to see.
  const std::string user_text = last_user_text(raw);
  std::optional<std::string> answer = arithmetic_answer(user_text);
  // Kept apart from the answer: text that looks arithmetic changes the sampling and token limit
  // even when no answer was worked out.
  const bool looks_arithmetic = looks_like_arithmetic(user_text);
  const char* force = std::getenv("QETA_FORCE_NO_THINK");
  // The environment variable is read on each request, and a value starting with '1' turns thinking
  // off whatever the body asks.
  const bool no_think = (force != nullptr && force[0] == '1') || wants_no_think(body, user_text);
  const std::string prompt =
      no_think ? no_think_generation_prompt(generation_prompt) : std::string(generation_prompt);
  fill_params(body, looks_arithmetic, request.messages, request.tools, prompt, request.generate,
              format);
  request.generate.policy.no_think = no_think;
  fill_stops(body, request.generate);
  // Needs the policy that fill_params has filled. If a tool call is forced or the text is over 79
  // bytes, the ready answer is dropped, but the arithmetic sampling and prompt instruction remain.
  if (answer && user_text.size() <= kMaxArithmeticShortcutBytes &&
      !tool_gate_forces_call(request.generate.policy.tool_choice,
                             request.generate.policy.tool_name)) {
    request.arithmetic_answer = std::move(answer);
  }
  return request;
}

void check_tool_choice(const ChatRequest& request) {
  const json::Value& tools = request.tools;
  const GeneratePolicyParams& policy = request.generate.policy;
  // Choices that do not force a call need no tools, so they pass whatever the list holds.
  if (!tool_gate_forces_call(policy.tool_choice, policy.tool_name)) return;
  const std::string choice =
      policy.tool_name.empty() ? "\"" + policy.tool_choice + "\"" : "function " + policy.tool_name;
  if (!tools.is_array() || tools.arr.empty()) {
    throw ChatRequestError("tool_choice " + choice + " needs at least one tool in \"tools\"");
  }
  // With no particular function named, a non-empty list is enough. A named function must match a
  // listed name exactly.
  if (policy.tool_name.empty()) return;
  for (const json::Value& tool : tools.arr) {
    const json::Value& name = tool["function"]["name"];
    if (name.is_string() && name.str == policy.tool_name) return;
  }
  throw ChatRequestError("tool_choice names " + choice + ", which \"tools\" does not list");
}

}  // namespace quon
