// The commands that show and change how requests are made: reasoning, sampling, tool choice,
// output format, the agent mode and the insights switches with the last turn's usage.
#include <fmt/format.h>

#include <iostream>
#include <variant>

#include "vesk/log/insights.h"
#include "vesk/provider/request_settings.h"
#include "vesk/reasoning/flags.h"
#include "vesk/reasoning/keys.h"
#include "vesk/reasoning/store.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/text.h"
#include "vesk/sampling/flags.h"
#include "vesk/sampling/keys.h"
#include "vesk/sampling/store.h"

namespace vesk::repl::commands {

namespace {
// These lists are only shown, in help and usage lines. Which words are accepted is decided by the
// setters in the reasoning and sampling keys modules, so a new value has to be added in both
// places.
constexpr std::string_view kDisplays = "off|summary|full";
constexpr std::string_view kEfforts = "none|low|medium|high|max|xhigh";
constexpr std::string_view kSamplingKeys =
    "temperature|top_p|top_k|presence_penalty|repetition_penalty";

// Prints only; the handlers return false after it, so a mistyped value does not end the session or
// count as a failed command.
void print_error(std::string_view message) {
  std::cout << fmt::format("\x1b[31merror:\x1b[0m {}\n\n", message) << std::flush;
}

// The views point into ctx.args, so the context must outlive them; the handlers hold it by value
// for their whole run. Missing arguments and blank ones both give an empty list.
std::vector<std::string_view> arg_words(const CommandCtx& ctx) {
  return ctx.args ? text::words(*ctx.args) : std::vector<std::string_view>{};
}
}  // namespace

namespace builtin::request {

// fmt prints the shortest digits that read back as the same float: 0.7f gives "0.7" and 1.0f gives
// "1". Widening to double first would give 0.699999988079071 instead.
std::string number(float v) { return fmt::format("{}", v); }

// An unset value means that the choice is left to the provider, and it is shown as "default" so
// that it cannot be taken for a zero.
std::string opt(std::optional<float> v) { return v ? number(*v) : "default"; }
std::string opt(std::optional<std::uint32_t> v) { return v ? std::to_string(*v) : "default"; }

// The prefix is a parameter because the callers differ: /request prints "named:read_file" and
// /toolchoice prints "named: read_file". An alternative added to ToolChoice needs a branch here,
// since without one the lambda would end without returning a string.
std::string tool_choice_text(const provider::ToolChoice& c, std::string_view named_prefix) {
  using TC = provider::ToolChoice;
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TC::None>) return "none";
        if constexpr (std::is_same_v<T, TC::Auto>) return "auto";
        if constexpr (std::is_same_v<T, TC::Required>) return "required";
        if constexpr (std::is_same_v<T, TC::Tool>) return std::string(named_prefix) + v.name;
      },
      c.value);
}

// Whatever is neither Text nor Json is reported as a schema, under the word the caller wants, and
// the schema itself is not printed.
std::string output_format_text(const provider::OutputFormat& f, std::string_view schema_word) {
  using OF = provider::OutputFormat;
  if (std::holds_alternative<OF::Text>(f.value)) return "text";
  if (std::holds_alternative<OF::Json>(f.value)) return "json";
  return std::string(schema_word);
}

}  // namespace builtin::request

namespace builtin::insights {

std::string commas(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits left is a multiple of three. For 1234567 that
    // is at i = 1 (six left) and i = 4 (three left), giving 1,234,567. The test on i keeps 100000
    // from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The space after "on" makes it as wide as "off", so the keys line up; the colour codes take no
// width on screen.
std::string row(bool on, std::string_view key) {
  return fmt::format("  {}  insights.{}\n", on ? "\x1b[32mon\x1b[0m " : "\x1b[2moff\x1b[0m", key);
}

// Builds the usage part of /insights as text, without printing, so it can be tested alone. With
// the three tracking switches off it is empty, heading included. Token counts and duration are
// handled apart, as either may be missing without the other.
std::string live_usage(const log::insights::config::InsightsConfig& c, const engine::UsageRecord& u,
                       std::optional<std::uint64_t> duration_ms) {
  if (!c.track_tokens && !c.track_context && !c.track_duration) return {};
  std::string out = "\n \x1b[36mLive usage\x1b[0m (last turn)\n";
  // Zero input tokens is taken as the sign that no turn has been recorded yet.
  if (u.input_tokens > 0) {
    if (c.track_tokens)
      out += fmt::format("  tokens        {} in / {} out  (cache {} r / {} w)\n",
                         commas(u.input_tokens), commas(u.output_tokens),
                         commas(u.cache_read_tokens), commas(u.cache_write_tokens));
    if (c.track_context) {
      // A window of 0 means that the size is unknown; this test also keeps the division below from
      // dividing by zero. With 200000 tokens in a window of 262144 the share is 76.3%.
      if (u.context_window != 0) {
        const double share =
            static_cast<double>(u.input_tokens) / static_cast<double>(u.context_window) * 100.0;
        out += fmt::format("  context       {} / {}  ({:.1f}%)\n", commas(u.input_tokens),
                           commas(u.context_window), share);
      } else {
        out += fmt::format("  context       {} (window unknown)\n", commas(u.input_tokens));
      }
      // The limit is a fixed count, not a share of the window, so the warning also appears when
      // the window is unknown. Exactly 150000 does not trigger it.
      if (u.input_tokens > 150000)
        out +=
            "  \x1b[33m[!] over 150k tokens \u2014 consider /compact or a fresh session\x1b[0m\n";
    }
  } else if (c.track_tokens) {
    out += "  \x1b[2mno turn recorded yet \u2014 send a message first\x1b[0m\n";
  }
  if (c.track_duration) {
    // An absent duration differs from a zero one: 0 ms prints as 0.00s, and 1234 ms as 1.23s.
    if (duration_ms)
      out += fmt::format("  duration      {:.2f}s (last turn wall time)\n",
                         static_cast<double>(*duration_ms) / 1000.0);
    else
      out += "  \x1b[2mduration      no turn recorded yet\x1b[0m\n";
  }
  return out;
}

}  // namespace builtin::insights

namespace builtin {

// The first word chooses the path: nothing or "show" prints the settings, "effort" takes a second
// word, and anything else is tried as a display value. Words beyond those are ignored, so
// "/reasoning full extra" sets full.
Result<bool> reasoning(CommandCtx ctx) {
  const auto w = arg_words(ctx);
  if (w.empty() || w[0] == "show") {
    // This shows the saved settings, whereas /request shows the live flags that the setters below
    // also change.
    const auto saved = ::vesk::reasoning::store::load_config();
    std::cout << fmt::format(
                     "\n\x1b[1mReasoning\x1b[0m \u2014 display \x1b[36m{}\x1b[0m \u00b7 effort "
                     "\x1b[36m{}\x1b[0m\n",
                     saved.display, saved.effort)
              << fmt::format("  /reasoning {}          set display\n", kDisplays)
              << fmt::format("  /reasoning effort {}   set effort\n\n", kEfforts) << std::flush;
    return false;
  }
  // Must come before the display branch, which would otherwise reject "effort" as a bad display
  // value.
  if (w[0] == "effort") {
    if (w.size() < 2) {
      print_error(fmt::format("usage: /reasoning effort {}", kEfforts));
      return false;
    }
    if (auto r = ::vesk::reasoning::keys::set_effort(w[1]); !r) {
      print_error(r.error());
      return false;
    }
    std::cout << fmt::format("\x1b[32mReasoning effort:\x1b[0m {}\n\n", w[1]) << std::flush;
    return false;
  }
  if (auto r = ::vesk::reasoning::keys::set_display(w[0]); !r) {
    print_error(r.error());
    return false;
  }
  std::cout << fmt::format("\x1b[32mReasoning display:\x1b[0m {}\n\n", w[0]) << std::flush;
  return false;
}

// Has the same shape as reasoning(), but a change needs two words, a key and a value, where "off"
// clears the control.
Result<bool> sampling(CommandCtx ctx) {
  const auto w = arg_words(ctx);
  if (w.empty() || w[0] == "show") {
    const auto s = ::vesk::sampling::store::load_config();
    // Generic because top_k is an integer and the others are floats. Temperature does not go
    // through it, since it has a value at all times.
    auto or_default = [](const auto& v) {
      return v ? fmt::format("{}", *v) : std::string("provider default");
    };
    std::cout << fmt::format(
                     "\n\x1b[1mSampling\x1b[0m \u2014 temperature \x1b[36m{}\x1b[0m \u00b7 top_p "
                     "\x1b[36m{}\x1b[0m \u00b7 top_k \x1b[36m{}\x1b[0m \u00b7 presence_penalty "
                     "\x1b[36m{}\x1b[0m \u00b7 repetition_penalty \x1b[36m{}\x1b[0m\n",
                     request::number(s.temperature), or_default(s.top_p), or_default(s.top_k),
                     or_default(s.presence_penalty), or_default(s.repetition_penalty))
              << fmt::format("  /sampling <{}> <value|off>   set / clear one control\n\n",
                             kSamplingKeys)
              << std::flush;
    return false;
  }
  if (w.size() < 2) {
    print_error(fmt::format("usage: /sampling {} <value|off>", w[0]));
    return false;
  }
  // Key and value are both checked by the setter, whose message is shown as it comes; for example
  // "top_k 0.5" is refused because an integer is needed.
  if (auto r = ::vesk::sampling::keys::set_config_key(w[0], w[1]); !r) {
    print_error(r.error());
    return false;
  }
  // Echoes the words typed, not the stored value: after "temperature off" it prints "off",
  // although the control is back at its default number.
  std::cout << fmt::format("\x1b[32mSampling {}:\x1b[0m {}\n\n", w[0], w[1]) << std::flush;
  return false;
}

// The underscore is needed because the namespace builtin::request already holds the plain name in
// this scope; insights_ has it for the same reason. Arguments are ignored, and the values are the
// live ones, so changes made by the other commands show up here at once.
Result<bool> request_(CommandCtx) {
  const auto s = ::vesk::sampling::flags::snapshot();
  std::cout << "\n\x1b[1mResolved request controls\x1b[0m (per-request, session-live)\n\n"
            << fmt::format("  temperature      {}\n", request::number(s.temperature))
            << fmt::format("  top_p            {}\n", request::opt(s.top_p))
            << fmt::format("  top_k            {}\n", request::opt(s.top_k))
            << fmt::format("  presence_penalty {}\n", request::opt(s.presence_penalty))
            << fmt::format("  tool_choice      {}\n",
                           request::tool_choice_text(provider::tool_choice::get(), "named:"))
            << fmt::format("  output_format    {}\n",
                           request::output_format_text(provider::output_format::get(), "schema"))
            << fmt::format("  reasoning.effort  {}\n", ::vesk::reasoning::flags::effort())
            << fmt::format("  reasoning.display {}\n\n", ::vesk::reasoning::flags::display())
            << std::flush;
  return false;
}

// The whole argument text is compared and parsed, not its first word. The setting is replaced only
// after a successful parse, so a refused value leaves the earlier choice in force.
Result<bool> toolchoice(CommandCtx ctx) {
  if (!ctx.args || *ctx.args == "show") {
    std::cout << fmt::format(
                     "\n\x1b[1mTool choice\x1b[0m \u2014 \x1b[36m{}\x1b[0m (session-scoped)\n",
                     request::tool_choice_text(provider::tool_choice::get(), "named: "))
              << "  /toolchoice none|auto|required|<tool-name>\n\n"
              << std::flush;
    return false;
  }
  auto parsed = provider::tool_choice::parse(*ctx.args);
  if (!parsed) {
    print_error(parsed.error());
    return false;
  }
  provider::tool_choice::set(std::move(*parsed));
  std::cout << fmt::format("\x1b[32mTool choice:\x1b[0m {}\n\n", *ctx.args) << std::flush;
  return false;
}

Result<bool> format(CommandCtx ctx) {
  if (!ctx.args || *ctx.args == "show") {
    std::cout << fmt::format(
                     "\n\x1b[1mOutput format\x1b[0m \u2014 \x1b[36m{}\x1b[0m (session-scoped)\n",
                     request::output_format_text(provider::output_format::get(),
                                                 "schema (constrained)"))
              << "  /format text|json|schema <json>\n\n"
              << std::flush;
    return false;
  }
  // The text is passed on uncut because a schema is JSON and may contain spaces, which splitting
  // into words would break.
  auto parsed = provider::output_format::parse(*ctx.args);
  if (!parsed) {
    print_error(parsed.error());
    return false;
  }
  provider::output_format::set(std::move(*parsed));
  // Only the first word is echoed, so a long schema is confirmed simply as "schema".
  std::cout << fmt::format("\x1b[32mOutput format:\x1b[0m {}\n\n", text::words(*ctx.args).front())
            << std::flush;
  return false;
}

Result<bool> mode(CommandCtx ctx) {
  // The next mode in the cycle is the default and is overwritten when a mode is named. Nothing
  // reaches the engine before the name has parsed, so an invalid one leaves the mode as it was.
  permissions::AgentMode next = permissions::cycle(ctx.engine.agent_mode());
  if (ctx.args) {
    auto parsed = permissions::agent_mode_from_str(*ctx.args);
    if (!parsed) {
      std::cout << "\x1b[31mInvalid mode. Use: /mode or /mode "
                   "ask|build|plan-readonly|debug|review|fast-local|yolo\x1b[0m\n"
                << std::flush;
      return false;
    }
    next = *parsed;
  }
  ctx.engine.set_agent_mode(next);
  std::cout << fmt::format("\x1b[32mMode: {}\x1b[0m\n", permissions::label(next)) << std::flush;
  return false;
}

// Joins two sources: the switches come from the saved insights settings, the numbers from the
// engine's record of the last turn. When no tracking switch is on, live_usage() adds nothing
// between the rows and the closing hint.
Result<bool> insights_(CommandCtx ctx) {
  namespace ins = ::vesk::log::insights;
  const auto c = ins::store::load_config();
  std::cout << "\n\x1b[1mInsights\x1b[0m \u2014 observability toggles (view over /settings "
               "insights.*)\n\n"
            << " \x1b[36mDebug / trace\x1b[0m (master gate = insights.debug)\n"
            << insights::row(c.debug, "debug") << insights::row(c.trace_provider, "trace_provider")
            << insights::row(c.trace_tools, "trace_tools")
            << insights::row(c.trace_backend, "trace_backend")
            << " \x1b[36mLogging / console\x1b[0m\n"
            << insights::row(c.logging, "logging") << insights::row(c.console, "console")
            << insights::row(c.console_autoexport, "console_autoexport")
            << " \x1b[36mTracking\x1b[0m\n"
            << insights::row(c.track_tokens, "track_tokens")
            << insights::row(c.track_context, "track_context")
            << insights::row(c.track_duration, "track_duration")
            << insights::live_usage(c, ctx.engine.usage_snapshot().usage, ctx.engine.last_turn_ms())
            << "\n Toggle: \x1b[2m/settings set insights.<key> on\x1b[0m   Traces \u2192 "
               "~/.vesk/logs/<session>.jsonl\n\n"
            << std::flush;
  return false;
}

}  // namespace builtin

}  // namespace vesk::repl::commands
