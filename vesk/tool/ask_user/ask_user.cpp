// The question tool's two roads to the user.
#include "vesk/tool/ask_user/ask_user.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vesk/console/handover.h"
#include "vesk/provider/sampling.h"
#include "vesk/tool/ask_user/ui.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::ask_user {

namespace prompt {
// Puts a question to the user and blocks until a typed answer or a failure comes back. call_body
// picks the road: with the TUI active the question travels as an event carrying the sending end of
// a reply channel, otherwise it is printed and a line is read from the terminal. Both roads return
// the answer or an error text, which call_body reduces to a text and an error flag for the tool's
// output. In ask_tui the reply end is moved into the event, so dropping the event closes the
// channel and ends the wait.
std::expected<std::string, std::string> ask_tui(std::string_view question) {
  auto tx = ui::ui_sender();
  if (!tx) return std::unexpected("TUI sender not available");
  auto [reply, answer] = rt::channel<std::string>(1);
  // A receiver that is gone drops the event, and the reply side with it.
  (void)tx->send(repl::EngineEvent::NeedsInput{std::move(reply), std::string(question)});
  auto text = answer.recv();
  if (!text) return std::unexpected("user input channel closed");
  return std::move(*text);
}

std::expected<std::string, std::string> ask_terminal(std::string_view question) {
  // Checked before printing, so with piped input the question is not shown at all.
  if (!::isatty(STDIN_FILENO)) return std::unexpected("ask_user requires an interactive terminal");
  std::fwrite(question.data(), 1, question.size(), stdout);
  // The question may lack a final line feed and would then stay in the buffer while the read
  // waits.
  std::fflush(stdout);
  // Cleared so that a value left by an earlier call is not mistaken for a read failure below.
  errno = 0;
  // Through the hand-over, so that the line-mode reader thread does not take the answer.
  auto line = repl::input::handover::read_line();
  if (!line) {
    // End of input leaves errno at 0 and counts, like an interrupted read, as an empty answer
    // instead of an error.
    if (errno != 0 && errno != EINTR)
      return std::unexpected(fmt::format("failed to read user input: {}", std::strerror(errno)));
    return std::string();
  }
  return std::string(util::trim_white_space(*line));
}
}  // namespace prompt

namespace tool {
// The flag is true when the text is an error message and false when it is the user's answer.
std::pair<std::string, bool> call_body(const nlohmann::json& input) {
  auto question = helpers::get_str(input, "question");
  if (!question) return {question.error().display(), true};
  auto answer = provider::route_log::is_tui_active() ? prompt::ask_tui(*question)
                                                     : prompt::ask_terminal(*question);
  if (!answer) return {std::move(answer.error()), true};
  return {std::move(*answer), false};
}
}  // namespace tool

namespace {
using nlohmann::json;

class AskUserTool final : public Tool {
 public:
  std::string_view name() const override { return "ask_user"; }
  std::string_view description() const override {
    return "Ask the user a specific question mid-task and return their typed answer. ONLY use "
           "this when you are blocked on concrete missing information (e.g. a filename, a "
           "credential, a choice between two explicit options). DO NOT use for greetings, "
           "conversational openers, or requests for general clarification \u2014 reply directly "
           "in those cases.";
  }
  // The schema marks the question as required, but call_body still checks it, so a call without
  // one becomes an error output.
  json input_schema() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"question", {{"type", "string"}, {"description", "The question to ask the user."}}}}},
        {"required", json::array({"question"})}};
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    auto [text, is_error] = tool::call_body(input);
    return is_error ? ToolOutput::err(std::move(text)) : ToolOutput::ok(std::move(text));
  }
};

// Constructing this object at namespace scope registers the tool, so no other code here has to
// call the factory.
const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<AskUserTool>(); }

}  // namespace vesk::tool::ask_user
