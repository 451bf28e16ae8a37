// The kinds of local model server behind one small interface (start, load, unload, stop, ready),
// and what only the local inference server needs: its start with the serving context and a
// server profile that belongs to the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/provider/mlx/settings.h"
#include "vesk/util/error.h"

namespace vesk::provider::mlx::backend {

using config::BackendKind;
using config::MlxSettings;

class ServerBackend {
 public:
  virtual ~ServerBackend() = default;
  virtual Result<void> start_server(const MlxSettings& s) const = 0;
  virtual Result<void> load_model(const MlxSettings& s) const = 0;
  virtual Result<void> unload_model(const MlxSettings& s) const = 0;
  virtual Result<void> stop_server(const MlxSettings& s) const = 0;
  virtual bool model_ready(const MlxSettings& s) const = 0;
  // The server loads a model by itself on the first request.
  virtual bool loads_lazily() const = 0;

  // The readiness test, and what its answer tells of the program on the port: `not_ours` says
  // why the answer cannot be this backend's server ("/health answered HTTP 404"), so a wait
  // for it would never end. Only a backend that knows its server's answers can tell.
  struct Readiness {
    bool ready = false;
    std::optional<std::string> not_ours;
    // The server's reason when it reports that its model failed to load.
    std::optional<std::string> failed;
  };
  virtual Readiness readiness(const MlxSettings& s) const { return {model_ready(s), {}}; }
};

class LmStudio final : public ServerBackend {
 public:
  Result<void> start_server(const MlxSettings& s) const override;
  Result<void> load_model(const MlxSettings& s) const override;
  Result<void> unload_model(const MlxSettings& s) const override;
  Result<void> stop_server(const MlxSettings& s) const override;
  bool model_ready(const MlxSettings& s) const override;
  bool loads_lazily() const override { return false; }
  // Runs `lms` with `args`, its streams discarded, and waits.
  static Result<void> run(const std::vector<std::string>& args);
  // The argument list of a model load (for tests of the ttl rule).
  static std::vector<std::string> load_args(const MlxSettings& s);
};

class MlxLm final : public ServerBackend {
 public:
  Result<void> start_server(const MlxSettings& s) const override;
  Result<void> load_model(const MlxSettings&) const override { return {}; }
  Result<void> unload_model(const MlxSettings&) const override { return {}; }
  Result<void> stop_server(const MlxSettings&) const override { return {}; }
  bool model_ready(const MlxSettings& s) const override;
  bool loads_lazily() const override { return true; }
};

class MlxTarvo final : public ServerBackend {
 public:
  Result<void> start_server(const MlxSettings& s) const override;
  Result<void> load_model(const MlxSettings&) const override { return {}; }
  Result<void> unload_model(const MlxSettings&) const override { return {}; }
  Result<void> stop_server(const MlxSettings&) const override { return {}; }
  // /health answers "ready", which the server reports once its model is loaded.
  bool model_ready(const MlxSettings& s) const override;
  bool loads_lazily() const override { return false; }
  // The same /health probe; an answer that is not the server's health object is not ours.
  Readiness readiness(const MlxSettings& s) const override;
};

class OpenAiCompat final : public ServerBackend {
 public:
  // Such servers are the user's to run: this only checks that one listens.
  Result<void> start_server(const MlxSettings& s) const override;
  Result<void> load_model(const MlxSettings&) const override { return {}; }
  Result<void> unload_model(const MlxSettings&) const override { return {}; }
  Result<void> stop_server(const MlxSettings&) const override { return {}; }
  bool model_ready(const MlxSettings& s) const override;
  bool loads_lazily() const override { return true; }
};

// The shared instance for a kind; `Auto` behaves as an OpenAI-compatible server.
const ServerBackend& backend_for(BackendKind kind);

// `python3 -c "import mlx_lm"` exits 0.
bool mlx_lm_installed();
// What starting the mlx-lm back end answers when mlx-lm is missing: how to install it.
extern const std::string_view kMlxLmMissing;

namespace mlx_tarvo {
namespace check {
// `mlx-tarvo-server --version` could be started and waited for, whatever its status.
bool installed();
}  // namespace check
namespace start {
// The serving context the server is started with (QETA_MAX_CONTEXT): twice the completion
// limit, saturating, raised to the model's own context length when that is known and larger.
std::uint64_t serving_context(const MlxSettings& s);
// "--config <profile>" when one belongs to the model, then "--model", model, "--port", port.
std::vector<std::string> server_argv(const MlxSettings& s);
// Starts the server detached: its own session, standard streams on /dev/null, no inherited
// descriptors, never waited for.
Result<void> start(const MlxSettings& s);
}  // namespace start
}  // namespace mlx_tarvo

namespace server_profile {
bool profile_filename(const std::filesystem::path& path);
bool profile_names_model(const std::filesystem::path& profile, const std::filesystem::path& model);
std::optional<std::filesystem::path> adjacent_profile(const std::filesystem::path& model);
std::optional<std::filesystem::path> mlx_tarvo_root(const std::filesystem::path& model);
void walk_profiles(const std::filesystem::path& dir, int depth, int max_depth,
                   const std::filesystem::path& model, std::optional<std::filesystem::path>& found);
std::optional<std::filesystem::path> target_profile_for_model(const std::filesystem::path& model);
std::optional<std::filesystem::path> discover_server_profile(const std::string& model);
}  // namespace server_profile

// The largest context the model's own configuration declares ("max_position_embeddings" of
// config.json in the model directory, or beside a weight file); none when it cannot be read.
std::optional<std::uint64_t> model_context_length(const std::string& model);

}  // namespace vesk::provider::mlx::backend
