// One running language server: a child process spoken to over its standard streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "vesk/lsp/config.h"
#include "vesk/lsp/framing.h"
#include "vesk/util/rt/process.h"

namespace vesk::lsp {

template <class T>
using Res = std::expected<T, std::string>;
using Json = nlohmann::json;

// How long the client waits for a server. Tests shorten them.
struct WaitBounds {
  std::chrono::milliseconds initialize{60'000};
  std::chrono::milliseconds request{30'000};
  std::chrono::milliseconds diagnostics{10'000};
};
WaitBounds wait_bounds();
void set_wait_bounds(WaitBounds bounds);

class LspClient {
 public:
  // Standard error goes to the null device; the server starts in this program's directory.
  static Res<std::unique_ptr<LspClient>> spawn(const config::LspServerConfig& cfg,
                                               const std::filesystem::path& root);
  // Closes both pipes; a server that does not leave on the end of its input is ended.
  ~LspClient();

  Res<void> initialize();
  // The first announcement of a document opens it; later ones send its whole current text as
  // a change with the next version, so the server never answers from an old copy.
  // With `IfChanged`, a document whose text is what the server already holds is not sent
  // again, so repeated requests on an unchanged file cost the server no new parse; with
  // `IfChangedOrUnpublished`, it is sent again only while the server has published nothing for
  // the text it holds. True when the document was sent.
  enum class Resend { Always, IfChanged, IfChangedOrUnpublished };
  Res<bool> did_open(const std::filesystem::path& path, const std::string& language_id,
                     Resend resend = Resend::Always);
  Res<Json> request(const std::string& method, const Json& params);

  Res<void> send_request(std::int32_t id, const std::string& method, const Json& params);
  Res<void> send_notification(const std::string& method, const Json& params);
  Res<void> write_msg(const Json& message);
  Res<Json> recv_until_response(std::int32_t id, std::chrono::steady_clock::time_point deadline);
  // Reads the server's messages until it publishes diagnostics for `uri` (of the version last
  // sent, when the server says which) or `bound` passes; only a dead server is an error.
  Res<void> await_diagnostics(const std::string& uri, std::chrono::milliseconds bound);

  const std::string& root_uri() const { return root_uri_; }
  // True once the server's output ended, a write failed, or it was ended for not answering.
  bool dead() const { return dead_.load(); }
  // dead(), or the server process has ended since.
  bool exited();
  pid_t pid() const { return child_.pid(); }

 private:
  LspClient(rt::Child child, std::string root_uri);
  enum class Seen { Other, Empty, Found };
  // Handles one message that is not the awaited response: Empty or Found when it was
  // diagnostics for `watch` at the version last sent.
  Seen handle_other(const Json& msg, const std::string& watch);
  std::string read_error(const FrameReader::Error& e, const std::string& waiting_for);

  rt::Child child_;
  std::string root_uri_;
  std::mutex stdin_mu_;
  rt::Fd stdin_;
  std::mutex reader_mu_;
  rt::Fd stdout_;
  FrameReader reader_;
  std::atomic<std::int32_t> next_id_{1};
  std::atomic<bool> dead_{false};
  std::mutex docs_mu_;
  struct Doc {
    std::int64_t version = 1;
    std::size_t text_hash = 0;
    bool published = false;  // diagnostics arrived for this version
  };
  std::map<std::string, Doc> docs_;  // by normal URI
  int exit_slot_ = -1;
};

}  // namespace vesk::lsp
