// Submissions and the routing of the deferred actions: a prompt with its follow-up turns, a
// prompt with an image, automatic routing and quitting; the others go to their handlers.
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "vesk/engine/engine.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/repl/loop/run/switching/switching.h"
#include "vesk/session/session.h"

namespace vesk::repl::loop::run::submit {

namespace {

// Carries out the deferred action a key press left: dispatch picks the handler, and typed or image
// submissions share one sequence. The message goes into both the visible history and the session,
// mark_streaming resets the per-turn state, a frame is drawn, and the engine turn then runs on the
// session's newest user message. A typed prompt goes on to the messages waiting in the steer
// tiers, while an image gets a single turn. A failed auto-route or an unreadable image is shown in
// the history and is not returned as an error.
constexpr int kMaxFollowUps = 10;

// Standard padded base64: each three bytes become four characters, and a tail of one or two bytes
// is filled up with '='. "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ=="; empty input
// gives an empty string.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The cast to an unsigned byte comes first: char may be signed, and a byte from 0x80 up would
    // otherwise smear its sign bits over the other two.
    const unsigned v = (unsigned(std::uint8_t(in[i])) << 16) |
                       (unsigned(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = unsigned(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= unsigned(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // With two bytes left the third character carries the low four bits of the second byte; with
    // one left it is padding. The fourth is padding in both cases.
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Goes by the extension alone, in any letter case, and does not look at the contents; an unknown
// or absent extension counts as PNG.
std::string media_type_for(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

// The image as the conversation carries it, or nothing when the file cannot be read.
std::optional<provider::ImageSource> image_source_from_path(const std::string& path) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends in text mode.
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream buf;
  buf << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return provider::ImageSource{"base64", media_type_for(path), base64(buf.str())};
}

// The frame is drawn before the turn starts so that the prompt is on screen while the engine
// works. The turn gets a pointer to the caller's slash context, which therefore has to outlive
// this call.
Result<void> submit_prompt(LoopContext& cx, const std::string& text, const SlashContext& slash) {
  prepare_submission(cx.state, text, cx.session);
  if (auto r = render::render_if_dirty(cx.terminal, cx.state); !r) return r;
  return engine_turn::run_engine_turn(cx, &slash);
}

// Runs the typed prompt, then what waits in the steer tiers, one turn per round. Rejected messages
// go first and are joined into one prompt; queued ones follow singly. With "a" and "b" rejected
// and "c" queued, the next turns get "a\nb" and then "c", if nothing else arrives.
Result<void> submit_with_follow_ups(LoopContext& cx, const std::string& text) {
  const SlashContext slash{cx.config};
  if (auto r = submit_prompt(cx, text, slash); !r) return r;
  AppState& s = cx.state;
  // Bounds the chain to the first prompt plus ten follow-ups. The tiers are read only at the start
  // of a round, so whatever is queued when the limit is reached stays there.
  for (int n = 0; n < kMaxFollowUps; ++n) {
    std::string next;
    std::vector<std::string> rejected = s.drain_tier(SteerTier::Rejected);
    if (!rejected.empty()) {
      for (std::size_t i = 0; i < rejected.size(); ++i) {
        if (i) next += '\n';
        next += rejected[i];
      }
    } else if (auto queued = s.pop_front_tier(SteerTier::Queued)) {
      next = std::move(*queued);
    } else {
      break;
    }
    if (auto r = submit_prompt(cx, next, slash); !r) return r;
  }
  return {};
}

Result<void> auto_route(LoopContext& cx, bool on) {
  AppState& s = cx.state;
  (void)on;  // live routing with its log shown is the only kind this build asks for
  // Drawn right away because the switch below runs to its end before this function can draw again.
  s.toast("Auto-route: testing providers...", 80);
  s.dirty = true;
  if (auto r = render::render_if_dirty(cx.terminal, s); !r) return r;
  auto built = cx.engine.switch_provider("auto-route", "");
  // Removes the progress toast before the result is shown, along with whatever other toasts were
  // up.
  s.toasts.clear();
  if (built) {
    s.model = cx.engine.provider_model();
    s.history.add_system_info(fmt::format("✓ Auto-routed → {}", s.model));
    s.composer.idle = true;
    s.composer.steer = false;
    s.mode_label = "accept-edits";
    s.toast(fmt::format("Switched to {}", s.model), 80);
  } else {
    s.history.add_error(fmt::format("Auto-route failed: {}", built.error().display()));
    s.composer.idle = false;
    s.composer.steer = true;
    s.mode_label = "accept-edits";
    s.toast("Auto-route failed", 80);
  }
  s.dirty = true;
  return {};
}

// Switches save the new defaults into the files the configuration came from; a loop run
// without them (tests) saves into none.
const config::LoadedConfig& loaded_config(const LoopContext& cx) {
  // Static because a reference to it is returned; an ordinary local would be gone by the time the
  // caller reads it.
  static const config::LoadedConfig none{};
  return cx.loaded ? *cx.loaded : none;
}

void apply_model(LoopContext& cx, const std::string& model_id) {
  pending_drain::apply_model::handle_apply_model(cx.state, cx.engine, cx.session, loaded_config(cx),
                                                 model_id);
}

void apply_provider(LoopContext& cx, const std::string& provider_id) {
  pending_drain::apply_model::handle_apply_provider(cx.state, cx.engine, cx.session,
                                                    loaded_config(cx), provider_id);
}

}  // namespace

// Puts the state into its running form and wipes what the previous turn measured. Call it once the
// message is recorded and before the frame is drawn, as the submit functions here do.
void mark_streaming(AppState& s) {
  s.composer.idle = false;
  s.composer.steer = true;
  s.busy = true;
  s.streaming = true;
  s.suggestions.reset();
  s.spinner_ticks = 0;
  s.turn_started = Clock::now();
  // The marks are unset, not zeroed, so that "no output yet" differs from a real time.
  s.first_output_at.reset();
  s.first_text_at.reset();
  s.segment_started.reset();
  s.thinking_bytes = 0;
  s.output_tokens_total = 0;
  s.reasoning_tokens_total = 0;
  s.decode_ms = 0;
  s.usage_in_segment = false;
  s.usage_seen = false;
  s.dirty = true;
}

void prepare_submission(AppState& s, const std::string& text, session::Session& session) {
  s.history.add_prompt(text);
  session.push_user(text);
  mark_streaming(s);
}

// Remote text takes the same path as typed text, so it shows up in the history and the session
// alike.
void prepare_remote_submission(AppState& s, const std::string& text, session::Session& session) {
  prepare_submission(s, text, session);
}

Result<void> submit_image(LoopContext& cx, const std::string& path, const std::string& prompt) {
  AppState& s = cx.state;
  if (auto image = image_source_from_path(path)) {
    s.history.add_prompt(fmt::format("{}  [image: {}]", prompt, path));
    // The session's own push titles and logs the prompt; the image then joins that message.
    cx.session.push_user(prompt);
    // Relies on push_user having just appended the prompt as the last message; nothing may be
    // pushed between the two calls, or the image would join the wrong one.
    auto& last = cx.session.messages_mut().back();
    last.content.push_back(
        provider::ContentBlock{provider::ContentBlock::Image{std::move(*image)}});
  } else {
    // The failure text takes the prompt's place in the history and the session, and the turn still
    // runs on it.
    const std::string text =
        fmt::format("Tried to attach image `{}` but it could not be read.", path);
    s.history.add_prompt(text);
    cx.session.push_user(text);
  }
  mark_streaming(s);
  if (auto r = render::render_if_dirty(cx.terminal, s); !r) return r;
  return engine_turn::run_engine_turn(cx, nullptr);
}

Result<void> dispatch(LoopContext& cx, PendingAsync action) {
  using P = PendingAsync;
  // Each branch is compiled only for its own alternative, which is why it may read fields the
  // others lack. Branches without a return, and alternatives without a branch, end in the success
  // below.
  return std::visit(
      [&](auto& a) -> Result<void> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, P::Submit>) {
          return submit_with_follow_ups(cx, a.text);
        } else if constexpr (std::is_same_v<T, P::SubmitImage>) {
          return submit_image(cx, a.path, a.prompt);
        } else if constexpr (std::is_same_v<T, P::AutoRoute>) {
          return auto_route(cx, a.on);
        } else if constexpr (std::is_same_v<T, P::Quit>) {
          cx.state.should_quit = true;
        } else if constexpr (std::is_same_v<T, P::Slash>) {
          pending_drain::slash_command::handle(cx, a.line);
        } else if constexpr (std::is_same_v<T, P::OpenModelPicker>) {
          pending_drain::handle_open_model_picker(cx.state, cx.engine);
        } else if constexpr (std::is_same_v<T, P::OpenProviderPicker>) {
          pending_drain::handle_open_provider_picker(cx.state, cx.engine);
        } else if constexpr (std::is_same_v<T, P::ToggleMode>) {
          pending_drain::toggle_mode::handle(cx.engine, cx.state);
        } else if constexpr (std::is_same_v<T, P::Rewind>) {
          pending_drain::rewind::handle(cx.state, cx.session, cx.engine, a.prompt);
        } else if constexpr (std::is_same_v<T, P::RestoreCheckpoint>) {
          pending_drain::restore_checkpoint::handle(cx.state, cx.engine, a.checkpoint);
        } else if constexpr (std::is_same_v<T, P::ApplyModel>) {
          apply_model(cx, a.model_id);
        } else if constexpr (std::is_same_v<T, P::ApplyProvider>) {
          apply_provider(cx, a.provider_id);
        }
        return {};
      },
      action.value);
}

}  // namespace vesk::repl::loop::run::submit
