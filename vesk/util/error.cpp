// Display texts of Error.
#include "vesk/util/error.h"

#include <cstring>

namespace vesk {

// Turns errors into text in two stages: io() fixes the system's message at construction, and
// display() adds the prefix for the kind when asked.
Error Error::io(std::error_code ec) {
  std::string text = ec.message();
  // Only these two categories carry operating-system error numbers; a code from another category
  // keeps its bare message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    text += " (os error " + std::to_string(ec.value()) + ")";
  return Error(Kind::Io, std::move(text));
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Cli:
    case Kind::Config:
      return message_;
    case Kind::Provider:
      return "provider error: " + message_;
    case Kind::Tool:
      return "tool error [" + tool_ + "]: " + message_;
    case Kind::Permission:
      return "permission denied: " + message_;
    case Kind::Io:
      return "io: " + message_;
    case Kind::JsonFile:
      return "failed to parse JSON in " + path_.string() + ": " + message_;
    case Kind::Json:
      return "json: " + message_;
    case Kind::Http:
      return "http: " + message_;
  }
  // Reached only if kind_ holds a value outside the enumerators, since each one returns above.
  return message_;
}

}  // namespace vesk
