// Document URIs as this system names files to language servers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::lsp {

// Letters, digits and "-._~/" as they are; every other byte as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);
// "file://" and the path's components: the canonical path, or the path as given when it cannot
// be made canonical; "." and ".." are skipped, not resolved.
std::string path_to_uri(const std::filesystem::path& path);
// A relative path is taken relative to `root`.
std::string file_uri(const std::filesystem::path& root, const std::filesystem::path& path);
// One spelling per document: the part after the scheme percent-decoded, then encoded as
// percent_encode does, so servers that escape ":" or "+" their own way name the same key.
std::string normal_uri(std::string_view uri);

}  // namespace vesk::lsp
