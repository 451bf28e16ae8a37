// The stored form of a session: a TOML document (arrays of tables for messages and blocks), and
// the YAML or JSON documents of earlier versions, which are read but never written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/provider/wire.h"
#include "vesk/session/session.h"

namespace vesk::session {

struct SessionFile {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string workdir;
  std::vector<provider::ApiMessage> messages;
  std::optional<std::string> title;
  std::optional<std::string> tag;
  bool archived = false;
  std::optional<std::string> forked_from;
  std::optional<std::string> branch;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> checkpoint_ref;
  std::optional<std::string> compaction_summary_path;
  bool operator==(const SessionFile&) const = default;

  static SessionFile from_session(const Session& s);
  Session to_session() &&;
};

// The key beside a tool input that TOML cannot hold as it is (a null anywhere, an integer past
// the signed 64-bit range): the input's exact JSON text, which the reader prefers to the table
// form written next to it.
inline constexpr std::string_view kInputJsonKey = "input_json";

// The TOML text; the error is the writer's message (invalid UTF-8 in a text, for one).
std::expected<std::string, std::string> to_toml(const SessionFile& file);

namespace storage::io {
// By extension: exactly "toml" reads TOML; anything else goes through the YAML reader and the
// legacy rules. Nothing for any failure.
std::optional<SessionFile> parse_session_raw(const std::filesystem::path& path,
                                             std::string_view text);
}  // namespace storage::io

namespace types {
// A legacy document's value: id, workdir and messages required, other keys taken when they have
// the right type; schema_version 0.
std::optional<SessionFile> parse_legacy_value(const nlohmann::json& value);
}  // namespace types

}  // namespace vesk::session
