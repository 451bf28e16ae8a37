// Server backends of the local model backend, and the search for a server profile.
#include "vesk/provider/mlx/backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/mlx/detect.h"
#include "vesk/provider/mlx/probes.h"
#include "vesk/util/rt/process.h"

namespace vesk::provider::mlx::backend {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Version checks and runtime tools answer well within this; one that hangs must not hold the
// agent forever.
constexpr auto kToolLimit = 30s;

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  // The early return above covers blank input, so this second search must find a character. For "
  // a b " the first hit is 2 and the last is 4, which gives length 3. The result points into the
  // caller's text and must not outlive it.
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// With all three streams on Null a tool neither reads the terminal nor writes into it. Callers add
// a timeout or environment to the returned command where they need one.
rt::Command quiet(std::vector<std::string> argv) {
  rt::Command c;
  c.argv = std::move(argv);
  c.in = rt::Stdio::Null;
  c.out = rt::Stdio::Null;
  c.err = rt::Stdio::Null;
  return c;
}

// The error_code overload turns a failed lookup into false instead of an exception; is_dir does
// the same.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// Three failures get their own message: the tool is not on PATH, it could not be run, or it ended
// without success. The tool's output is discarded, so the last message has only the exit status to
// give.
Result<void> LmStudio::run(const std::vector<std::string>& args) {
  if (!config::lms::lms_on_path()) {
    return fail(Error::provider(
        "LM Studio CLI `lms` not found on PATH. Install LM Studio and run `npx lmstudio "
        "install-cli`, or set `mlx.backend: mlx_lm` to use a Python mlx_lm.server instead."));
  }
  std::vector<std::string> argv{"lms"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = rt::run(quiet(std::move(argv)));
  if (!out) {
    return fail(Error::provider(
        fmt::format("failed to run `lms {}`: {}", join(args), out.error().message())));
  }
  if (!out->status.success()) {
    return fail(
        Error::provider(fmt::format("`lms {}` exited with {}", join(args), out->status.display())));
  }
  return {};
}

std::vector<std::string> LmStudio::load_args(const MlxSettings& s) {
  std::vector<std::string> args{"load", s.model, "-y", "--gpu", "max"};
  if (s.ttl != 0) {
    args.push_back("--ttl");
    args.push_back(std::to_string(s.ttl));
  }
  return args;
}

Result<void> LmStudio::start_server(const MlxSettings& s) const {
  return run({"server", "start", "--port", std::to_string(s.port)});
}
Result<void> LmStudio::load_model(const MlxSettings& s) const { return run(load_args(s)); }
Result<void> LmStudio::unload_model(const MlxSettings& s) const { return run({"unload", s.model}); }
Result<void> LmStudio::stop_server(const MlxSettings&) const { return run({"server", "stop"}); }
bool LmStudio::model_ready(const MlxSettings& s) const { return model_loaded(s); }

const std::string_view kMlxLmMissing =
    "MLX backend unavailable: `mlx-lm` is not installed for the active python3.\n"
    "Install it once with:  python3 -m pip install mlx-lm  (requires Apple Silicon),\n"
    "or set `mlx.backend: lmstudio` (via `/server backend lmstudio`) to use LM Studio.";

// Uses the same python3 command as MlxLm::start_server, so the answer holds for the interpreter
// that would run the server.
bool mlx_lm_installed() {
  auto out = rt::run(quiet({"python3", "-c", "import mlx_lm"}));
  return out && out->status.success();
}

Result<void> MlxLm::start_server(const MlxSettings& s) const {
  if (!mlx_lm_installed()) {
    return fail(Error::provider(std::string(kMlxLmMissing)));
  }
  // Success means only that the process was spawned. Whether the model can be used is a separate
  // question for model_ready.
  auto pid = rt::spawn_detached(quiet({"python3", "-m", "mlx_lm.server", "--model", s.model,
                                       "--host", s.host, "--port", std::to_string(s.port)}));
  if (!pid) {
    return fail(
        Error::provider(fmt::format("failed to spawn mlx_lm.server: {}", pid.error().message())));
  }
  return {};
}
bool MlxLm::model_ready(const MlxSettings& s) const { return model_loaded(s); }

Result<void> MlxTarvo::start_server(const MlxSettings& s) const {
  return mlx_tarvo::start::start(s);
}
bool MlxTarvo::model_ready(const MlxSettings& s) const { return health_ready(s); }
// Sorts a single health answer into its outcomes. The failed load is tested first because that
// answer is also ours and would otherwise pass as merely not ready. No answer at all leaves
// not_ours empty, as the server may still be starting.
ServerBackend::Readiness MlxTarvo::readiness(const MlxSettings& s) const {
  const HealthAnswer a = health_answer(s);
  if (a.ours && a.failed) {
    // load_error may have no text to give; the fixed sentence keeps the failed field set even
    // then.
    return {false, {}, load_error(s).value_or("the server reports that the model failed to load")};
  }
  if (!a.answered || a.ours) return {a.ready, {}};
  if (a.http_status != 200) return {false, fmt::format("/health answered HTTP {}", a.http_status)};
  return {false, std::string("/health answered without the local server's status")};
}

Result<void> OpenAiCompat::start_server(const MlxSettings& s) const {
  if (is_server_up(s)) return {};
  return fail(Error::provider(fmt::format(
      "OpenAI-compatible server is not running at {}. Start your local server (llama.cpp, "
      "vLLM, unsloth, etc.) on that port, or run detection again after install.",
      s.base_url())));
}
bool OpenAiCompat::model_ready(const MlxSettings& s) const { return is_server_up(s); }

// Function-local statics give one instance per kind, built on the first call, so callers may hold
// the reference. A kind that breaks out of the switch gets openai_compat.
const ServerBackend& backend_for(BackendKind kind) {
  static const LmStudio lm_studio;
  static const MlxLm mlx_lm;
  static const MlxTarvo mlx_tarvo;
  static const OpenAiCompat openai_compat;
  switch (kind) {
    case BackendKind::LmStudio:
      return lm_studio;
    case BackendKind::MlxLm:
      return mlx_lm;
    case BackendKind::MlxTarvo:
      return mlx_tarvo;
    case BackendKind::OpenAiCompat:
    case BackendKind::Auto:
      break;
  }
  return openai_compat;
}

std::optional<std::uint64_t> model_context_length(const std::string& model) {
  if (trim(model).empty()) return std::nullopt;
  fs::path p(model);
  // Only a directory or a weight file on disk: a served id such as "org/name" is no path.
  fs::path dir = is_dir(p) ? p : is_file(p) ? p.parent_path() : fs::path();
  // A bare file name such as "model.gguf" has an empty parent path; its folder is the working
  // directory.
  if (dir.empty()) dir = is_file(p) ? fs::path(".") : fs::path();
  if (dir.empty() || !is_file(dir / "config.json")) return std::nullopt;
  std::ifstream in(dir / "config.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = nlohmann::json::parse(ss.str(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  // Accepts only a positive integer. Fractions, texts, zero and negative numbers count as unknown,
  // which also keeps the cast to unsigned in range.
  auto read = [](const nlohmann::json& o) -> std::optional<std::uint64_t> {
    auto it = o.find("max_position_embeddings");
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    const auto n = it->get<std::int64_t>();
    if (n <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  };
  // The top-level value wins; the nested block is read only when that one is absent or unusable.
  if (auto n = read(v)) return n;
  // Multi-modal checkpoints keep the language model's settings in a nested block.
  if (auto t = v.find("text_config"); t != v.end() && t->is_object()) return read(*t);
  return std::nullopt;
}

namespace mlx_tarvo {

bool check::installed() {
  rt::Command c = quiet({"mlx-tarvo-server", "--version"});
  c.timeout = kToolLimit;
  return rt::run(c).has_value();
}

std::uint64_t start::serving_context(const MlxSettings& s) {
  const std::uint64_t limit = config::env_parse<std::uint32_t>("VESK_MLX_MAX_TOKENS", 8192);
  // The limit has at most 32 bits, so doubling it in 64 bits cannot overflow. 3000000000 becomes
  // 6000000000 and is capped at 4294967295; the default 8192 gives 16384.
  std::uint64_t ctx = std::min<std::uint64_t>(limit * 2, std::numeric_limits<std::uint32_t>::max());
  // Twice the completion limit alone would cut a model that can take far longer conversations
  // down to that size, and the server would refuse them; its own length is the better bound.
  std::uint64_t own = 0;
  if (auto e = model_catalog::find(s.model); e && e->ctx_window > 0) own = e->ctx_window;
  // The larger of the catalog's and the configuration's lengths counts. With neither, own stays 0
  // and the final max returns ctx.
  if (auto n = model_context_length(s.model)) own = std::max(own, *n);
  own = std::min<std::uint64_t>(own, std::numeric_limits<std::uint32_t>::max());
  return std::max(ctx, own);
}

std::vector<std::string> start::server_argv(const MlxSettings& s) {
  std::vector<std::string> argv{"mlx-tarvo-server"};
  if (auto profile = server_profile::discover_server_profile(s.model)) {
    argv.push_back("--config");
    argv.push_back(profile->string());
  }
  argv.insert(argv.end(), {"--model", s.model, "--port", std::to_string(s.port)});
  return argv;
}

Result<void> start::start(const MlxSettings& s) {
  // Checked before the spawn so that a missing tool is answered with install advice rather than a
  // bare spawn error.
  if (!check::installed()) {
    return fail(Error::provider(
        "MLX backend unavailable: `mlx-tarvo-server` is not on PATH.\n"
        "Install it (requires Apple Silicon) and retry, or set `mlx.backend: mlx_lm`/`lmstudio` "
        "(via `/server backend`) to use another local server."));
  }
  // Everything the child gets is built here, before it is started.
  rt::Command c = quiet(server_argv(s));
  c.env.emplace_back("QETA_MAX_CONTEXT", std::to_string(serving_context(s)));
  auto pid = rt::spawn_detached(c);
  if (!pid) {
    return fail(Error::provider(
        fmt::format("failed to spawn mlx-tarvo-server: {}", pid.error().message())));
  }
  return {};
}

}  // namespace mlx_tarvo

namespace server_profile {

// Matches the last path part exactly, case included. Only the tree walk uses this;
// adjacent_profile lists the same two names itself, so a new name must be added in both.
bool profile_filename(const fs::path& path) {
  const std::string name = path.filename().string();
  return name == "stream.toml" || name == "server.toml";
}

// Scans lines instead of parsing TOML. Section headers are skipped without being remembered, so a
// model key counts in whichever section it stands, and the first one with a non-empty quoted value
// decides.
bool profile_names_model(const fs::path& profile, const fs::path& model) {
  std::ifstream in(profile, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#' || l.front() == '[') continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(l.substr(0, eq)) != "model") continue;
    std::string_view value = trim(l.substr(eq + 1));
    // A missing or unquoted value ends the search with false, even if a later line would match; an
    // empty quoted value is passed over further down.
    if (value.empty() || value.front() != '"') return false;
    value.remove_prefix(1);
    // Cutting at the closing quote drops a trailing comment: "/m/a" # ours gives /m/a.
    const std::string_view named = value.substr(0, value.find('"'));
    if (named.empty()) continue;
    const fs::path named_path(named);
    // Equal spelling matches without touching the disk. Otherwise both paths must exist and
    // resolve to the same place, as /m/a/. and /m/a do.
    if (named_path == model) return true;
    std::error_code e1, e2;
    // A relative name resolves against the working directory, not against the profile's folder.
    const fs::path a = fs::canonical(named_path, e1);
    const fs::path b = fs::canonical(model, e2);
    return !e1 && !e2 && a == b;
  }
  return false;
}

// Looks inside the model folder first, where the place alone is proof and the content is not read.
// In both folders stream.toml is preferred to server.toml.
std::optional<fs::path> adjacent_profile(const fs::path& model) {
  for (const char* name : {"stream.toml", "server.toml"}) {
    if (is_file(model / name)) return model / name;
  }
  const fs::path parent = model.parent_path();
  if (parent.empty()) return std::nullopt;
  // A profile beside several models serves only the one it names.
  for (const char* name : {"stream.toml", "server.toml"}) {
    if (is_file(parent / name) && profile_names_model(parent / name, model)) return parent / name;
  }
  return std::nullopt;
}

// Climbs from the model itself until a folder holds tools/arch_accept. For /t/weights/m it tries
// that path, then /t/weights, then /t.
std::optional<fs::path> mlx_tarvo_root(const fs::path& model) {
  fs::path p = model;
  for (;;) {
    if (is_dir(p / "tools" / "arch_accept")) return p;
    fs::path up = p.parent_path();
    // The root is its own parent, so without that test the loop would not end. A relative path
    // ends with an empty parent instead.
    if (up.empty() || up == p) return std::nullopt;
    p = std::move(up);
  }
}

// Depth-first search in which all levels share found: once it is set, each level returns. The
// depth limit also ends a walk through linked folders that lead back up, because is_directory
// follows links.
void walk_profiles(const fs::path& dir, int depth, int max_depth, const fs::path& model,
                   std::optional<fs::path>& found) {
  if (found || depth > max_depth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (found) return;
    std::error_code e;
    if (entry.is_directory(e)) {
      walk_profiles(entry.path(), depth + 1, max_depth, model, found);
    } else if (profile_filename(entry.path()) && profile_names_model(entry.path(), model)) {
      found = entry.path();
    }
  }
}

std::optional<fs::path> target_profile_for_model(const fs::path& model) {
  auto root = mlx_tarvo_root(model);
  if (!root) return std::nullopt;
  std::optional<fs::path> found;
  for (const fs::path& sub : {*root / "tools" / "arch_accept" / "targets", *root / "configs"}) {
    if (!is_dir(sub)) continue;
    // Depth starts at 0 and may reach 8, so the start folder and eight levels below it are read.
    walk_profiles(sub, 0, 8, model, found);
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> discover_server_profile(const std::string& model) {
  // An empty model would otherwise make adjacent_profile look for stream.toml in the working
  // directory itself.
  if (trim(model).empty()) return std::nullopt;
  if (auto p = adjacent_profile(model)) return p;
  return target_profile_for_model(model);
}

}  // namespace server_profile
}  // namespace vesk::provider::mlx::backend
