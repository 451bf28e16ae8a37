// A saved session as a PDF document: a header, then each message with its text, reasoning,
// tool calls and results and images, in conversation order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vesk/present/export_pdf/image.h"
#include "vesk/present/export_pdf/layout.h"
#include "vesk/session/session.h"

namespace vesk::present::export_pdf {

// Writes the document through a temporary file renamed over `path`, so a failed write leaves
// an earlier file of that name as it was. Returns the number of bytes written.
std::expected<std::uint64_t, std::error_code> export_session_pdf(const session::Session& session,
                                                                 std::string_view display,
                                                                 const std::filesystem::path& path);

std::string render_session_pdf(const session::Session& session, std::string_view display);

// At most about 4000 bytes: a longer text keeps whole characters up to byte 4000 and ends with
// a note of what was dropped.
std::string capped(std::string_view text);

namespace render {
void render(const session::Session& session, std::string_view display, Layout& layout,
            std::vector<PdfImage>& images);
}  // namespace render

namespace think {
void text_block(Layout& layout, std::string_view text, std::string_view display,
                std::string_view role);
void reasoning(Layout& layout, std::string_view text, std::string_view display);
}  // namespace think

namespace image_block {
void image(Layout& layout, const provider::ImageSource& source, std::vector<PdfImage>& images);
}  // namespace image_block

}  // namespace vesk::present::export_pdf
