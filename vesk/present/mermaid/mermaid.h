// Mermaid diagrams in answer text: finding the fenced blocks, a framed full-width view of one
// block's source, and rendering blocks to images with the outside `mmdc` renderer under
// ~/.vesk/exports/mermaid. Library operations; nothing in the program calls them yet.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::present::mermaid {

struct MermaidBlock {
  std::string source;
  std::size_t index = 0;
  bool operator==(const MermaidBlock&) const = default;
};

// `line` already trimmed.
bool is_mermaid_open(std::string_view line);
std::vector<MermaidBlock> detect_blocks(std::string_view text);

// Whether the program can be started at all (its exit status does not matter).
bool engine_available(const std::string& program);
std::string engine_install_hint(std::string_view program);

// Writes the source beside the image and runs the renderer on it; the image's path, or the
// message of the step that failed.
std::expected<std::filesystem::path, std::string> render_block(const std::string& program,
                                                               const MermaidBlock& block,
                                                               const std::filesystem::path& dir,
                                                               bool svg);
std::expected<std::filesystem::path, std::string> exports_dir();
// Every block rendered to PNG by "mmdc"; one block's failure does not stop the others.
std::expected<std::vector<std::expected<std::filesystem::path, std::string>>, std::string>
export_all_png(std::string_view text);

std::string fullscreen(const MermaidBlock& block, std::size_t width);
std::string top_border(std::string_view title, std::size_t width);
std::string content_row(std::string_view text, std::size_t inner_width);
std::string bottom_border(std::size_t width);
std::vector<std::string> wrap(std::string_view line, std::size_t width);

}  // namespace vesk::present::mermaid
