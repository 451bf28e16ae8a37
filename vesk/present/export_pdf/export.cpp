#include "vesk/present/export_pdf/export.h"

#include <fmt/format.h>

#include "vesk/present/export_pdf/markdown.h"
#include "vesk/present/export_pdf/writer.h"
#include "vesk/present/lines.h"
#include "vesk/present/reasoning_view.h"
#include "vesk/util/atomic.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::present::export_pdf {
namespace {

constexpr Colour kText{0.1f, 0.1f, 0.1f};
constexpr Colour kToolLine{0.3f, 0.3f, 0.3f};

bool blank(std::string_view s) { return util::trim_white_space(util::to_utf8_lossy(s)).empty(); }

std::string upper(std::string_view s) { return util::upper_full(s); }

void label(Layout& layout, std::string text, float size, Colour colour) {
  layout.para({Span{std::move(text), size, colour, kBold}});
}

void tool_lines(Layout& layout, std::string_view text) {
  const std::string kept = capped(text);
  for (const std::string_view line : split_lines(kept))
    layout.para({Span{std::string(line), 8, kToolLine, kMono}});
}

void role_label(Layout& layout, const std::string& role) {
  if (role == "user") return label(layout, "USER", 9, {0.1f, 0.3f, 0.65f});
  if (role == "assistant") return label(layout, "ASSISTANT", 9, {0.1f, 0.1f, 0.1f});
  label(layout, upper(role), 9, {0.45f, 0.45f, 0.45f});
}

}  // namespace

std::string capped(std::string_view text) {
  constexpr std::size_t kCap = 4000;
  if (text.size() <= kCap) return std::string(text);
  std::size_t end = kCap;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return fmt::format("{}\n… [truncated {} of {} bytes]", text.substr(0, end), text.size() - end,
                     text.size());
}

void think::reasoning(Layout& layout, std::string_view text, std::string_view display) {
  const auto shown = render_reasoning(display, text, std::nullopt);
  if (!shown || shown->empty()) return;
  layout.gap(2);
  label(layout, "Reasoning", 8, {0.5f, 0.45f, 0.6f});
  for (const std::string_view line : split_lines(*shown))
    layout.para({Span{std::string(line), 8.5f, {0.42f, 0.4f, 0.5f}, kItalic}});
  layout.gap(2);
}

void think::text_block(Layout& layout, std::string_view text, std::string_view display,
                       std::string_view role) {
  if (role != "assistant") return emit(layout, text, kText);
  constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  std::size_t pos = 0;
  for (std::size_t open = text.find(kOpen); open != std::string_view::npos;
       open = text.find(kOpen, pos)) {
    const std::string_view before = text.substr(pos, open - pos);
    if (!blank(before)) emit(layout, before, kText);
    const std::size_t body = open + kOpen.size();
    const std::size_t close = text.find(kClose, body);
    reasoning(layout, text.substr(body, close == std::string_view::npos ? text.npos : close - body),
              display);
    pos = close == std::string_view::npos ? text.size() : close + kClose.size();
  }
  const std::string_view rest = text.substr(pos);
  if (!blank(rest)) emit(layout, rest, kText);
}

void image_block::image(Layout& layout, const provider::ImageSource& source,
                        std::vector<PdfImage>& images) {
  auto img = from_source(source);
  if (!img) {
    layout.para({Span{fmt::format("[image: {} — not embeddable]", source.media_type),
                      8.5f,
                      {0.5f, 0.5f, 0.5f},
                      kItalic}});
    return;
  }
  const std::size_t index = images.size();
  const std::uint32_t w = img->width, h = img->height;
  images.push_back(std::move(*img));
  layout.image(index, w, h);
}

void render::render(const session::Session& session, std::string_view display, Layout& layout,
                    std::vector<PdfImage>& images) {
  label(layout, session.title().value_or(session.id()), 17, {0.05f, 0.05f, 0.05f});
  layout.para(
      {Span{fmt::format("session {}   ·   {} / {}   ·   reasoning: {}", session.id(),
                        session.provider.value_or("-"), session.model.value_or("-"), display),
            8,
            {0.45f, 0.45f, 0.45f},
            kRegular}});
  layout.gap(6);
  for (const provider::ApiMessage& m : session.messages()) {
    layout.rule();
    role_label(layout, m.role);
    layout.gap(2);
    for (const provider::ContentBlock& block : m.content) {
      if (const auto* t = block.get_if<provider::ContentBlock::Text>()) {
        think::text_block(layout, t->text, display, m.role);
      } else if (const auto* u = block.get_if<provider::ContentBlock::ToolUse>()) {
        layout.gap(2);
        label(layout, fmt::format("tool: {}", u->name), 8.5f, {0.55f, 0.35f, 0.1f});
        tool_lines(layout, compact_json(u->input));
      } else if (const auto* r = block.get_if<provider::ContentBlock::ToolResult>()) {
        if (r->is_error.value_or(false))
          label(layout, "tool result (error)", 8.5f, {0.7f, 0.15f, 0.15f});
        else
          label(layout, "tool result", 8.5f, {0.2f, 0.45f, 0.2f});
        tool_lines(layout, r->content);
        layout.gap(2);
      } else if (const auto* i = block.get_if<provider::ContentBlock::Image>()) {
        image_block::image(layout, i->source, images);
      }
    }
    layout.gap(4);
  }
}

std::string render_session_pdf(const session::Session& session, std::string_view display) {
  Layout layout;
  std::vector<PdfImage> images;
  render::render(session, display, layout, images);
  return assemble(layout.pages, images);
}

std::expected<std::uint64_t, std::error_code> export_session_pdf(
    const session::Session& session, std::string_view display, const std::filesystem::path& path) {
  const std::string bytes = render_session_pdf(session, display);
  if (auto w = util::atomic_write(path, bytes); !w) return std::unexpected(w.error());
  return bytes.size();
}

}  // namespace vesk::present::export_pdf
