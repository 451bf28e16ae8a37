/*
 * Finds the language server configured for a file's extension and keeps it running between calls.
 * lsp_request and await_diagnostics each take the root's manager, hold its mutex for the whole
 * exchange and go through open_document, which picks the server, starts it if needed and announces
 * the document first. When a client turns out dead, LspInstance::fail counts that and drops it,
 * and ensure_started may then spawn another. The instance owns the client, so the raw pointers
 * passed around hold only until the next fail.
 */
#include "vesk/lsp/manager.h"

#include <fmt/format.h>

#include "vesk/lsp/uri.h"
#include "vesk/util/utf8.h"

namespace vesk::lsp {
namespace fs = std::filesystem;

// Only the last dot counts: "a.tar.GZ" gives ".gz". A leading dot starts no extension, so
// ".bashrc" gives none, and neither does "name." with nothing after its dot.
std::optional<std::string> extension_key(const fs::path& p) {
  const std::string name = p.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  return "." + config::ascii_lower(ext);
}

std::optional<std::vector<std::string>> LspManager::server_names_for(const fs::path& p) const {
  auto key = extension_key(p);
  if (!key) return std::nullopt;
  auto it = by_extension.find(*key);
  if (it == by_extension.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LspManager::language_for(const std::string& server,
                                                    const fs::path& p) const {
  auto key = extension_key(p);
  if (!key) return std::nullopt;
  auto it = instances.find(server);
  if (it == instances.end()) return std::nullopt;
  return config::language_for_ext(it->second.config, *key);
}

void LspInstance::fail(std::string error) {
  ++restarts;
  state.value = LspState::Failed{std::move(error)};
  // Destroys the client, so a pointer that ensure_started returned earlier must not be used after
  // this.
  client.reset();
}

Res<LspClient*> LspInstance::ensure_started(const fs::path& root) {
  if (std::holds_alternative<LspState::Running>(state.value)) {
    if (!client) return std::unexpected(std::string("missing client"));
    if (!client->exited()) return client.get();
    // The state is now Failed, so this same call goes on to the limit check: restarts going from 1
    // to 2 leads to a new spawn, from 2 to 3 to a refusal.
    fail(fmt::format("server {} exited", name));
  }
  if (std::holds_alternative<LspState::Starting>(state.value)) {
    return std::unexpected(fmt::format("server {} still starting", name));
  }
  if (std::holds_alternative<LspState::Failed>(state.value) && restarts >= kMaxRestarts) {
    return std::unexpected(fmt::format("server {} exceeded max restarts", name));
  }
  state.value = LspState::Starting{};
  auto started = LspClient::spawn(config, root);
  if (!started) {
    fail(started.error());
    return std::unexpected(started.error());
  }
  if (auto init = (*started)->initialize(); !init) {
    fail(init.error());
    return std::unexpected(init.error());
  }
  // Handed over only after the handshake succeeded; until then this call owns the client, and an
  // early return destroys it.
  client = std::move(*started);
  state.value = LspState::Running{};
  return client.get();
}

Managers& managers() {
  // Never destroyed: servers outlive every caller, and at exit their process groups are ended
  // with the program rather than waited for one by one.
  static Managers* m = new Managers;
  return *m;
}

std::shared_ptr<LspManager> manager_for(const fs::path& root) {
  std::error_code ec;
  // The canonical form lets two spellings of one root, such as a symlink and its target, share a
  // manager and its servers.
  fs::path key = fs::canonical(root, ec);
  if (ec) key = root;
  Managers& m = managers();
  // Held while the configuration is read and the manager filled, so two first calls for one root
  // cannot both build one.
  std::lock_guard lock(m.mutex);
  if (auto it = m.by_root.find(key); it != m.by_root.end()) return it->second;
  auto mgr = std::make_shared<LspManager>();
  mgr->root = key;
  for (auto& [name, cfg] : config::load_servers()) {
    for (const auto& [ext, lang] : cfg.extensions) {
      (void)lang;
      // Order matters: open_document takes the front name, so the first server met here wins an
      // extension that several claim.
      mgr->by_extension[config::ascii_lower(ext)].push_back(name);
    }
    LspInstance inst;
    inst.name = name;
    inst.config = cfg;
    mgr->instances.emplace(name, std::move(inst));
  }
  m.by_root.emplace(key, mgr);
  return mgr;
}

namespace {

// Steps shared by a request and the diagnostics wait: the manager's server for the file,
// started when needed, with the document announced. Runs under the manager's lock.
Res<LspClient*> open_document(LspManager& mgr, const fs::path& given, fs::path& file,
                              LspInstance*& instance, LspClient::Resend resend,
                              bool* announced = nullptr) {
  file = given.is_absolute() ? given : mgr.root / given;
  auto names = mgr.server_names_for(file);
  if (!names) return std::unexpected(fmt::format("no LSP server for {}", file.string()));
  // front() is valid because manager_for creates a list only by adding a name to it.
  const std::string& name = names->front();
  const std::string language = mgr.language_for(name, file).value_or("plaintext");
  auto it = mgr.instances.find(name);
  if (it == mgr.instances.end()) return std::unexpected(fmt::format("unknown server {}", name));
  instance = &it->second;
  // A server that ends between the liveness check and the announcement is started once more.
  for (int attempt = 0;; ++attempt) {
    auto client = instance->ensure_started(mgr.root);
    if (!client) return std::unexpected(client.error());
    auto opened = (*client)->did_open(file, language, resend);
    if (opened) {
      if (announced) *announced = *opened;
      return *client;
    }
    // A live server that refuses the document is not counted as failed.
    if (!(*client)->dead()) return std::unexpected(opened.error());
    instance->fail(opened.error());
    if (attempt > 0) return std::unexpected(opened.error());
  }
}

}  // namespace

Res<Json> lsp_request(const fs::path& root, const fs::path& file, const std::string& method,
                      const Json& params) {
  auto mgr = manager_for(root);
  std::lock_guard lock(mgr->mutex);
  fs::path path;
  LspInstance* instance = nullptr;
  auto client = open_document(*mgr, file, path, instance, LspClient::Resend::IfChanged);
  if (!client) return std::unexpected(client.error());
  auto result = (*client)->request(method, params);
  if (!result && (*client)->dead()) instance->fail(result.error());
  return result;
}

Res<void> await_diagnostics(const fs::path& root, const fs::path& file) {
  auto mgr = manager_for(root);
  std::lock_guard lock(mgr->mutex);
  fs::path path;
  LspInstance* instance = nullptr;
  // Announced again unless the server already published on this very text: some servers
  // publish again only when told of the document, and none publishes twice on the same text.
  bool announced = false;
  auto client = open_document(*mgr, file, path, instance, LspClient::Resend::IfChangedOrUnpublished,
                              &announced);
  if (!client) return std::unexpected(client.error());
  // Nothing was sent, so there is no new publication to wait for.
  if (!announced) return {};
  auto waited = (*client)->await_diagnostics(path_to_uri(path), wait_bounds().diagnostics);
  if (!waited && (*client)->dead()) instance->fail(waited.error());
  return waited;
}

}  // namespace vesk::lsp
