// The one interface through which the agent talks to a model: every vendor client implements
// it, and `stream` answers with the receiving end of the event stream at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/provider/event.h"
#include "vesk/provider/wire.h"
#include "vesk/util/error.h"

namespace vesk::provider {

class Provider {
 public:
  virtual ~Provider() = default;

  // The short name of the client kind.
  virtual std::string_view name() const = 0;
  // The id compared with configured provider lists (the tool budget's local providers...).
  virtual std::string effective_provider_id() const = 0;
  virtual std::string_view model() const = 0;
  virtual void set_model(std::string model) = 0;
  virtual bool supports_tools() const = 0;
  virtual bool supports_images() const = 0;
  // Renders the request and starts the stream task; no network traffic has happened when it
  // returns. It fails only while preparing; every later failure is an error item of the
  // stream. The arguments are copied: the provider may be dropped while the answer streams.
  virtual Result<EventStream> stream(std::string_view system, std::span<const ApiMessage> messages,
                                     std::span<const ToolDef> tools,
                                     std::optional<std::string_view> session_id,
                                     std::optional<std::uint32_t> max_tokens) const = 0;
};

// The image flag of the first catalogue entry whose model id equals `model`; false when none.
bool catalog_supports_images(std::string_view model);

}  // namespace vesk::provider
