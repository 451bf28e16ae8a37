// The image sub-agent: detection of image reads and the child run that answers them.
#include "vesk/engine/image_subagent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "vesk/model_catalog/catalog.h"
#include "vesk/tool/image_view/image_src/image_src.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::engine::image_subagent {
namespace {

// Recognises tool calls that read an image and has them answered by another process whose model
// accepts images. The path and the prompt come out of the call's JSON; spawn_image_subagent takes
// a model from the catalogue and passes it, with the executable's path and the limit, to
// run_image_child, which reduces the child's JSON lines to one answer or one error. The
// environment variable set for the child is what in_image_subagent reads on the other side. The
// program override is shared between threads under program_mutex.
constexpr auto kLimit = std::chrono::seconds(60);

// Returns a view into s, so s must outlive the result. Text of white space alone gives an empty
// view, which the empty-answer test in run_image_child relies on.
std::string_view trim_ws(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Guards the string behind child_program(); hold it for as long as the returned reference is used.
std::mutex program_mutex;
std::string& child_program() {
  static std::string program;
  return program;
}

std::string own_executable() {
  {
    std::lock_guard lock(program_mutex);
    // The return value is copied before the lock is released, so a concurrent set_child_program
    // cannot change it midway.
    if (!child_program().empty()) return child_program();
  }
  std::error_code ec;
  // The error_code overload reports a failed read through ec instead of throwing; the bare name
  // "vesk" is then used.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "vesk";
  return p.string();
}

}  // namespace

void set_child_program(std::string program) {
  std::lock_guard lock(program_mutex);
  child_program() = std::move(program);
}

bool is_image_path(std::string_view path) { return tool::image_view::is_image_path(path); }

std::optional<std::string> extract_image_path(std::string_view name, const nlohmann::json& input) {
  if (name != "read" && name != "image_view" && name != "view_image") return std::nullopt;
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("path");
  // The type is tested first because get<std::string>() throws on a number or null.
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool tool_involves_image(std::string_view name, const nlohmann::json& input) {
  auto path = extract_image_path(name, input);
  return path && is_image_path(*path);
}

std::string extract_image_prompt(const nlohmann::json& input) {
  if (input.is_object()) {
    auto it = input.find("prompt");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return "Analyze this image and provide a summary for the current task.";
}

std::optional<model_catalog::ModelEntry> pick_vision_model(
    const std::vector<model_catalog::ModelEntry>& entries) {
  // Points into entries and remembers the first usable entry that is not local. For [cloud A,
  // local B] the loop returns B; for [cloud A, cloud C] it ends and A is returned.
  const model_catalog::ModelEntry* first = nullptr;
  for (const auto& e : entries) {
    if (!e.available || !e.supports_images) continue;
    if (e.local) return e;
    if (!first) first = &e;
  }
  if (!first) return std::nullopt;
  return *first;
}

std::optional<std::pair<std::string, std::string>> find_image_capable_model() {
  auto entry = pick_vision_model(model_catalog::catalog());
  if (!entry) return std::nullopt;
  return std::pair{model_catalog::provider_id(entry->provider), entry->model_id};
}

bool in_image_subagent() {
  const char* v = std::getenv("VESK_IMAGE_SUBAGENT");
  // A value that is not valid UTF-8 counts as unset.
  return v != nullptr && util::is_valid_utf8(v);
}

// Takes one line at a time, the last one even without a newline, and adds the pieces with no
// separator: "Hel" and "lo" give "Hello".
std::string parse_json_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Without the npos case, nl + 1 would wrap to 0 and the last line would be read forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // With exceptions off, a malformed line gives a discarded value, which is not an object and is
    // skipped below.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto t = j.find("type");
    auto c = j.find("content");
    if (t != j.end() && t->is_string() && *t == "text" && c != j.end() && c->is_string()) {
      out += c->get<std::string>();
    }
  }
  return out;
}

namespace {
tool::ToolOutput failed(std::string why) {
  return tool::ToolOutput::err(fmt::format("Image subagent failed: {}", why));
}
}  // namespace

tool::ToolOutput run_image_child(const std::string& program,
                                 const std::pair<std::string, std::string>& model,
                                 const std::string& path, const std::string& prompt,
                                 std::chrono::milliseconds limit, std::stop_token stop) {
  rt::Command cmd;
  cmd.argv = {program,      "-p",
              model.first,  "-m",
              model.second, "--json",
              "--prompt",   fmt::format("{}\n\nPlease analyze this image file: {}", prompt, path)};
  cmd.env.emplace_back("VESK_IMAGE_SUBAGENT", "1");
  cmd.in = rt::Stdio::Null;
  cmd.timeout = limit;
  auto out = rt::run(cmd, std::move(stop));
  if (!out) {
    return failed(fmt::format("Failed to spawn image subagent: {}", out.error().message()));
  }
  // Tested before the exit status: a killed child has no successful status either and would
  // otherwise be reported as an ordinary failure.
  if (out->timed_out) return failed("Image subagent timed out after 60s");
  if (!out->status.success()) {
    // Where there is no exit code, the status's display text takes its place in the message.
    const std::string code =
        out->status.code ? std::to_string(*out->status.code) : out->status.display();
    return failed(fmt::format("Image subagent failed (exit {}): {}", code,
                              trim_ws(util::to_utf8_lossy(out->err))));
  }
  std::string answer = parse_json_text(util::to_utf8_lossy(out->out));
  // A run that succeeds without any text is an error too. The trimming serves this test alone; the
  // answer is returned with its white space.
  if (trim_ws(answer).empty()) {
    return failed(fmt::format("Image subagent ({} via {}) returned no analysis for {}",
                              model.second, model.first, path));
  }
  return tool::ToolOutput::ok(std::move(answer));
}

tool::ToolOutput spawn_image_subagent(const std::string& path, const std::string& prompt,
                                      std::stop_token stop) {
  auto model = find_image_capable_model();
  if (!model) {
    return failed(
        "No image-capable model available. Please configure a model with vision support (e.g., "
        "claude-3-5-sonnet, gpt-4o).");
  }
  return run_image_child(own_executable(), *model, path, prompt, kLimit, std::move(stop));
}

}  // namespace vesk::engine::image_subagent
