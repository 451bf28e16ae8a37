// The small markdown subset of printed messages: fenced code, three heading levels, bullet
// items, bold and inline code. Every other markup is printed as written, line by line.
#pragma once

#include <string_view>
#include <vector>

#include "vesk/present/export_pdf/layout.h"

namespace vesk::present::export_pdf {

void emit(Layout& layout, std::string_view text, const Colour& colour);
void block_line(Layout& layout, std::string_view line, const Colour& colour);
void heading(Layout& layout, std::string_view text, float size, const Colour& colour);
std::vector<Span> spans(std::string_view text, float size, const Colour& colour);

}  // namespace vesk::present::export_pdf
