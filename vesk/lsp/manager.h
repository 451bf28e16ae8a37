// The language servers of each workspace root: chosen by file extension, started on demand,
// at most three failed starts each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/lsp/client.h"
#include "vesk/lsp/config.h"

namespace vesk::lsp {

inline constexpr std::uint32_t kMaxRestarts = 3;

struct LspState {
  struct NotStarted {};
  struct Starting {};
  struct Running {};
  struct Failed {
    std::string error;
  };
  std::variant<NotStarted, Starting, Running, Failed> value = NotStarted{};
};

struct LspInstance {
  std::unique_ptr<LspClient> client;
  std::string name;
  config::LspServerConfig config;
  LspState state;
  std::uint32_t restarts = 0;

  // The running client, or why there is none. A server that died or was ended for not
  // answering counts as a failed start and is started again within the limit.
  Res<LspClient*> ensure_started(const std::filesystem::path& root);
  // Counts the current server as failed and drops it.
  void fail(std::string error);
};

struct LspManager {
  std::filesystem::path root;
  std::map<std::string, std::vector<std::string>> by_extension;
  std::map<std::string, LspInstance> instances;
  std::mutex mutex;

  std::optional<std::vector<std::string>> server_names_for(const std::filesystem::path& p) const;
  std::optional<std::string> language_for(const std::string& server,
                                          const std::filesystem::path& p) const;
};

struct Managers {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<LspManager>> by_root;
};
Managers& managers();
// The manager of `root` made canonical (as given when it cannot be), created on first use
// with lsp.toml as it reads then.
std::shared_ptr<LspManager> manager_for(const std::filesystem::path& root);

// The server's result for `method` on `file`, after (re)announcing the document.
Res<Json> lsp_request(const std::filesystem::path& root, const std::filesystem::path& file,
                      const std::string& method, const Json& params);
// Announces `file` and reads the server's messages until it publishes the file's diagnostics
// (or the diagnostics bound passes).
Res<void> await_diagnostics(const std::filesystem::path& root, const std::filesystem::path& file);

// ".ext" in ASCII lower case; none without an extension or for one that is not UTF-8.
std::optional<std::string> extension_key(const std::filesystem::path& p);

}  // namespace vesk::lsp
