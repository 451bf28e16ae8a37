// The one error type of vesk: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

class Error {
 public:
  // Declaration order matters to callers that switch on it.
  enum class Kind { Cli, Config, Provider, Tool, Permission, Io, JsonFile, Json, Http };

  static Error cli(std::string message) { return Error(Kind::Cli, std::move(message)); }
  static Error cli(std::string_view message) { return Error(Kind::Cli, std::string(message)); }
  static Error cli(const char* message) { return Error(Kind::Cli, std::string(message)); }
  static Error config(std::string message) { return Error(Kind::Config, std::move(message)); }
  static Error provider(std::string message) { return Error(Kind::Provider, std::move(message)); }
  static Error tool(std::string_view tool_name, std::string message) {
    Error e(Kind::Tool, std::move(message));
    e.tool_ = std::string(tool_name);
    return e;
  }
  static Error permission(std::string message) {
    return Error(Kind::Permission, std::move(message));
  }
  // An operating-system I/O error; the text is the system's own ("No such file or directory
  // (os error 2)").
  static Error io(std::error_code ec);
  static Error io(int errnum) { return io(std::error_code(errnum, std::generic_category())); }
  // An I/O error with a text of its own (a short read, an unexpected end of stream).
  static Error io_message(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error json_file(std::filesystem::path path, std::string reader_message) {
    Error e(Kind::JsonFile, std::move(reader_message));
    e.path_ = std::move(path);
    return e;
  }
  static Error json(std::string message) { return Error(Kind::Json, std::move(message)); }
  static Error http(std::string message) { return Error(Kind::Http, std::move(message)); }
  // A failed exchange whose answer carried this status.
  static Error http(std::string message, int status) {
    Error e(Kind::Http, std::move(message));
    e.http_status_ = status;
    return e;
  }

  Kind kind() const { return kind_; }
  // The message without the variant's prefix.
  const std::string& message() const { return message_; }
  const std::string& tool_name() const { return tool_; }
  const std::filesystem::path& path() const { return path_; }
  std::optional<int> http_status() const { return http_status_; }

  // The one-line text a user sees.
  std::string display() const;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string tool_;
  std::filesystem::path path_;
  std::optional<int> http_status_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vesk
