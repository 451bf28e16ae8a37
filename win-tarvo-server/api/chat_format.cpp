// Chat-format detection from template markers and the generation-prompt loaders.
#include "win-tarvo-server/api/chat_format.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "win-tarvo-server/foundation/json.h"

namespace quon {
namespace {

// Works out how a model's chat turns are written by searching its template text for known markers;
// the template is never executed. set_up_chat_format loads the generation prompt and the template
// source from the model directory, and derive_chat_format picks a bracket, plain-role or header
// family from them. For the header family the turn markers are cut out of the generation prompt
// itself. Unreadable files and unmatched patterns travel as empty strings, and a default prompt
// stands in when no prompt is found.
constexpr auto npos = std::string_view::npos;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != npos; }

// Role-header templates that end a turn with <|eot_id|> write that marker with no line feed
// after it, and it differs from the eos text of base models (<|end_of_text|>).
constexpr std::string_view kEndOfTurn = "<|eot_id|>";
constexpr std::string_view kHeaderStart = "<|start_header_id|>";

// Whether the "if" tag that encloses position `at` (searching back to `from`) restricts its
// body to the loop's first iteration.
bool guarded_to_first_iteration(std::string_view src, size_t from, size_t at) {
  const size_t tag = src.rfind("{%", at);
  // Walks back tag by tag. Position 0 ends the walk explicitly, as p - 1 would wrap to the largest
  // index and restart the search.
  for (size_t p = tag; p != npos && p >= from; p = p == 0 ? npos : src.rfind("{%", p - 1)) {
    const size_t end = src.find("%}", p);
    // Skips a tag that is still open at this position, such as the "set" tag in which bos_token
    // itself appears.
    if (end == npos || end > at) continue;
    std::string_view body = src.substr(p + 2, end - p - 2);
    while (!body.empty() && (body.front() == '-' || body.front() == '+' || body.front() == ' '))
      body.remove_prefix(1);
    // A block boundary met before an "if" means the position is not plainly inside one, so the
    // answer is no. Other tags, such as "set", are passed over.
    if (body.starts_with("endif") || body.starts_with("endfor") || body.starts_with("for ") ||
        body.starts_with("else") || body.starts_with("elif"))
      return false;
    if (body.starts_with("if ")) {
      if (contains(body, "loop.index0 == 0")) return true;
      // "not loop.first" holds the same words but selects the later iterations.
      return contains(body, "loop.first") && !contains(body, "not loop.first");
    }
  }
  return false;
}

bool read_text_file(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::string config_template(const std::string& model_dir) {
  // Whatever is thrown while reading or parsing is swallowed, and a chat_template that is not a
  // string is ignored. Both give an empty string, which callers take as no template.
  try {
    const json::Value cfg = json::parse_file(model_dir + "/tokenizer_config.json");
    const json::Value& t = cfg["chat_template"];
    if (t.is_string()) return t.str;
  } catch (...) {
  }
  return {};
}

// The text between `open` at `from` and the next "' }}".
std::string literal_after(std::string_view src, size_t from, size_t open_len) {
  const size_t start = from + open_len;
  const size_t close = src.find("' }}", start);
  if (close == npos) return {};
  std::string_view raw = src.substr(start, close - start);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // The template source spells a line feed as a backslash and an "n", which become one real line
    // feed here. Other escapes are copied unchanged.
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The first output tag "{{- '" or "{{ '" at or after `from`; its length in `len`.
size_t find_opener(std::string_view src, size_t from, size_t& len) {
  const size_t a = src.find("{{- '", from), b = src.find("{{ '", from);
  if (a == npos && b == npos) return npos;
  // The earlier opener wins, whichever form it has. The length differs by the dash, and
  // literal_after needs it to find where the text begins.
  if (b == npos || (a != npos && a < b)) {
    len = 5;
    return a;
  }
  len = 4;
  return b;
}

}  // namespace

// Cuts the prompt around the first "assistant": "<|im_start|>assistant\n" gives "<|im_start|>" and
// "\n". On failure both outputs are left untouched.
bool split_header(std::string_view gp, std::string& head_open, std::string& head_close) {
  constexpr std::string_view kRole = "assistant";
  if (gp.size() < kRole.size()) return false;
  const size_t at = gp.find(kRole);
  if (at == npos) return false;
  head_open = std::string(gp.substr(0, at));
  const std::string_view rest = gp.substr(at + kRole.size());
  const size_t lf = rest.find('\n');
  if (lf == npos) {
    head_close = std::string(rest);
  } else {
    // Keeps the whole run of line feeds but nothing after it, so "assistant\n<think>\n" closes its
    // header with just "\n".
    size_t end = lf;
    while (end < rest.size() && rest[end] == '\n') ++end;
    head_close = std::string(rest.substr(0, end));
  }
  return true;
}

// Builds the user and system headers by swapping the role word in the assistant's header, so it
// relies on all roles sharing one layout. Without "assistant" in the prompt it returns false and
// leaves f unchanged.
bool apply_header_family(ChatFormat& f, std::string_view gp, std::string_view eos) {
  std::string open, close;
  if (!split_header(gp, open, close)) return false;
  const std::string c = eos.empty() ? std::string("<|im_end|>\n") : std::string(eos) + "\n";
  f.user = {open + "user" + close, c};
  f.system = {open + "system" + close, c};
  f.assistant_open = open + "assistant" + close;
  f.assistant_close = c;
  return true;
}

void apply_inst_family(ChatFormat& f, std::string_view eos) {
  f.user = {"[INST]", "[/INST]"};
  f.system = {"[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]"};
  // There is no assistant header in this family: the reply follows the closing "[/INST]" directly.
  f.assistant_open.clear();
  f.assistant_close = eos.empty() ? std::string("</s>") : std::string(eos);
}

void apply_plain_role_family(ChatFormat& f, std::string_view eos) {
  f.user = {"User: ", "\n\n"};
  f.system = {"", "\n\n"};
  f.assistant_open = "Assistant: ";
  f.assistant_close = std::string(eos);
}

bool template_emits_leading_bos(std::string_view src) {
  if (src.size() < 9) return false;
  const size_t bos = src.find("bos_token");
  if (bos == npos) return false;
  const size_t loop = src.find("for ");
  // A bos_token written before the first loop, or in a template without a loop, is not repeated
  // per message.
  if (loop == npos || bos < loop) return true;
  // A loop that prepends the token to its first message only still starts the prompt with it.
  return guarded_to_first_iteration(src, loop, bos);
}

ChatFormat derive_chat_format(std::string_view gp, std::string_view eos, std::string_view src,
                              std::string_view bos) {
  ChatFormat f;
  if (!bos.empty() && template_emits_leading_bos(src)) f.bos_prefix = std::string(bos);
  // The bracket and plain-role markers are tested first, so the header family is tried only when
  // neither is present. If that fails too, f keeps its defaults apart from the bos_prefix.
  if (contains(src, "[INST]")) {
    apply_inst_family(f, eos);
  } else if (contains(src, "'Assistant: '") || contains(src, "'User: '")) {
    apply_plain_role_family(f, eos);
  } else if (apply_header_family(f, gp, eos) && contains(gp, kHeaderStart) &&
             contains(src, kEndOfTurn)) {
    // apply_header_family has already filled f as part of the condition, so only the closers are
    // replaced. With eos "<|end_of_text|>" they change from that text plus a line feed to a bare
    // "<|eot_id|>".
    f.user.close = f.system.close = f.assistant_close = std::string(kEndOfTurn);
  }
  return f;
}

std::string extract_generation_prompt(std::string_view src) {
  size_t len = 0;
  const size_t agp = src.find("add_generation_prompt");
  if (agp != npos) {
    // Takes the first literal written after the first mention of the switch; if there is none, the
    // loop fallback below is not tried.
    const size_t open = find_opener(src, agp, len);
    return open == npos ? std::string() : literal_after(src, open, len);
  }
  // A template without the switch opens the assistant turn unconditionally: the literal it
  // writes after its message loop, as the last thing in the template.
  const size_t loop_end = src.rfind("endfor");
  if (loop_end == npos) return {};
  const size_t open = find_opener(src, loop_end, len);
  if (open == npos) return {};
  const size_t close = src.find("' }}", open + len);
  if (close == npos) return {};
  // Starts behind the four bytes of "' }}". Anything but white space after them, even an "endif"
  // tag, means the literal is not the template's last output and is rejected.
  for (size_t i = close + 4; i < src.size(); ++i)
    if (src[i] != ' ' && src[i] != '\n' && src[i] != '\t' && src[i] != '\r') return {};
  return literal_after(src, open, len);
}

std::string load_chat_template_src(const std::string& dir) {
  std::string text;
  // An empty file counts as missing, so the template in tokenizer_config.json is used instead.
  if (read_text_file(dir + "/chat_template.jinja", text) && !text.empty()) return text;
  return config_template(dir);
}

std::string load_generation_prompt(const std::string& dir) {
  std::string text;
  if (read_text_file(dir + "/chat_template.jinja", text)) {
    std::string gp = extract_generation_prompt(text);
    // A template file that yields no prompt does not end the search, whereas
    // load_chat_template_src stops at any non-empty file. Prompt and source can therefore come
    // from different files.
    if (!gp.empty()) return gp;
  }
  std::string gp = extract_generation_prompt(config_template(dir));
  if (!gp.empty()) return gp;
  return std::string(kDefaultGenerationPrompt);
}

std::string family_generation_prompt(std::string_view src, std::string gp) {
  if (contains(src, "[INST]")) gp.clear();
  // Has no trailing space, unlike assistant_open, which reads "Assistant: ".
  if (contains(src, "'Assistant: '") || contains(src, "'User: '")) gp = "Assistant:";
  return gp;
}

ChatSetup set_up_chat_format(const std::string& dir, std::string_view eos, std::string_view bos) {
  ChatSetup s;
  s.generation_prompt = load_generation_prompt(dir);
  const std::string src = load_chat_template_src(dir);
  s.format = derive_chat_format(s.generation_prompt, eos, src, bos);
  s.generation_prompt = family_generation_prompt(src, std::move(s.generation_prompt));
  std::printf("  generation_prompt: %zu bytes\n", s.generation_prompt.size());
  std::printf("  chat_format: user_open=%zuB assistant_close=%zuB bos_prefix=%s\n",
              s.format.user.open.size(), s.format.assistant_close.size(),
              s.format.bos_prefix.empty() ? "(none)" : s.format.bos_prefix.c_str());
  // Makes the two lines appear at once even when stdout is a pipe or file and therefore buffered.
  std::fflush(stdout);
  return s;
}

}  // namespace quon
