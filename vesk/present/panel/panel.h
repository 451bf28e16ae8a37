// One session summarised for a side panel: its texts, its tool activity with results paired
// to calls by order, and its images. A library operation; the records also read from JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vesk/session/session.h"

namespace vesk::present::panel {

struct PanelMessage {
  std::string role;
  std::string text;
  bool operator==(const PanelMessage&) const = default;
};

struct ToolEvent {
  std::string name;
  std::string input;  // compact JSON
  std::optional<std::string> result;
  std::uint64_t seq = 0;
  bool is_error = false;
  bool operator==(const ToolEvent&) const = default;
};

struct Artifact {
  std::string kind;  // "image"
  std::string media_type;
  std::uint64_t message_index = 0;
  bool operator==(const Artifact&) const = default;
};

struct PanelPayload {
  std::string session_id;
  std::string title;
  std::vector<PanelMessage> messages;
  std::vector<ToolEvent> tool_events;
  std::vector<Artifact> artifacts;
  bool operator==(const PanelPayload&) const = default;
};

PanelPayload from_session(const session::Session& session);

nlohmann::json to_json(const PanelPayload& p);
// A value of the wrong type names the record it should have been ("... expected struct
// ToolEvent"); a missing key is "missing field `name`".
std::expected<PanelPayload, std::string> payload_from_json(const nlohmann::json& v);
std::expected<PanelMessage, std::string> message_from_json(const nlohmann::json& v);
std::expected<ToolEvent, std::string> tool_event_from_json(const nlohmann::json& v);
std::expected<Artifact, std::string> artifact_from_json(const nlohmann::json& v);

}  // namespace vesk::present::panel
