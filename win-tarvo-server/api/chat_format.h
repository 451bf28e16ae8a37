// The loaded model's prompt format: wrapper strings per role derived from marker texts in the
// chat template, and the generation prompt cut out of the template. The template language is
// never executed.
#pragma once

#include <string>
#include <string_view>

namespace quon {

struct RoleWrap {
  std::string open;   // written right before the message content
  std::string close;  // written right after it
};

// Defaults are the ChatML format.
struct ChatFormat {
  std::string bos_prefix;
  RoleWrap user{"<|im_start|>user\n", "<|im_end|>\n"};
  RoleWrap system{"<|im_start|>system\n", "<|im_end|>\n"};
  std::string assistant_open = "<|im_start|>assistant\n";
  std::string assistant_close = "<|im_end|>\n";

  bool operator==(const ChatFormat&) const = default;
};
inline bool operator==(const RoleWrap& a, const RoleWrap& b) {
  return a.open == b.open && a.close == b.close;
}

// Used when neither template file yields a generation prompt.
inline constexpr std::string_view kDefaultGenerationPrompt = "<|im_start|>assistant\n<think>\n";

ChatFormat derive_chat_format(std::string_view generation_prompt, std::string_view eos_text,
                              std::string_view template_src, std::string_view bos_text);
bool template_emits_leading_bos(std::string_view template_src);
bool apply_header_family(ChatFormat& format, std::string_view generation_prompt,
                         std::string_view eos_text);
void apply_inst_family(ChatFormat& format, std::string_view eos_text);
void apply_plain_role_family(ChatFormat& format, std::string_view eos_text);
bool split_header(std::string_view generation_prompt, std::string& head_open,
                  std::string& head_close);

// Template source from "<dir>/chat_template.jinja", else the string "chat_template" of
// "<dir>/tokenizer_config.json"; empty when neither gives one. Never throws.
std::string load_chat_template_src(const std::string& model_dir);
// Generation prompt from the same two sources, else kDefaultGenerationPrompt. Never throws.
std::string load_generation_prompt(const std::string& model_dir);
// The literal that the template writes to open the assistant turn; empty when not found.
std::string extract_generation_prompt(std::string_view template_src);

// The generation prompt as the loaded family uses it: empty for "[INST]" templates,
// "Assistant:" for plain role templates, unchanged otherwise.
std::string family_generation_prompt(std::string_view template_src, std::string generation_prompt);

struct ChatSetup {
  std::string generation_prompt;
  ChatFormat format;
};

// The chat-format set-up of a model load: loads both texts, derives the format, adjusts the
// generation prompt by family and logs the result on standard output.
ChatSetup set_up_chat_format(const std::string& model_dir, std::string_view eos_text,
                             std::string_view bos_text);

}  // namespace quon
