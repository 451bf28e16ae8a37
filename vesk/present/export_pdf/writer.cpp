/*
 * Turns laid-out pages and images into the bytes of one PDF. assemble drives the rest: fonts and
 * images go in first because pages refer to them by object number, then the page tree's number is
 * reserved, then each page is added, and the catalogue comes last. All of them share the
 * PdfWriter's object list, where an object's position fixes its number, so objects may be replaced
 * but not removed or reordered once a number has been handed out.
 */
#include "vesk/present/export_pdf/writer.h"

#include <fmt/format.h>

#include "vesk/present/export_pdf/fonts.h"

namespace vesk::present::export_pdf {

std::size_t PdfWriter::add(std::string body) {
  objects.push_back(std::move(body));
  return objects.size();
}

void PdfWriter::set(std::size_t number, std::string body) {
  // Numbers start at 1. Zero wraps to a huge index, so at() throws for it as it does for a number
  // not yet handed out.
  objects.at(number - 1) = std::move(body);
}

std::string PdfWriter::stream_body(std::string_view entries, std::string_view data) {
  // Length counts the data alone; the line break put before endstream is not part of it.
  std::string out = fmt::format("<< {} /Length {} >>\nstream\n", entries, data.size());
  out += data;
  out += "\nendstream";
  return out;
}

std::string PdfWriter::serialise(std::size_t root) const {
  // The four bytes above 127 in the second line mark the file as binary for tools that would
  // otherwise treat it as text.
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  offsets.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object's header is written, since the table must point at the
    // "N 0 obj" line itself.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n", i + 1);
    out += objects[i];
    out += "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // Entry 0 is the fixed head of the free list, so the table has one entry more than there are
  // objects.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, which is why a space stands before the line break.
  for (const std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, root, xref);
  return out;
}

std::array<std::size_t, 4> add_fonts(PdfWriter& w) {
  std::array<std::size_t, 4> numbers{};
  for (std::uint8_t f = 0; f < 4; ++f)
    numbers[f] = w.add(
        fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /{} /Encoding /WinAnsiEncoding >>",
                    face(f).base_font));
  return numbers;
}

std::size_t add_image(PdfWriter& w, const PdfImage& image) {
  std::string entries = fmt::format(
      "/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} "
      "/BitsPerComponent {}",
      image.width, image.height, image.colour_space, image.bits_per_component);
  if (image.filter) entries += fmt::format(" /Filter {}", *image.filter);
  if (image.decode) entries += fmt::format(" /Decode {}", *image.decode);
  // A view of the pixels without a copy; stream_body copies them into the object.
  const std::string_view data(reinterpret_cast<const char*>(image.data.data()), image.data.size());
  return w.add(PdfWriter::stream_body(entries, data));
}

std::size_t add_page(PdfWriter& w, const Page& page, std::size_t parent,
                     const std::array<std::size_t, 4>& fonts,
                     const std::vector<std::size_t>& images) {
  // The content stream is added first because the page dictionary needs its number.
  const std::size_t contents = w.add(PdfWriter::stream_body("", page.ops));
  std::string font_entries;
  for (std::size_t f = 0; f < fonts.size(); ++f)
    font_entries += fmt::format("/F{} {} 0 R ", f + 1, fonts[f]);
  std::string xobjects;
  if (!page.images.empty()) {
    std::string entries;
    // The name uses the index into the document's whole image list, matching the names drawn in
    // the page's operators; at() throws if the index has no image.
    for (const std::size_t idx : page.images)
      entries += fmt::format("/Im{} {} 0 R ", idx, images.at(idx));
    xobjects = fmt::format("/XObject << {}>>", entries);
  }
  return w.add(fmt::format(
      "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 595 842] /Resources << /Font << {}>> {} >> "
      "/Contents {} 0 R >>",
      parent, font_entries, xobjects, contents));
}

std::string assemble(const std::vector<Page>& pages, const std::vector<PdfImage>& images) {
  PdfWriter w;
  const auto fonts = add_fonts(w);
  std::vector<std::size_t> image_numbers;
  image_numbers.reserve(images.size());
  for (const PdfImage& img : images) image_numbers.push_back(add_image(w, img));
  // Pages name their parent and the parent lists its pages, so an empty body holds the number
  // until the pages exist. With no images the fonts take 1 to 4, the tree 5, and the first page's
  // contents and dictionary 6 and 7.
  const std::size_t tree = w.add("");
  std::string kids;
  for (const Page& p : pages) {
    const std::size_t n = add_page(w, p, tree, fonts, image_numbers);
    if (!kids.empty()) kids += ' ';
    kids += fmt::format("{} 0 R", n);
  }
  w.set(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  const std::size_t root = w.add(fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  return w.serialise(root);
}

}  // namespace vesk::present::export_pdf
