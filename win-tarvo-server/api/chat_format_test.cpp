// Tests of chat-format detection and of the template and generation-prompt loaders.
#include "win-tarvo-server/api/chat_format.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace quon {
namespace {

// Pins how a model's prompt format is worked out from three texts: the generation prompt, the
// end-of-sequence text and the template source. Small tables of input and wanted output cover the
// single steps, which are splitting the prompt header, spotting a leading bos token and cutting
// the prompt literal out of a template. The derivation tests then compare whole formats for the
// header, [INST] and plain-role families. The last tests write template files into a temporary
// directory and go through the loaders and the complete set-up.
const std::string kChatMl = "<|im_start|>assistant\n";
const std::string kLlamaGp = "<|start_header_id|>assistant<|end_header_id|>\n\n";

// The split point is the lower-case word "assistant": the text before it becomes the opening part
// and the text after it the closing part. For the default prompt the closing part is only "\n", so
// the "<think>\n" that follows is left out of the role header.
TEST(ChatFormat, SplitHeader) {
  const struct {
    std::string gp;
    bool ok;
    std::string open, close;
  } cases[] = {
      {kChatMl, true, "<|im_start|>", "\n"},
      {std::string(kDefaultGenerationPrompt), true, "<|im_start|>", "\n"},
      {kLlamaGp, true, "<|start_header_id|>", "<|end_header_id|>\n\n"},
      {"<|assistant|>", true, "<|", "|>"},
      {"", false, "-", "-"},
      {"assistan", false, "-", "-"},
      {"<|im_start|>Assistant\n", false, "-", "-"},
      {"<start_of_turn>model\n", false, "-", "-"},
  };
  for (const auto& c : cases) {
    // Both outputs start as "-", and the failing rows expect "-" again, so a failed split must
    // leave its output parameters untouched.
    std::string open = "-", close = "-";
    EXPECT_EQ(split_header(c.gp, open, close), c.ok) << c.gp;
    EXPECT_EQ(open, c.open);
    EXPECT_EQ(close, c.close);
  }
}

// The answer is true only where the token is written once, ahead of the first message. Inside the
// loop that takes a condition for the first iteration around the token itself; a token after the
// endif, in the else branch or under "not loop.first" does not count.
TEST(ChatFormat, LeadingBos) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"bos_toke", false},
      {"bos_token", true},  // mentions it and has no loop at all
      {"{{ bos_token }}{% for m in messages %}{{ m.content }}{% endfor %}", true},
      {"{% for m in messages %}{{ bos_token }}{{ m.content }}{% endfor %}", false},
      // Written inside the loop for the first message only: still the prompt's first token.
      {"{% for m in messages %}{% if loop.index0 == 0 %}{{ bos_token }}{% endif %}{% endfor %}",
       true},
      {"{% for m in messages %}{%- if loop.first %}{{ bos_token }}{% endif %}{% endfor %}", true},
      {"{% for m in messages %}{% if not loop.first %}{{ bos_token }}{% endif %}{% endfor %}",
       false},
      {"{% for m in messages %}{% if loop.first %}x{% endif %}{{ bos_token }}{% endfor %}", false},
      {"{% for m in messages %}{% if loop.first %}x{% else %}{{ bos_token }}{% endif %}{% endfor "
       "%}",
       false},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(template_emits_leading_bos(src), want) << src;
}

TEST(ChatFormat, DeriveFamilies) {
  const ChatFormat chatml;
  // The header family with the default prompt and ChatML's eos reproduces the default.
  EXPECT_EQ(derive_chat_format(std::string(kDefaultGenerationPrompt), "<|im_end|>", "x", ""),
            chatml);
  // The bos text "<s>" is passed, yet the result equals the default with its empty bos_prefix,
  // because an empty template does not mention the token.
  EXPECT_EQ(derive_chat_format("", "", "", "<s>"), chatml);

  // The eos text takes the place of "<|im_end|>" in the closing wrappers and keeps the line feed
  // after it, while the openers still come from the split prompt header.
  ChatFormat f = derive_chat_format(kChatMl, "<|endoftext|>", "tmpl", "");
  EXPECT_EQ(f.user.close, "<|endoftext|>\n");
  EXPECT_EQ(f.system.close, "<|endoftext|>\n");
  EXPECT_EQ(f.assistant_close, "<|endoftext|>\n");
  EXPECT_EQ(f.user.open, "<|im_start|>user\n");

  f = derive_chat_format(kLlamaGp, "<|eot_id|>", "no end-of-turn marker here", "");
  EXPECT_EQ(f.user.open, "<|start_header_id|>user<|end_header_id|>\n\n");
  EXPECT_EQ(f.user.close, "<|eot_id|>\n");

  // A role-header template that ends turns with <|eot_id|> writes no line feed after it.
  f = derive_chat_format(kLlamaGp, "<|end_of_text|>", "... + '<|eot_id|>' ...", "");
  EXPECT_EQ(f.system.open, "<|start_header_id|>system<|end_header_id|>\n\n");
  // The assistant opener is the full prompt header, and the turn end is the marker found in the
  // template rather than the eos text that was passed.
  EXPECT_EQ(f.assistant_open, kLlamaGp);
  EXPECT_EQ(f.user.close, "<|eot_id|>");
  EXPECT_EQ(f.assistant_close, "<|eot_id|>");

  // The template holds the markers of two families, and the [INST] wrappers win. With an empty eos
  // text the assistant turn closes with "</s>".
  f = derive_chat_format(kChatMl, "", "[INST] 'Assistant: '", "");
  EXPECT_EQ(f.user, (RoleWrap{"[INST]", "[/INST]"}));
  EXPECT_EQ(f.system, (RoleWrap{"[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]"}));
  EXPECT_EQ(f.assistant_open, "");
  EXPECT_EQ(f.assistant_close, "</s>");

  // Either quoted role text alone is enough to select the plain-role family, whatever the ChatML
  // prompt says.
  for (const char* src : {"'Assistant: '", "'User: '"}) {
    f = derive_chat_format(kChatMl, "", src, "");
    EXPECT_EQ(f.user, (RoleWrap{"User: ", "\n\n"}));
    EXPECT_EQ(f.system, (RoleWrap{"", "\n\n"}));
    EXPECT_EQ(f.assistant_open, "Assistant: ");
    EXPECT_EQ(f.assistant_close, "");
  }

  // No lower-case "assistant" in the prompt: ChatML roles, but the bos prefix still applies.
  f = derive_chat_format("<start_of_turn>model\n", "<eos>", "{{ bos_token }}", "<bos>");
  EXPECT_EQ(f.user, chatml.user);
  EXPECT_EQ(f.bos_prefix, "<bos>");
}

// The prompt is adjusted from the template source alone. When both markers are present the result
// is "Assistant:", which has no trailing space, unlike the "Assistant: " opener of earlier turns.
TEST(ChatFormat, FamilyGenerationPrompt) {
  EXPECT_EQ(family_generation_prompt("[INST]", kChatMl), "");
  EXPECT_EQ(family_generation_prompt("[INST] 'Assistant: '", kChatMl), "Assistant:");
  EXPECT_EQ(family_generation_prompt("'User: '", kChatMl), "Assistant:");
  EXPECT_EQ(family_generation_prompt("other", kChatMl), kChatMl);
}

TEST(ChatFormat, ExtractGenerationPrompt) {
  // Only single-quoted literals are read, and only "\n" is turned into a real line feed: 'x\ty\n'
  // keeps its backslash and t as two characters. An unclosed literal gives an empty result.
  const std::pair<std::string, std::string> cases[] = {
      {R"({%- if add_generation_prompt %}{{- '<|im_start|>assistant\n' }}{%- endif %})",
       "<|im_start|>assistant\n"},
      {"no switch and no loop", ""},
      {R"({% if add_generation_prompt %}{{- "<|im_start|>assistant\n" }}{% endif %})", ""},
      // The first literal after the switch is taken, even inside a thinking branch.
      {R"({% if add_generation_prompt %}{% if x %}{{- '<a>' }}{% endif %}{{- '<b>' }}{% endif %})",
       "<a>"},
      {R"(add_generation_prompt {{- 'x\ty\n' }})", "x\\ty\n"},
      {R"(add_generation_prompt {{- 'unclosed )", ""},
      // Templates written without the hyphen are recognised too.
      {R"({% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %})",
       kLlamaGp},
      // A template without the switch that opens the assistant turn after its loop.
      {R"({% for m in messages %}{{ m.content }}{% endfor %}{{ '<|start_header_id|>assistant<|end_header_id|>\n\n' }})",
       kLlamaGp},
      {R"({% for m in messages %}{% endfor %}{{ 'x' }} trailing text)", ""},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(extract_generation_prompt(src), want) << src;
}

// The steps share one directory and build on the files left by the steps before, so their order
// matters.
TEST(ChatFormat, Loaders) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  EXPECT_EQ(load_chat_template_src(d), "");
  EXPECT_EQ(load_generation_prompt(d), kDefaultGenerationPrompt);

  // Here "chat_template" is a list of named templates. Only a string is accepted, so both loaders
  // act as if the key were absent.
  testkit::write_file(dir.path() / "tokenizer_config.json",
                      R"({"chat_template":[{"name":"default","template":"x"}]})");
  EXPECT_EQ(load_chat_template_src(d), "");
  EXPECT_EQ(load_generation_prompt(d), kDefaultGenerationPrompt);

  // Malformed JSON must lead to the empty result and not to an exception.
  testkit::write_file(dir.path() / "tokenizer_config.json", "{not json");
  EXPECT_EQ(load_chat_template_src(d), "");

  testkit::write_file(dir.path() / "tokenizer_config.json",
                      R"({"chat_template":"cfg add_generation_prompt {{- '<gp>' }}"})");
  // An empty template file counts as no template, which lets the config's string through.
  testkit::write_file(dir.path() / "chat_template.jinja", "");
  EXPECT_EQ(load_chat_template_src(d), "cfg add_generation_prompt {{- '<gp>' }}");
  EXPECT_EQ(load_generation_prompt(d), "<gp>");

  // The file's template without a prompt: source from the file, prompt from the config.
  testkit::write_file(dir.path() / "chat_template.jinja", "file template");
  EXPECT_EQ(load_chat_template_src(d), "file template");
  EXPECT_EQ(load_generation_prompt(d), "<gp>");

  // Once the file's template has a prompt of its own, it takes precedence over the config's
  // "<gp>".
  testkit::write_file(dir.path() / "chat_template.jinja", "add_generation_prompt {{- '<f>' }}");
  EXPECT_EQ(load_generation_prompt(d), "<f>");
}

TEST(ChatFormat, SetUpAtLoad) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "chat_template.jinja",
                      "[INST] {% if add_generation_prompt %}{{- 'x' }}{% endif %}");
  const ChatSetup s = set_up_chat_format(dir.path().string(), "</s>", "<s>");
  // The template does contain the literal 'x' behind the switch, but the [INST] family replaces
  // the extracted prompt with an empty one.
  EXPECT_EQ(s.generation_prompt, "");
  EXPECT_EQ(s.format.user.open, "[INST]");
  EXPECT_EQ(s.format.assistant_close, "</s>");
}

}  // namespace
}  // namespace quon
