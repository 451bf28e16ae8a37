// A PDF 1.4 file from laid-out pages and decoded images: standard fonts, a classic
// cross-reference table, nothing compressed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/present/export_pdf/image.h"
#include "vesk/present/export_pdf/layout.h"

namespace vesk::present::export_pdf {

class PdfWriter {
 public:
  std::vector<std::string> objects;

  // The new object's number (its position plus one).
  std::size_t add(std::string body);
  void set(std::size_t number, std::string body);
  static std::string stream_body(std::string_view entries, std::string_view data);
  // The file: header, objects in number order, cross-reference table and trailer naming `root`.
  std::string serialise(std::size_t root) const;
};

std::array<std::size_t, 4> add_fonts(PdfWriter& w);
std::size_t add_image(PdfWriter& w, const PdfImage& image);
std::size_t add_page(PdfWriter& w, const Page& page, std::size_t parent,
                     const std::array<std::size_t, 4>& fonts,
                     const std::vector<std::size_t>& images);

// The whole document: fonts, images, page tree, pages, catalogue.
std::string assemble(const std::vector<Page>& pages, const std::vector<PdfImage>& images);

}  // namespace vesk::present::export_pdf
