// The login of the HTTP transport: a random token made at each start, kept in a file only the
// user can read, and required of every request but the health routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::serve::token {

// 32 bytes from the kernel's random source, as 64 lower-case hexadecimal digits.
Result<std::string> generate();
// ~/.vesk/serve/token-<port>, the token of the server listening on `port`: each server of a
// user has its own, so a second one never replaces the first one's. None without a home
// directory.
std::optional<std::filesystem::path> file(std::uint16_t port);
// Replaces `path` with `token` in one rename, the file created with mode 0600 in a directory
// of mode 0700, so no other account can read it at any moment.
Result<void> store(const std::filesystem::path& path, std::string_view token);
// Whether an Authorization header value is "Bearer <token>" (the scheme in any case),
// compared in constant time.
bool matches(std::string_view authorization, std::string_view token);

}  // namespace vesk::serve::token
